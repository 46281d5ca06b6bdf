# The directory-churn suite: sender processes mail a list and single users
# while an administrator process adds users, puts them on the list, takes
# them off and removes them, all at once on one post office. A send must
# land whole or not at all: one answered "ok." is in the sender's log once
# and reaches every recipient that is still there; one refused because a
# recipient had gone leaves no trace anywhere. keeper, on the list
# throughout, receives exactly the messages that were sent to it or to the
# list. No other error may reach a script, and the post office must pass
# its check.
# 3 senders of 2000 messages under POSTRIX_SOAK; 3 of 400 in the short form;
# 3 of 60 in a sanitizer build.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] processes.tcl]

set senders 3
set count [expr {[soak] ? 2000 : [sanitized] ? 60 : 400}]
set shell [setting POSTRIX_SHELL [info nameofexecutable]]

set pairs {keeper pw}
for {set i 1} {$i <= $senders} {incr i} {
    lappend pairs s$i pw
}
set po [makePostOffice postmaster pm-pw {*}$pairs]
set admin [prx_Open $po postmaster pm-pw]
prx_GrpAdd $admin churn
prx_GrpAddUsr $admin churn keeper
prx_Close $admin
note "directory: $senders senders of $count messages and a churner on $po"

proc start {name args} {
    startChild directory_child.tcl $name {*}$args
}

set running 0
set stopFile [file join [workFolder $po] stop]
set started [clock milliseconds]
start churner churner $po $stopFile 104729
for {set i 1} {$i <= $senders} {incr i} {
    start s$i sender $po $i $count [expr {$i * 7919}]
}
set seconds [stopLastChild $stopFile $started]

# What each sender was told, and what keeper and each log must hold.
set sent [dict create]
set target [dict create]
set refused {}
array set refusedAt {resolve 0 commit 0}
set toKeeper {}
set acknowledged 0
for {set i 1} {$i <= $senders} {incr i} {
    dict set sent s$i {}
    foreach line $output(s$i) {
        lassign $line what k to
        switch -- $what {
            sent {
                dict lappend sent s$i D$i-$k
                dict set target D$i-$k $to
                if {$to in {churn keeper}} {
                    lappend toKeeper D$i-$k
                }
                incr acknowledged
            }
            refused {
                lappend refused D$i-$k
                incr refusedAt([lindex $line 3])
            }
            default {
                fail "s$i: $line"
            }
        }
    }
    set answered [expr {[llength [dict get $sent s$i]] + [llength [lsearch -all $output(s$i) refused*]]}]
    if {$answered != $count} {
        fail "s$i answered $answered sends, not $count"
    }
}
set rounds 0
foreach line $output(churner) {
    if {[lindex $line 0] eq "rounds"} {
        set rounds [lindex $line 1]
    } else {
        fail "churner: $line"
    }
}

# The subjects a session's scan lists, in order.
proc subjects {session args} {
    set found {}
    foreach {id date sender subject} [prx_MsgScan $session {*}$args] {
        lappend found $subject
    }
    return $found
}

# Each log holds exactly the sender's acknowledged sends, once each.
for {set i 1} {$i <= $senders} {incr i} {
    set session [prx_Open $po s$i pw]
    set log [subjects $session log]
    if {[lsort $log] ne [lsort [dict get $sent s$i]]} {
        set extra [lmap s $log {expr {$s in [dict get $sent s$i] ? [continue] : $s}}]
        fail "s$i's log holds [llength $log] messages for [llength [dict get $sent s$i]]\
              acknowledged sends; not acknowledged: [lrange $extra 0 9]"
    }
    prx_Close $session
}

# keeper holds every message sent to it or to the list, once each.
set session [prx_Open $po keeper pw]
set inbox [subjects $session]
if {[lsort $inbox] ne [lsort $toKeeper]} {
    set missing [lmap s $toKeeper {expr {$s in $inbox ? [continue] : $s}}]
    set extra [lmap s $inbox {expr {$s in $toKeeper ? [continue] : $s}}]
    fail "keeper holds [llength $inbox] messages for [llength $toKeeper] sent to it or the list;\
          missing [lrange $missing 0 9], not expected [lrange $extra 0 9]"
}
prx_Close $session

# The churned users there at the end hold only acknowledged messages meant
# for them, each once. (What they held before a removal went with them.)
set admin [prx_Open $po postmaster pm-pw]
set present [lmap {name tag comment type} [prx_DirList $admin] {
    expr {[string match t* $name] ? $name : [continue]}
}]
foreach name $present {
    prx_DirSetUsrPW $admin $name pw
    set session [prx_Open $po $name pw]
    set inbox [subjects $session]
    prx_Close $session
    if {[llength [lsort -unique $inbox]] != [llength $inbox]} {
        fail "$name holds a message twice"
    }
    foreach subject $inbox {
        if {![dict exists $target $subject] || [dict get $target $subject] ni [list churn $name]} {
            fail "$name holds $subject, which was not acknowledged as sent to it or the list"
        }
    }
}
prx_Close $admin

lassign [runTool "" check $po] code checkOutput
if {$code} {
    fail "postrix-po check failed:\n$checkOutput"
}
if {$rounds == 0} {
    fail "the churner changed nothing while the senders ran"
}
note [format "directory: %d sends in %.1f s, %d acknowledged, %d refused for a recipient that\
              had gone (%d when resolved, %d at the commit); %d directory changes; keeper\
              received %d; %d churned users at the end; %d failures" [expr {$senders * $count}] \
              $seconds $acknowledged [llength $refused] $refusedAt(resolve) $refusedAt(commit) \
              $rounds [llength $toKeeper] [llength $present] $::suiteFailures]
removePostOffice $po
finish

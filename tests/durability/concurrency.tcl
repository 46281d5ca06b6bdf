# The concurrency suite: writer processes, each sending its messages to the
# others and to lists, a reader that scans, reads and marks read, and a
# crasher that sends and is killed with SIGKILL and started again, over and
# over, all at once on one post office. Every message must be delivered
# exactly once (of the crasher's, every acknowledged one, and at most the one
# in flight at each kill), no busy or locked error may reach a script, and
# the WAL must stay bounded.
# 8 writers of 500 messages under POSTRIX_SOAK; 8 of 200 in the short form;
# 8 of 50 in a sanitizer build.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] concurrency_lists.tcl]

set writers [setting POSTRIX_WRITERS 8]
set count [setting POSTRIX_MESSAGES [expr {[soak] ? 500 : [sanitized] ? 50 : 200}]]
# The WAL may hold a checkpoint's worth of pages (1000) and the transactions
# that came in while a checkpoint waited for readers; far above that means
# checkpoints no longer catch up.
set walLimit [expr {32 * 1024 * 1024}]
set here [file dirname [info script]]
set shell [setting POSTRIX_SHELL [info nameofexecutable]]

set lists [concurrencyLists $writers]
set pairs {reader pw crasher pw sink pw}
for {set i 1} {$i <= $writers} {incr i} {
    lappend pairs w$i pw
}
set po [makePostOffice postmaster pm-pw {*}$pairs]
set admin [prx_Open $po postmaster pm-pw]
foreach {list members} $lists {
    prx_GrpAdd $admin $list
}
foreach {list members} $lists {
    foreach member $members {
        prx_GrpAddUsr $admin $list $member
    }
}
prx_Close $admin
note "concurrency: $writers writers of $count messages and a reader on $po"

proc start {name args} {
    startChild concurrency_child.tcl $name {*}$args
}

# The WAL's size, sampled while the processes run.
proc sampleWal {file} {
    if {[file exists $file]} {
        set size [file size $file]
        if {$size > $::walPeak} {
            set ::walPeak $size
        }
    }
    set ::walTimer [after 20 [list sampleWal $file]]
}

# The crasher: started, killed at a random moment once it is ready, and
# started again, until the writers are done.
proc startCrasher {} {
    set channel [open |[list $::shell [file join $::here concurrency_child.tcl] crasher $::po \
                            $::crasherNext 2>@1] r]
    fconfigure $channel -blocking 0 -buffering line
    fileevent $channel readable [list readCrasher $channel]
}

proc readCrasher {channel} {
    while {[gets $channel line] >= 0} {
        switch [lindex $line 0] {
            ready {
                after [expr {100 + int(rand() * 300)}] [list killCrasher $channel]
            }
            begin {
                set ::crasherNext [expr {[lindex $line 1] + 1}]
                set ::crasherInFlight [lindex $line 1]
            }
            sent {
                lappend ::crasherSent [lindex $line 1]
                set ::crasherInFlight ""
            }
            default {
                fail "crasher: $line"
            }
        }
    }
    if {[eof $channel]} {
        fconfigure $channel -blocking 1
        catch {close $channel}
        if {$::crasherInFlight ne ""} {
            lappend ::crasherMaybe $::crasherInFlight
            set ::crasherInFlight ""
        }
        if {$::running > 1} {
            startCrasher
        } else {
            set ::crasherDone 1
        }
    }
}

proc killCrasher {channel} {
    incr ::crasherKills
    exec /bin/sh -c "kill -KILL [pid $channel]"
}

set crasherNext 1
set crasherInFlight ""
set crasherSent {}
set crasherMaybe {}
set crasherKills 0
set crasherDone 0

set running 0
set walPeak 0
set stopFile [file join [workFolder $po] stop]
set started [clock milliseconds]
sampleWal [file join $po postoffice.db-wal]
start reader reader $po $stopFile
startCrasher
for {set i 1} {$i <= $writers} {incr i} {
    start w$i writer $po $i $count [expr {$i * 7919}] $writers
}
set seconds [stopLastChild $stopFile $started]
if {!$crasherDone} {
    vwait crasherDone
}
after cancel $walTimer

# Every process ended well; nothing it printed is an error.
set slowest 0
set expected {}
for {set i 1} {$i <= $writers} {incr i} {
    set sent 0
    foreach line $output(w$i) {
        switch [lindex $line 0] {
            sent {
                lassign $line - k to
                foreach user [concurrencyReach $lists $to] {
                    dict lappend expected $user "C$i-$k from w$i"
                }
                dict lappend expected "log w$i" "C$i-$k from w$i"
                incr sent
            }
            stats {
                set slowest [expr {max($slowest, [lindex $line 1])}]
            }
            default {
                fail "w$i: $line"
            }
        }
    }
    if {$sent != $count} {
        fail "w$i sent $sent messages, not $count"
    }
}
set scans 0
set reads 0
foreach line $output(reader) {
    if {[lindex $line 0] eq "stats"} {
        lassign $line - scans reads
    } else {
        fail "reader: $line"
    }
}

# Every message delivered exactly once: each inbox and each log holds
# exactly what was sent to it.
set users {reader}
for {set i 1} {$i <= $writers} {incr i} {
    lappend users w$i
}
set deliveries 0
foreach user $users {
    set session [prx_Open $po $user pw]
    foreach {box form} [list $user {} "log $user" log] {
        set subjects {}
        foreach {id date sender subject} [prx_MsgScan $session {*}$form] {
            lappend subjects $subject
        }
        incr deliveries [llength $subjects]
        set want [expr {[dict exists $expected $box] ? [lsort [dict get $expected $box]] : {}}]
        set have [lsort $subjects]
        if {$have ne $want} {
            fail "$box holds [llength $have] messages ([llength [lsort -unique $have]]\
                  distinct), not the [llength $want] sent to it"
        }
    }
    prx_Close $session
}
# The crasher's: every acknowledged one once, and of those in flight at a
# kill, at most one each.
set session [prx_Open $po sink pw]
set held {}
foreach {id date sender subject} [prx_MsgScan $session] {
    dict incr held [string range $subject 1 end]
}
prx_Close $session
foreach k $crasherSent {
    if {![dict exists $held $k] || [dict get $held $k] != 1} {
        fail "the crasher's acknowledged message $k is held\
              [expr {[dict exists $held $k] ? [dict get $held $k] : 0}] times"
    }
}
set landed 0
dict for {k times} $held {
    if {$k ni $crasherSent} {
        if {$k ni $crasherMaybe || $times != 1} {
            fail "the crasher's message $k, never acknowledged, is held $times times"
        }
        incr landed
    }
}

lassign [runTool "" check $po] code checkOutput
if {$code} {
    fail "postrix-po check failed:\n$checkOutput"
}
if {$walPeak > $walLimit} {
    fail "the WAL grew to $walPeak bytes, past $walLimit"
}
set total [expr {$writers * $count}]
note [format "concurrency: %d writers sent %d messages in %.1f s (%.0f sends/s), %d deliveries\
              checked; slowest send %d ms; reader: %d scans, %d messages read; WAL peak %.1f MiB;\
              crasher: %d kills, %d sends acknowledged, %d of %d in flight landed;\
              %d failures" $writers $total $seconds [expr {$total / $seconds}] $deliveries \
              $slowest $scans $reads [expr {$walPeak / 1048576.0}] $crasherKills \
              [llength $crasherSent] $landed [llength $crasherMaybe] $::suiteFailures]
removePostOffice $po
finish

# The backup suite: `postrix-po backup` while writer processes send mail with
# attachments large enough to be blob files, and a churner deletes mail so
# that blob files are released and removed all the while. Each backup must
# succeed, pass `postrix-po check`, open with prx_Open, and hold every
# message acknowledged before it began, its attachment byte for byte.
# 4 writers and 3 backups; 8 writers and 6 backups under POSTRIX_SOAK.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] backup_child.tcl]

set writers [setting POSTRIX_WRITERS [expr {[soak] ? 8 : 4}]]
set backups [expr {[soak] ? 6 : 3}]
# Sends each writer has acknowledged before each next backup begins.
set step [expr {[sanitized] ? 5 : 12}]
set shell [setting POSTRIX_SHELL [info nameofexecutable]]

set pairs {churn pw}
for {set i 1} {$i <= $writers} {incr i} {
    lappend pairs w$i pw k$i pw
}
set po [makePostOffice postmaster pm-pw {*}$pairs]
set base [workFolder $po]
set stopFile [file join $base stop]
note "backup: $writers writers and a churner on $po, $backups backups"

# What writer i has acknowledged so far: the numbers of its "sent" lines.
proc acknowledged {i} {
    set numbers {}
    foreach line $::output(w$i) {
        if {[lindex $line 0] eq "sent"} {
            lappend numbers [lindex $line 1]
        }
    }
    return $numbers
}

# Waits (5 minutes at most) until every writer has acknowledged n sends, or
# has ended.
proc waitForSends {n} {
    set deadline [expr {[clock milliseconds] + 300000}]
    while {[clock milliseconds] < $deadline} {
        set short 0
        for {set i 1} {$i <= $::writers} {incr i} {
            if {[llength [acknowledged $i]] < $n} {
                incr short
            }
        }
        if {!$short || $::running <= 1} {
            return
        }
        # Rewriting a line list as it is ends the wait as a new line would.
        set timer [after [expr {$deadline - [clock milliseconds]}] {
            set ::output(churner) $::output(churner)
        }]
        vwait ::output
        after cancel $timer
    }
    fail "the writers did not acknowledge $n sends each within five minutes"
}

# Runs postrix-po backup while the children go on; answers {code output}.
proc runBackup {destination} {
    set channel [open |[list $::postrixTool backup $::po $destination 2>@1] r]
    fconfigure $channel -blocking 0
    set ::backupOutput ""
    set ::backupDone 0
    fileevent $channel readable [list apply {{channel} {
        append ::backupOutput [read $channel]
        if {[eof $channel]} {
            set ::backupDone 1
        }
    }} $channel]
    while {!$::backupDone} {
        vwait ::backupDone
    }
    fconfigure $channel -blocking 1
    set code [catch {close $channel}]
    return [list $code [string trim $::backupOutput]]
}

set running 0
startChild backup_child.tcl churner churner $po $stopFile
for {set i 1} {$i <= $writers} {incr i} {
    startChild backup_child.tcl w$i writer $po $i $stopFile [expr {$backups * $step * 4}]
}

set taken {}
set started [clock milliseconds]
for {set b 1} {$b <= $backups} {incr b} {
    waitForSends [expr {$b * $step}]
    set before {}
    for {set i 1} {$i <= $writers} {incr i} {
        dict set before $i [acknowledged $i]
    }
    set destination [file join $base backup-$b]
    set began [clock milliseconds]
    lassign [runBackup $destination] code said
    set took [expr {[clock milliseconds] - $began}]
    if {$code} {
        fail "backup $b failed: $said"
        continue
    }
    if {![regexp {with (\d+) attachment files?\.$} $said - files]} {
        fail "backup $b said: $said"
        set files ?
    }
    lappend taken [list $destination $before $files $took]
}
close [open $stopFile w]
while {$running > 0} {
    vwait running
}
set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
foreach name [array names output] {
    foreach line $output($name) {
        if {[lindex $line 0] ne "sent"} {
            fail "$name: $line"
        }
    }
}

# Every backup: sound, and holding what was acknowledged before it began.
set scratch [makeFolder]
set verified 0
set compared 0
foreach backup $taken {
    lassign $backup destination before files took
    lassign [runTool {} check $destination] code said
    if {$code} {
        fail "the check of [file tail $destination] failed:\n$said"
    }
    dict for {i numbers} $before {
        if {[catch {prx_Open $destination k$i pw} session]} {
            fail "[file tail $destination] does not open: $session"
            break
        }
        set held {}
        foreach {id date sender subject} [prx_MsgScan $session] {
            dict lappend held $subject $id
        }
        foreach k $numbers {
            if {![dict exists $held B$i-$k] || [llength [dict get $held B$i-$k]] != 1} {
                fail "[file tail $destination]: message B$i-$k, acknowledged before the backup\
                      began, is held [expr {[dict exists $held B$i-$k] ?
                      [llength [dict get $held B$i-$k]] : 0}] times"
                continue
            }
            incr verified
        }
        # The attachments of the first and the last acknowledged, saved.
        foreach k [lsort -unique [list [lindex $numbers 0] [lindex $numbers end]]] {
            if {$k eq "" || ![dict exists $held B$i-$k]} continue
            cd $scratch
            set answer [prx_MsgFile $session [dict get $held B$i-$k]]
            set bytes ""
            if {[file exists a$k.bin]} {
                set channel [open a$k.bin rb]
                set bytes [read $channel]
                close $channel
                file delete a$k.bin
            }
            cd $base
            if {[lindex $answer end] ne "ok." || $bytes ne [backupAttachment $i $k]} {
                fail "[file tail $destination]: the attachment of B$i-$k is not as sent\
                      ($answer, [string length $bytes] bytes)"
            }
            incr compared
        }
        prx_Close $session
    }
    note [format "backup: %s took %d ms with %s attachment files while the writers sent" \
              [file tail $destination] $took $files]
}
lassign [runTool {} check $po] code said
if {$code} {
    fail "the check of the post office failed:\n$said"
}
note [format "backup: %d backups in %.1f s; %d acknowledged messages found in them, %d\
              attachments compared; %d failures" [llength $taken] $seconds $verified $compared \
          $::suiteFailures]
removeFolder $scratch
removePostOffice $po
finish

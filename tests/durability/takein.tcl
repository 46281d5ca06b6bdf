# The crash suite of mail taken in: a child (tests/support/takein.cpp) takes
# a set of messages into one folder in the idempotent mode, committing every
# 5, and is killed with SIGKILL at a random moment; each round adds 40 new
# messages and runs it again over all of them, as an import that is started
# again does. After each kill the
# post office must pass `postrix-po check` (which collects a blob file the
# killed child left unnamed), every message the child reported must be in
# the folder, and no message may be there twice or in part. A last run
# without a kill leaves each message there exactly once. 20 kills in the
# short form, 200 under POSTRIX_SOAK.
source [file join [file dirname [info script]] harness.tcl]

set rounds [setting POSTRIX_ROUNDS [expr {[soak] ? 200 : 20}]]
set maxDelay [setting POSTRIX_KILL_WINDOW_MS 250]
set seed [setting POSTRIX_SEED [expr {[clock milliseconds] % 100000}]]
expr {srand($seed)}
set po [makePostOffice postmaster pm-pw alice alicepw]
set work [makeFolder]
note "takein: $rounds kills, seed $seed, post office $po"

# count more messages, each with its number in its subject; every fifth
# with a text too large to be kept in its row, so its bytes go to a blob.
set files {}
proc addMessages {count} {
    for {set n 0} {$n < $count} {incr n} {
        set i [expr {[llength $::files] + 1}]
        set body [expr {$i % 5 == 0 ? [string repeat "line $i of a large message\n" 4000]
                                    : "message $i\n"}]
        set path [file join $::work $i.eml]
        set channel [open $path wb]
        puts -nonewline $channel "From: Ann <ann@example.net>\nSubject: number $i\n\n$body"
        close $channel
        lappend ::files $path
    }
}

# Runs the child over every file, killed after delay ms (never, when empty);
# answers the ids it reported taken or there.
proc runChild {delay} {
    set command [list $::env(POSTRIX_TAKEIN) $::po alice --folder Imported --idempotent \
                     --batch 5 {*}$::files]
    set channel [open |[list {*}$command 2>@1] r]
    if {$delay ne ""} {
        after $delay
        exec /bin/sh -c "kill -KILL [pid $channel]"
    }
    set reported {}
    while {[gets $channel line] >= 0} {
        if {![regexp {^(taken|there) (\d+)$} $line -> what id]} {
            fail "the child said: $line"
            continue
        }
        lappend reported $id
    }
    catch {close $channel}
    return $reported
}

# The subjects of the folder by message id, after the check passed.
proc folderState {round} {
    lassign [runTool {} check $::po] code output
    if {$code} {
        fail "$round: postrix-po check failed:\n$output"
    }
    set session [prx_Open $::po alice alicepw]
    set state [dict create]
    foreach {id date sender subject} [prx_MsgScan $session folder Imported] {
        dict set state $id $subject
        # Whole: its text reads back as it was written.
        set number [lindex $subject end]
        set text [lindex [prx_MsgText $session $id] 1]
        if {![string match "*$number*" $text]} {
            fail "$round: message $id ($subject) reads {[string range $text 0 40]}"
        }
    }
    prx_Close $session
    return $state
}

set reportedEver {}
set kills 0
for {set round 1} {$round <= $rounds} {incr round} {
    addMessages 40
    lappend reportedEver {*}[runChild [expr {int(rand() * $maxDelay)}]]
    incr kills
    set state [folderState "round $round"]
    foreach id [lsort -unique $reportedEver] {
        if {![dict exists $state $id]} {
            fail "round $round: message $id was reported but is not there"
        }
    }
    set subjects [dict values $state]
    if {[llength $subjects] != [llength [lsort -unique $subjects]]} {
        fail "round $round: a message is there twice: [lsort $subjects]"
    }
}
runChild {}
set state [folderState "the last run"]
set subjects [lsort -unique [dict values $state]]
set total [llength $files]
if {[llength $subjects] != $total || [dict size $state] != $total} {
    fail "after the last run the folder holds [dict size $state] messages,\
          [llength $subjects] of them different"
}
note "takein: $kills kills, [llength [lsort -unique $reportedEver]] of $total messages reported\
      before them; every one there once, the check passing"
removeFolder $work
removePostOffice $po
finish

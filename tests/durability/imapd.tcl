# The postrix-imapd crash suite: an imaplib client appends, moves, flags
# and expunges (imapd_workload.py) while the parent kills, with SIGKILL at
# random moments, the server or the client by turns. After each kill the
# post office must pass `postrix-po check` and hold what every
# acknowledged step left: each appended message once, where its last
# acknowledged move put it, flagged when a STORE was acknowledged, gone
# when an EXPUNGE was; the one step in flight may have landed or not.
# 12 kills in the short form, 100 under POSTRIX_SOAK.
source [file join [file dirname [info script]] .. tcl imapd.tcl]

set ::failures 0
proc fail {text} {
    puts "FAIL: $text"
    incr ::failures
}

if {![file executable $::imapd] || ![file executable /usr/bin/python3]} {
    puts "postrix-imapd or /usr/bin/python3 missing: skipped"
    exit 0
}

set rounds [expr {[info exists env(POSTRIX_SOAK)] && $env(POSTRIX_SOAK) ne "0" ? 100 : 12}]
set workload [file join [file dirname [file normalize [info script]]] imapd_workload.py]
set po [makePostOffice postmaster pm-pw alice alicepw]
set session [prx_Open $po alice alicepw]
prx_MsgSend $session alice "make Kept" x
prx_MsgMove $session [lindex [prx_MsgScan $session] 0] Kept

# What the acknowledged steps say: place(n) inbox|Kept|gone, flagged(n).
array set place {}
array set flagged {}
set next 1
set server [startImapd $po]

# How many connections the server has closed so far, by its log.
proc closedConnections {server} {
    regexp -all {\mclosed} [readFile [dict get $server log]]
}

# The subjects of a place as the commands list them, counted.
proc countSubjects {session args} {
    set counts [dict create]
    foreach {id date sender subject} [prx_MsgScan $session {*}$args] {
        dict incr counts $subject
    }
    return $counts
}

# The UIDs flagged \Flagged in INBOX, by subject, through a fresh client.
proc flaggedSubjects {port} {
    set script {
import imaplib, re, sys
M = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
M.login("alice", "alicepw")
M.select("INBOX")
typ, data = M.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
for item in data:
    if isinstance(item, tuple) and b"\\Flagged" in item[0]:
        print(re.search(rb"crash-\d+", item[1]).group(0).decode())
}
    return [exec /usr/bin/python3 -c $script $port]
}

for {set round 1} {$round <= $rounds} {incr round} {
    set log [file join [dict get $server dir] workload-$round.log]
    set closed [closedConnections $server]
    set client [exec /usr/bin/python3 $workload [dict get $server port] alice alicepw $next \
        > $log 2>@1 &]
    # Let it work for a random while, then kill one side.
    after [expr {100 + int(rand() * 600)}]
    set victim [expr {$round % 2 ? "server" : "client"}]
    if {$victim eq "server"} {
        exec kill -9 [dict get $server pid]
        waitFor 5000 {![running [dict get $server pid]]}
        catch {exec kill -9 $client}
    } else {
        exec kill -9 $client
        # The server finishes the command it was given before it notices
        # the client is gone: only then is the post office what the kill
        # left.
        waitFor 5000 {[closedConnections $server] > $closed}
    }
    waitFor 5000 {![running $client]}
    set last [expr {$next - 1}]
    foreach line [split [string trim [readFile $log]] \n] {
        if {[regexp {^(append|move|store|expunge) (\d+)$} $line - step n]} {
            switch $step {
                append {set place($n) inbox; set flagged($n) 0}
                move {set place($n) Kept}
                store {set flagged($n) 1}
                expunge {set place($n) gone}
            }
            set last [expr {max($last, $n)}]
        } elseif {[string match refused* $line]} {
            fail "round $round: the server refused a step: $line"
        }
    }
    # The next round starts past the append that may have landed unanswered.
    set next [expr {$last + 2}]
    # The step after the last acknowledged one may have landed or not.
    if {$victim eq "server"} {
        set check [runTool {} check $po]
        if {[lindex $check 0] != 0} {fail "round $round: check after the kill: $check"}
        stopImapd $server
        set server [startImapd $po]
    }
    set inbox [countSubjects $session]
    set kept [countSubjects $session folder Kept]
    set flags [flaggedSubjects [dict get $server port]]
    foreach n [array names place] {
        set subject crash-$n
        set inInbox [expr {[dict exists $inbox $subject] ? [dict get $inbox $subject] : 0}]
        set inKept [expr {[dict exists $kept $subject] ? [dict get $kept $subject] : 0}]
        set pending [expr {$n == $last}]
        switch $place($n) {
            inbox {
                set ok [expr {$inInbox == 1 && $inKept == 0 ||
                              $pending && ($inInbox + $inKept == 1 || $inInbox + $inKept == 0 && $n % 5 == 0)}]
            }
            Kept {set ok [expr {$inKept == 1 && $inInbox == 0}]}
            gone {set ok [expr {$inInbox == 0 && $inKept == 0}]}
        }
        if {!$ok} {fail "round $round ($victim killed): $subject should be $place($n): inbox $inInbox, Kept $inKept"}
        if {$pending} {
            # The step in flight landed or not: from now on it is what is there.
            set place($n) [expr {$inKept ? "Kept" : $inInbox ? "inbox" : "gone"}]
            set flagged($n) [expr {$subject in $flags}]
        }
        if {$flagged($n) && $place($n) eq "inbox" && $subject ni $flags} {
            fail "round $round: $subject lost its acknowledged \\Flagged"
        }
    }
    # What was never acknowledged may be there once at most.
    foreach counts [list $inbox $kept] {
        dict for {subject count} $counts {
            if {$count > 1} {fail "round $round: $subject is there $count times"}
        }
    }
}
set check [runTool {} check $po]
if {[lindex $check 0] != 0} {fail "final check: $check"}
stopImapd $server
prx_Close $session
puts "$rounds kills, [array size place] messages appended and acknowledged, $::failures failure(s)"
removePostOffice $po
removeOwnFolders
exit [expr {$::failures ? 1 : 0}]

# The postrix-lmtpd crash suite. A client (lmtpd_workload.py) delivers
# message after message over LMTP to users and an open list, each body
# written in pieces, while the parent kills the server with SIGKILL at a
# random moment, most often in the middle of DATA. After each kill the post
# office must pass `postrix-po check`; every message answered 250 for a
# recipient must be in every mailbox that recipient reaches, exactly once;
# and no message may be anywhere twice (the one in flight may have landed or
# not). 10 kills in the short form, 100 under POSTRIX_SOAK.
#
# Then a full disk: the post office on a small tmpfs (skipped where it
# cannot be mounted), filled up: a message is answered 452 for each
# recipient, nothing stored before is lost, the post office passes its
# check, and once there is room again mail is delivered as before.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] .. tcl imapd.tcl]

set lmtpd [file join $::env(POSTRIX_BUILD) postrix-lmtpd]
if {![file executable $lmtpd] || ![file executable /usr/bin/python3]} {
    note "postrix-lmtpd or /usr/bin/python3 missing: skipped"
    exit 0
}
set rounds [setting POSTRIX_ROUNDS [expr {[soak] ? 100 : 10}]]
set seed [setting POSTRIX_SEED [expr {[clock milliseconds] % 100000}]]
expr {srand($seed)}
set workload [file join [file dirname [file normalize [info script]]] lmtpd_workload.py]

# Starts postrix-lmtpd on po on a free loopback port: a dict as startImapd's.
proc startLmtpd {po} {
    set dir [makeFolder]
    set log [file join $dir lmtpd.log]
    set pid [exec $::lmtpd --po $po --listen 127.0.0.1:0 --workers 2 2> $log &]
    if {![waitFor 10000 {[regexp {listening on 127\.0\.0\.1:(\d+)\n} [readFile $log]]}]} {
        catch {exec kill -9 $pid}
        fail "postrix-lmtpd did not start: [readFile $log]"
        finish
    }
    regexp {listening on 127\.0\.0\.1:(\d+)\n} [readFile $log] - port
    return [dict create pid $pid port $port log $log dir $dir]
}

# A post office on example.org: alice, bob, carol; the open list team
# (alice and carol). In the folder parent, or without one on the backend
# under test (helpers.tcl).
proc makeLmtpPostOffice {{parent {}}} {
    set po [expr {$parent eq "" ? [newPostOfficePath] : [file join $parent po]}]
    foreach {stdin verb} [list pm-pw\n [list create $po --admin postmaster --domain example.org] \
                              alicepw\n [list add-user $po alice] bobpw\n [list add-user $po bob] \
                              carolpw\n [list add-user $po carol]] {
        lassign [runTool $stdin {*}$verb] code output
        if {$code} {
            fail "postrix-po $verb: $output"
            finish
        }
    }
    set admin [prx_Open $po postmaster pm-pw]
    prx_GrpAdd $admin team
    prx_GrpAddUsr $admin team alice
    prx_GrpAddUsr $admin team carol
    prx_Close $admin
    runTool {} list-policy $po team open
    return $po
}

# The mailboxes each address reaches.
array set reaches {
    alice@example.org alice bob@example.org bob team@example.org {alice carol}
}

# How many times each subject is in user's inbox.
proc subjectCounts {po user} {
    set session [prx_Open $po $user ${user}pw]
    set counts [dict create]
    foreach {id date sender subject state} [prx_MsgScan $session inbox] {
        dict incr counts $subject
    }
    prx_Close $session
    return $counts
}

set po [makeLmtpPostOffice]
note "lmtpd: $rounds kills, seed $seed, post office $po"

# accepted(N): the recipients message N was answered 250 for.
array set accepted {}
set next 1
set answered 0
set midData 0
for {set round 1} {$round <= $rounds} {incr round} {
    set server [startLmtpd $po]
    set log [file join [dict get $server dir] workload.log]
    set client [exec /usr/bin/python3 $workload [dict get $server port] $next 100000 > $log 2>@1 &]
    after [expr {150 + int(rand() * 700)}]
    exec kill -9 [dict get $server pid]
    waitFor 5000 {![running [dict get $server pid]]}
    if {![waitFor 10000 {![running $client]}]} {
        catch {exec kill -9 $client}
    }
    set last [expr {$next - 1}]
    foreach line [split [string trim [readFile $log]] \n] {
        if {![regexp {^(\d{3}) (\d+) (\S+)$} $line - code n rcpt]} {
            fail "round $round: the client said: $line"
            continue
        }
        set last [expr {max($last, $n)}]
        if {$code == 250} {
            lappend accepted($n) $rcpt
            incr answered
        } else {
            fail "round $round: message $n to $rcpt answered $code"
        }
    }
    if {[regexp {recipients=\d+\n[^\n]*$} [readFile [dict get $server log]]]} {
        incr midData
    }
    # The message after the last one answered was in flight: it may have
    # landed unanswered; the next round starts after it.
    set next [expr {$last + 2}]
    set check [runTool {} check $po]
    if {[lindex $check 0] != 0} {
        fail "round $round: check after the kill: $check"
    }
    foreach user {alice bob carol} {
        set counts($user) [subjectCounts $po $user]
    }
    foreach n [array names accepted] {
        foreach rcpt $accepted($n) {
            foreach user $reaches($rcpt) {
                set there [expr {[dict exists $counts($user) crash-$n]
                                 ? [dict get $counts($user) crash-$n] : 0}]
                if {$there != 1} {
                    fail "round $round: crash-$n, answered 250 for $rcpt, is in $user's inbox $there times"
                }
            }
        }
    }
    foreach user {alice bob carol} {
        dict for {subject count} $counts($user) {
            if {$count > 1} {
                fail "round $round: $subject is in $user's inbox $count times"
            }
        }
    }
    stopImapd $server
}
note "lmtpd: $answered recipients answered 250 over [expr {$next - 1}] messages;\
      $midData of $rounds kills came after a message's start and before its end"

# --- A full disk ------------------------------------------------------------

# Sends one message of size bytes to rcpts over LMTP; answers the replies to
# the message (or to RCPT where that refused), one code a recipient.
proc deliver {port size subject rcpts} {
    set script {
import smtplib, sys
port, size, subject = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = smtplib.LMTP("127.0.0.1", port)
s.ehlo_or_helo_if_needed()
body = ("Subject: %s\r\n\r\n" % subject).encode() + (b"x" * 76 + b"\r\n") * (size // 78)
try:
    s.sendmail("sender@outside.test", sys.argv[4:], body)
    print(" ".join("250" for _ in sys.argv[4:]))
except smtplib.SMTPDataError as e:
    print(e.smtp_code)
except smtplib.SMTPRecipientsRefused as e:
    print(" ".join(str(c) for c, t in e.recipients.values()))
except smtplib.SMTPSenderRefused as e:
    print(e.smtp_code)
}
    if {[catch {exec /usr/bin/python3 -c $script $port $size $subject {*}$rcpts} out]} {
        # smtplib raises on the first refused recipient of LMTP's replies.
        regexp {\((\d{3}), b'([^']*)'} $out - code text
        return "refused $code $text"
    }
    return $out
}

set disk [makeFolder]
if {$::postrixBackend ne "sqlite"} {
    note "lmtpd: full disk skipped: the disk filled is that of SQLite's files"
} elseif {[catch {exec mount -t tmpfs -o size=8m tmpfs $disk} why]} {
    note "lmtpd: full disk skipped, no tmpfs: $why"
} else {
    set po2 [makeLmtpPostOffice $disk]
    set server [startLmtpd $po2]
    set port [dict get $server port]
    set before [list [deliver $port 2000 before-1 {alice@example.org bob@example.org}] \
                    [deliver $port 300000 before-2 {team@example.org}]]
    if {$before ne {{250 250} 250}} {
        fail "full disk: the messages before the disk filled were answered $before"
    }
    # Fill the disk to its last block.
    catch {exec dd if=/dev/zero of=[file join $disk filler] bs=64k 2>/dev/null}
    set full [list [deliver $port 300000 full-1 {alice@example.org bob@example.org}] \
                  [deliver $port 3000 full-2 {bob@example.org}]]
    set log [readFile [dict get $server log]]
    file delete [file join $disk filler]
    set check [runTool {} check $po2]
    if {[lindex $check 0] != 0} {
        fail "full disk: check: $check"
    }
    set after [deliver $port 300000 after-1 {alice@example.org bob@example.org}]
    foreach user {alice bob carol} {
        set have($user) [lsort [dict keys [subjectCounts $po2 $user]]]
    }
    stopImapd $server
    exec umount $disk
    note "lmtpd: on a full disk: $full"
    foreach answer $full {
        if {![regexp {^(452|refused 452 4\.3\.1)( 452)*$} $answer]} {
            fail "full disk: a message was answered $answer, not 452"
        }
    }
    if {![regexp {4\.3\.1|disk} $log]} {
        fail "full disk: the log says nothing of it"
    }
    if {$after ne "250 250"} {
        fail "full disk: once there was room again: $after"
    }
    set expected [dict create alice {after-1 before-1 before-2} bob {after-1 before-1} \
                      carol {before-2}]
    foreach user {alice bob carol} {
        if {$have($user) ne [dict get $expected $user]} {
            fail "full disk: $user has $have($user), not [dict get $expected $user]"
        }
    }
}
removeFolder $disk
removePostOffice $po
finish

# The crash suite of postrix-relayd: a post office holds queued mail for
# outside addresses of three domains; the relay sends it to an aiosmtpd
# sink (tests/tcl/relay_world.py) that takes its time over each message,
# and is killed with SIGKILL at random moments, mid-connection, mid-message
# or between its record of one outcome and the next, then started again.
# More mail is queued between rounds. At the end a relay left running
# empties the queue: every queued message must have reached the sink for
# every one of its recipients at least once (a message the relay was
# killed over may arrive twice, never not at all), and the post office
# must pass `postrix-po check`. 8 kills in the short form, 60 under
# POSTRIX_SOAK.
source [file join [file dirname [info script]] harness.tcl]

set relayd [file join $::env(POSTRIX_BUILD) postrix-relayd]
set world [file join [file dirname [file normalize [info script]]] .. tcl relay_world.py]
if {![file executable $relayd] || ![file executable /usr/bin/python3]
        || [catch {exec /usr/bin/python3 -c {import aiosmtpd}}]} {
    note "postrix-relayd, /usr/bin/python3 or aiosmtpd missing: skipped"
    exit 0
}

set rounds [setting POSTRIX_ROUNDS [expr {[soak] ? 60 : 8}]]
set maxDelay [setting POSTRIX_KILL_WINDOW_MS 600]
set seed [setting POSTRIX_SEED [expr {[clock milliseconds] % 100000}]]
expr {srand($seed)}
note "relayd: $rounds kills, seed $seed"

set po [makePostOffice postmaster pm-pw alice alicepw]
runTool {} set-domain $po example.org
set admin [prx_Open $po postmaster pm-pw]
# Where mail goes: each outside entry alone, and lists of several of them
# (one message queued once per recipient, one transaction per domain).
array set targets {}
foreach domain {example.net example.com example.info} {
    foreach name {ann ben cat} {
        set entry $name-[lindex [split $domain .] 1]
        prx_DirAddUsr $admin $entry -a$name@$domain
        set targets($entry) [list $name@$domain]
    }
}
foreach {list members} {
    everyone {ann-net ben-net cat-net ann-com ben-com cat-com ann-info ben-info cat-info}
    net {ann-net ben-net cat-net}
    mixed {ann-net ben-com cat-info}
} {
    prx_GrpAdd $admin $list
    set targets($list) {}
    foreach member $members {
        prx_GrpAddUsr $admin $list $member
        lappend targets($list) {*}$targets($member)
    }
}
prx_Close $admin
set session [prx_Open $po alice alicepw]

# expected(subject) = the addresses it was sent to.
array set expected {}
proc queueMore {count} {
    global session targets expected
    set names [array names targets]
    for {set i 0} {$i < $count} {incr i} {
        set n [expr {[array size expected] + 1}]
        set to [lindex $names [expr {int(rand() * [llength $names])}]]
        set subject relay-$n
        set text [string repeat "line $n of the message\n" [expr {1 + int(rand() * 2000)}]]
        if {[prx_MsgSend $session $to $subject $text] ne "ok."} {
            fail "sending $subject to $to"
        }
        set expected($subject) $targets($to)
    }
}

set channel [open [list | /usr/bin/python3 $world 2>@1] r+]
fconfigure $channel -buffering line
proc world {args} {
    puts $::channel [join $args]
    return [gets $::channel]
}
regexp {port (\d+)} [world sink mx] - port
world delay mx 80
world up mx

set work [makeFolder]
set config [file join $work relay.toml]
set f [open $config w]
puts $f "first_retry_seconds = 1\nmax_retry_seconds = 2\ntimeout_seconds = 10"
close $f
# Whether pid has ended (a zombie not yet reaped counts as ended).
proc ended {pid} {
    if {[catch {exec ps -o stat= -p $pid} state]} {
        return 1
    }
    return [string match *Z* $state]
}
proc waitEnded {pid} {
    while {![ended $pid]} {after 10}
}
proc startRelay {} {
    global relayd po port config work
    return [exec $relayd --po $po --config $config --smarthost 127.0.0.1:$port \
        2>> [file join $work relayd.log] &]
}

queueMore 12
for {set round 1} {$round <= $rounds} {incr round} {
    set pid [startRelay]
    after [expr {50 + int(rand() * $maxDelay)}]
    exec kill -9 $pid
    waitEnded $pid
    set check [runTool {} check $po]
    if {[lindex $check 0] != 0} {fail "round $round: check: $check"}
    if {$round % 2 == 0} {queueMore 3}
}

# Left running, the relay empties the queue.
set pid [startRelay]
set deadline [expr {[clock seconds] + 120}]
while {[clock seconds] < $deadline} {
    lassign [runTool {} queue $po] code listing
    if {$code == 0 && $listing eq ""} break
    after 200
}
exec kill -TERM $pid
waitEnded $pid
lassign [runTool {} queue $po] code listing
if {$listing ne ""} {fail "the queue still holds: $listing"}

# What reached the sink, by subject and recipient.
array set reached {}
set arrivals 0
foreach message [world received mx] {
    lassign $message sender recipients data
    set bytes [binary decode base64 $data]
    if {![regexp {\nSubject: (relay-\d+)\r\n} $bytes - subject]} {
        fail "a message without a known subject reached the sink"
        continue
    }
    foreach recipient $recipients {
        incr reached($subject,$recipient)
        incr arrivals
    }
}
set wanted 0
set twice 0
foreach subject [array names expected] {
    foreach address $expected($subject) {
        incr wanted
        if {![info exists reached($subject,$address)]} {
            fail "$subject never reached $address"
        } elseif {$reached($subject,$address) > 1} {
            incr twice
        }
    }
}
set check [runTool {} check $po]
if {[lindex $check 0] != 0} {fail "final check: $check"}
world stop
catch {close $channel}
prx_Close $session
note "$rounds kills, [array size expected] messages for $wanted recipients, $arrivals arrivals\
    ($twice sent again after a kill), $::suiteFailures failure(s)"
removeFolder $work
removePostOffice $po
finish

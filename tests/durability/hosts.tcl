# The many-hosts suite: one post office in PostgreSQL, worked over TCP by
# processes on hosts of their own, each a network namespace joined to a
# bridge on which the server listens. In turn:
#
#   concurrency  the concurrency suite's writers, one per host, send to each
#                other and to lists while a reader scans, reads and marks
#                read, and a crasher sends and is killed with SIGKILL and
#                started again; every message delivered exactly once, no
#                error reaching a script.
#   kills        a sender per host mails a list; one sender at random is
#                killed with SIGKILL, again and again, and started again.
#   restart      the senders go on while the server is shut down at once
#                (pg_ctl stop -m immediate, as a crash would) and started
#                again; they carry on without signing on anew.
#   cut-off      the senders go on while one host is cut off from the
#                network (nftables drops all its packets, or its link goes
#                down where nft is missing) and joined again. The cut-off
#                host's sends must fail with "cannot be accessed" within
#                tcp_user_timeout + the busy timeout + connect_timeout (and
#                3 s to spare); the others must see no error at all; once
#                joined again the host must send again.
#
# After each phase: postrix-po check passes, and every acknowledged message
# is held exactly once by each of its recipients and its sender's log; one
# in flight at a kill or failed on a lost server is held by all of them
# once or by none. Everything made (namespaces, links, the bridge, the
# processes, the cluster) is removed by name and PID at the end, also when
# the suite fails; leftovers of a run that was killed are removed first.
#
# 4 hosts in the short form (40 messages a writer under the sanitizers,
# 150 otherwise, 20 kills); 8 hosts, 500 messages, 100 kills, 3 restarts
# and 2 hosts cut off under POSTRIX_SOAK. Needs root (for ip netns) and
# Debian's postgresql package; skipped with the reason printed without them.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] concurrency_lists.tcl]

set hosts [setting POSTRIX_HOSTS [expr {[soak] ? 8 : 4}]]
set count [setting POSTRIX_MESSAGES [expr {[soak] ? 500 : [sanitized] ? 40 : 150}]]
set kills [setting POSTRIX_ROUNDS [expr {[soak] ? 100 : [sanitized] ? 8 : 20}]]
set restarts [expr {[soak] ? 3 : 1}]
set cuts [expr {[soak] ? 2 : 1}]
set shell [setting POSTRIX_SHELL [info nameofexecutable]]
set here [file dirname [file normalize [info script]]]
set pgcluster [file join $here .. support pgcluster.py]
# The client's timeouts, from the URI: a cut-off host gives up on a
# statement after tcpUserTimeout and on each connection attempt after
# connectTimeout; the busy timeout is the default, 10 s.
set connectTimeout 2
set tcpUserTimeout 3000
set busyTimeout 10000
set cutBound [expr {$tcpUserTimeout + $busyTimeout + $connectTimeout * 1000 + 3000}]

proc skip {why} {
    note "hosts: skipped: $why"
    exit 0
}

if {[catch {exec id -u} uid] || $uid != 0} {
    skip "network namespaces need root"
}
if {[auto_execok ip] eq ""} {
    skip "no ip command (iproute2)"
}
if {![llength [glob -nocomplain /usr/lib/postgresql/*/bin/initdb]]} {
    skip "no PostgreSQL server (Debian's postgresql package)"
}

# --- What is made, and its removal ----------------------------------------

# Every name carries the suite's PID, so that a run killed before its end
# is recognised by the next one.
set tag px[pid]
set bridge ${tag}br
set pgRoot ""
set childPids {}
set work ""

proc nsOf {i} { return ${::tag}h$i }

proc quietly {args} {
    catch {exec {*}$args 2>@1}
}

# Removes the namespaces and bridges of runs whose process is gone.
proc removeLeftovers {} {
    set stale {}
    foreach line [split [exec ip netns list] \n] {
        if {[regexp {^px(\d+)h\d+} $line name owner] && ![file exists /proc/$owner]} {
            quietly ip netns delete $name
            incr stale
        }
    }
    foreach line [split [exec ip -o link show type bridge] \n] {
        if {[regexp {^\d+: (px(\d+)br)[:@]} $line -> name owner] && ![file exists /proc/$owner]} {
            quietly ip link delete $name
            incr stale
        }
    }
    if {$stale ne ""} {
        note "hosts: removed $stale namespaces and bridges an earlier run left"
    }
}

proc teardown {} {
    foreach pid $::childPids {
        quietly kill -KILL $pid
    }
    set ::childPids {}
    for {set i 1} {$i <= $::hosts} {incr i} {
        quietly ip netns delete [nsOf $i]
    }
    quietly ip link delete $::bridge
    if {$::pgRoot ne ""} {
        quietly /usr/bin/python3 $::pgcluster stop $::pgRoot
        set ::pgRoot ""
    }
    if {$::work ne ""} {
        removeFolder $::work
        set ::work ""
    }
}

rename finish harnessFinish
proc finish {} {
    teardown
    harnessFinish
}

# --- The network ----------------------------------------------------------

# A /24 of 10.0.0.0/8 that no address or route of this machine uses.
proc freeSubnet {} {
    set used [exec ip -4 -o addr show]\n[exec ip -4 route show table all]
    for {set n 0} {$n < 200} {incr n} {
        set net 10.[expr {200 + int(rand() * 50)}].[expr {int(rand() * 256)}]
        if {[string first "$net." $used] < 0} {
            return $net
        }
    }
    error "no free 10.x.y.0/24 subnet"
}

proc makeNetwork {} {
    set ::net [freeSubnet]
    exec ip link add $::bridge type bridge
    exec ip addr add $::net.1/24 dev $::bridge
    exec ip link set $::bridge up
    for {set i 1} {$i <= $::hosts} {incr i} {
        set ns [nsOf $i]
        exec ip netns add $ns
        exec ip link add ${::tag}v$i type veth peer name ${::tag}n$i
        exec ip link set ${::tag}n$i netns $ns
        exec ip link set ${::tag}v$i master $::bridge up
        exec ip -n $ns addr add $::net.[expr {10 + $i}]/24 dev ${::tag}n$i
        exec ip -n $ns link set ${::tag}n$i up
        exec ip -n $ns link set lo up
    }
}

set cutTable prxcut
proc cutOff {i} {
    if {[auto_execok nft] ne ""} {
        exec ip netns exec [nsOf $i] nft -f - << "table inet $::cutTable {
            chain in { type filter hook input priority 0; policy drop; }
            chain out { type filter hook output priority 0; policy drop; }
        }"
        return "nftables drops its packets"
    }
    exec ip -n [nsOf $i] link set ${::tag}n$i down
    return "its link is down"
}

proc joinAgain {i} {
    if {[auto_execok nft] ne ""} {
        exec ip netns exec [nsOf $i] nft delete table inet $::cutTable
    } else {
        exec ip -n [nsOf $i] link set ${::tag}n$i up
    }
}

# --- Children on hosts ------------------------------------------------------

# Waits until expression holds (evaluated in the caller) or ms pass;
# answers whether it held. Every line a child prints wakes it.
proc waitUntil {expression ms} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![uplevel 1 [list expr $expression]]} {
        set left [expr {$deadline - [clock milliseconds]}]
        if {$left <= 0} {
            return 0
        }
        set timer [after [expr {min($left, 100)}] {incr ::event}]
        vwait ::event
        after cancel $timer
    }
    return 1
}
set event 0

# Starts script with args on host i, its lines going to handler (called
# with name and line, and with name and {} at its end).
proc startOn {i name handler script args} {
    set channel [open |[list ip netns exec [nsOf $i] $::shell [file join $::here $script] \
                            {*}$args 2>@1] r]
    fconfigure $channel -blocking 0 -buffering line
    set ::pidOf($name) [pid $channel]
    lappend ::childPids [pid $channel]
    incr ::running
    fileevent $channel readable [list childReadable $channel $name $handler]
}

proc childReadable {channel name handler} {
    while {[gets $channel line] >= 0} {
        {*}$handler $name $line
        incr ::event
    }
    if {[eof $channel]} {
        fconfigure $channel -blocking 1
        if {[catch {close $channel} message] && ![info exists ::killed($name)]} {
            {*}$handler $name "exit [string map {\n { }} $message]"
        }
        set i [lsearch -exact $::childPids $::pidOf($name)]
        set ::childPids [lreplace $::childPids $i $i]
        unset -nocomplain ::killed($name)
        {*}$handler $name {}
        incr ::running -1
        incr ::event
    }
}

proc killChild {name} {
    set ::killed($name) 1
    quietly kill -KILL $::pidOf($name)
}

# --- The concurrency phase --------------------------------------------------

proc concurrencyLine {name line} {
    if {$line ne ""} {
        lappend ::output($name) $line
    }
}

proc crasherLine {name line} {
    switch -- [lindex $line 0] {
        ready {
            after [expr {100 + int(rand() * 300)}] [list killChild $name]
        }
        begin {
            set ::crasherNext [expr {[lindex $line 1] + 1}]
            set ::crasherInFlight [lindex $line 1]
        }
        sent {
            lappend ::crasherSent [lindex $line 1]
            set ::crasherInFlight ""
        }
        "" {
            if {$::crasherInFlight ne ""} {
                lappend ::crasherMaybe $::crasherInFlight
                set ::crasherInFlight ""
            }
            incr ::crasherKills
            if {!$::writersDone} {
                startOn 2 crasher crasherLine concurrency_child.tcl crasher $::po $::crasherNext
            } else {
                set ::crasherDone 1
            }
        }
        default {
            fail "concurrency: crasher: $line"
        }
    }
}

proc concurrencyPhase {} {
    global po hosts count
    set lists [concurrencyLists $hosts]
    set stopFile [file join $::work stop-concurrency]
    set ::crasherNext 1
    set ::crasherInFlight ""
    set ::crasherSent {}
    set ::crasherMaybe {}
    set ::crasherKills 0
    set ::crasherDone 0
    set ::writersDone 0
    set ::running 0
    set started [clock milliseconds]
    set ::output(reader) {}
    startOn 1 reader concurrencyLine concurrency_child.tcl reader $po $stopFile
    startOn 2 crasher crasherLine concurrency_child.tcl crasher $po 1
    for {set i 1} {$i <= $hosts} {incr i} {
        set ::output(w$i) {}
        startOn $i w$i concurrencyLine concurrency_child.tcl writer $po $i $count \
            [expr {$i * 7919}] $hosts
    }
    # The writers, the reader and the crasher: wait for the writers.
    waitUntil {$::running <= 2} [expr {600 * 1000}]
    set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
    set ::writersDone 1
    close [open $stopFile w]
    if {![waitUntil {$::running == 0} 120000]} {
        fail "concurrency: the reader or the crasher did not end"
        return
    }

    set expected {}
    set slowest 0
    for {set i 1} {$i <= $hosts} {incr i} {
        set sent 0
        foreach line $::output(w$i) {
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
                    fail "concurrency: w$i (host $i): $line"
                }
            }
        }
        if {$sent != $count} {
            fail "concurrency: w$i sent $sent messages, not $count"
        }
    }
    set scans 0
    set reads 0
    foreach line $::output(reader) {
        if {[lindex $line 0] eq "stats"} {
            lassign $line - scans reads
        } else {
            fail "concurrency: reader: $line"
        }
    }
    set deliveries 0
    set users {reader}
    for {set i 1} {$i <= $hosts} {incr i} {
        lappend users w$i
    }
    foreach user $users {
        set session [prx_Open $po $user pw]
        foreach {box form} [list $user {} "log $user" log] {
            set have [lsort [lmap {id date sender subject} [prx_MsgScan $session {*}$form] {
                set subject
            }]]
            incr deliveries [llength $have]
            set want [expr {[dict exists $expected $box] ? [lsort [dict get $expected $box]] : {}}]
            if {$have ne $want} {
                fail "concurrency: $box holds [llength $have] messages\
                      ([llength [lsort -unique $have]] distinct), not the [llength $want] sent to it"
            }
        }
        prx_Close $session
    }
    set session [prx_Open $po sink pw]
    set held {}
    foreach {id date sender subject} [prx_MsgScan $session] {
        dict incr held [string range $subject 1 end]
    }
    prx_Close $session
    set landed [checkOnce concurrency crasher $held $::crasherSent $::crasherMaybe]
    checkPostOffice concurrency
    set total [expr {$hosts * $count}]
    note [format "hosts: concurrency: %d writers on %d hosts sent %d messages over TCP in %.1f s\
                  (%.0f sends/s), %d deliveries checked; slowest send %d ms; reader: %d scans, %d\
                  messages read; crasher: %d kills, %d sends acknowledged, %d of %d in flight\
                  landed" $hosts $hosts $total $seconds [expr {$total / $seconds}] $deliveries \
              $slowest $scans $reads $::crasherKills [llength $::crasherSent] $landed \
              [llength $::crasherMaybe]]
}

# Of held (a dict from number to times held), every acknowledged number
# must be held once, every one of maybe at most once, and nothing else;
# answers how many of maybe were held.
proc checkOnce {phase who held acknowledged maybe} {
    foreach k $acknowledged {
        set times [expr {[dict exists $held $k] ? [dict get $held $k] : 0}]
        if {$times != 1} {
            fail "$phase: $who's acknowledged message $k is held $times times"
        }
    }
    set landed 0
    dict for {k times} $held {
        if {$k ni $acknowledged} {
            if {$k ni $maybe || $times != 1} {
                fail "$phase: $who's message $k, never acknowledged, is held $times times"
            }
            incr landed
        }
    }
    return $landed
}

proc checkPostOffice {phase} {
    lassign [runTool "" check $::po] code output
    if {$code} {
        fail "$phase: postrix-po check failed:\n$output"
    }
}

# --- The senders' phases ------------------------------------------------------

# Per sender hI: next(hI) the next number, acked(hI) the acknowledged ones,
# maybe(hI) those in flight at a kill or failed, inflight(hI) the one being
# sent, failures(hI) the failed sends' {k ms text}.
proc senderLine {name line} {
    switch -- [lindex $line 0] {
        ready {
            set ::ready($name) 1
        }
        begin {
            set ::inflight($name) [lindex $line 1]
            set ::next($name) [expr {[lindex $line 1] + 1}]
        }
        sent {
            lappend ::acked($name) [lindex $line 1]
            set ::inflight($name) ""
            set ::lastSent($name) [clock milliseconds]
            set ::slowest($name) [expr {max($::slowest($name), [lindex $line 2])}]
        }
        failed {
            lappend ::maybe($name) [lindex $line 1]
            lappend ::failures($name) [list [lindex $line 1] [lindex $line 2] [lrange $line 3 end]]
            set ::inflight($name) ""
        }
        unreached {}
        "" {
            if {$::inflight($name) ne ""} {
                lappend ::maybe($name) $::inflight($name)
                set ::inflight($name) ""
            }
            set ::ready($name) 0
            set ::up($name) 0
        }
        default {
            fail "$::phase: $name: $line"
        }
    }
}

proc startSender {i stopFile} {
    set name h$i
    set ::ready($name) 0
    set ::up($name) 1
    set ::inflight($name) ""
    startOn $i $name senderLine hosts_child.tcl $::po $name $::next($name) $stopFile
}

proc startSenders {stopFile} {
    for {set i 1} {$i <= $::hosts} {incr i} {
        startSender $i $stopFile
    }
    if {![waitUntil {[allReady]} 60000]} {
        fail "$::phase: the senders did not sign on"
    }
}

proc allReady {} {
    for {set i 1} {$i <= $::hosts} {incr i} {
        if {!$::ready(h$i)} {
            return 0
        }
    }
    return 1
}

proc stopSenders {stopFile} {
    close [open $stopFile w]
    if {![waitUntil {$::running == 0} [expr {$::cutBound + 30000}]]} {
        fail "$::phase: the senders did not end"
    }
}

# The numbers of the messages of each sender held in sinkA's and sinkB's
# inboxes and in the sender's log: a dict from name to a dict from number
# to times held; a message held in some of these places and not in all is
# a failure (a send that landed in part).
proc sendersHeld {phase} {
    set places {}
    foreach user {sinkA sinkB} {
        set session [prx_Open $::po $user pw]
        foreach {id date sender subject} [prx_MsgScan $session] {
            dict lappend places $subject $user
        }
        prx_Close $session
    }
    for {set i 1} {$i <= $::hosts} {incr i} {
        set session [prx_Open $::po h$i pw]
        foreach {id date sender subject} [prx_MsgScan $session log] {
            dict lappend places $subject log
        }
        prx_Close $session
    }
    set held {}
    for {set i 1} {$i <= $::hosts} {incr i} {
        dict set held h$i {}
    }
    dict for {subject where} $places {
        if {![regexp {^(h\d+)-(\d+)$} $subject -> name k]} {
            fail "$phase: a message nobody sent: $subject"
            continue
        }
        set times [llength $where]
        if {$times % 3 != 0 || [llength [lsort -unique $where]] != 3} {
            fail "$phase: $subject landed in part: held by {$where}"
        }
        dict set held $name $k [expr {$times / 3}]
    }
    return $held
}

proc checkSenders {phase} {
    set held [sendersHeld $phase]
    set acknowledged 0
    set landed 0
    set maybe 0
    for {set i 1} {$i <= $::hosts} {incr i} {
        set name h$i
        incr acknowledged [llength $::acked($name)]
        incr maybe [llength $::maybe($name)]
        incr landed [checkOnce $phase $name [dict get $held $name] $::acked($name) $::maybe($name)]
    }
    checkPostOffice $phase
    # This phase's share: the figures count from the first phase on.
    set figures [list $acknowledged $maybe $landed]
    set share [lmap now $figures before $::sendersSoFar {expr {$now - $before}}]
    set ::sendersSoFar $figures
    return $share
}
set sendersSoFar {0 0 0}

# Failed sends since mark (an index into each sender's failures), by name.
proc failuresSince {marks} {
    set found {}
    dict for {name from} $marks {
        foreach failure [lrange $::failures($name) $from end] {
            dict lappend found $name $failure
        }
    }
    return $found
}

proc failureMarks {} {
    set marks {}
    for {set i 1} {$i <= $::hosts} {incr i} {
        dict set marks h$i [llength $::failures(h$i)]
    }
    return $marks
}

proc killPhase {} {
    set ::phase kills
    set stopFile [file join $::work stop-kills]
    set started [clock milliseconds]
    startSenders $stopFile
    for {set round 1} {$round <= $::kills} {incr round} {
        waitUntil 0 [expr {100 + int(rand() * 300)}]
        set name h[expr {1 + int(rand() * $::hosts)}]
        if {!$::ready($name)} {
            waitUntil "\$::ready($name)" 30000
        }
        killChild $name
        waitUntil "!\$::up($name)" 10000
        startSender [string range $name 1 end] $stopFile
    }
    waitUntil {[allReady]} 30000
    stopSenders $stopFile
    for {set i 1} {$i <= $::hosts} {incr i} {
        foreach failure $::failures(h$i) {
            fail "kills: h$i failed with no fault about: $failure"
        }
    }
    lassign [checkSenders kills] acknowledged maybe landed
    note [format "hosts: kills: %d senders killed with SIGKILL %d times in %.1f s; %d sends\
                  acknowledged, each held once; %d of %d in flight landed, whole" \
              $::hosts $::kills [expr {([clock milliseconds] - $started) / 1000.0}] \
              $acknowledged $landed $maybe]
}

proc restartPhase {} {
    set ::phase restart
    set stopFile [file join $::work stop-restart]
    startSenders $stopFile
    set marks [failureMarks]
    set before [clock milliseconds]
    for {set round 1} {$round <= $::restarts} {incr round} {
        waitUntil 0 1000
        set downAt [clock milliseconds]
        set ::restartDone 0
        set channel [open |[list /usr/bin/python3 $::pgcluster restart $::pgRoot 1 2>@1] r]
        fconfigure $channel -blocking 0
        fileevent $channel readable [list restartReadable $channel]
        if {![waitUntil {$::restartDone} 120000]} {
            fail "restart: the server did not start again"
            return
        }
        set upAt [clock milliseconds]
        # Every sender sends again, without signing on anew.
        set back [waitUntil {[allSentSince $upAt]} [expr {$::busyTimeout + 20000}]]
        if {!$back} {
            fail "restart: not every sender sent again within [expr {$::busyTimeout / 1000 + 20}]\
                  s of the restart"
        }
        lappend downtimes [expr {$upAt - $downAt}]
    }
    waitUntil 0 1000
    stopSenders $stopFile
    set failed 0
    dict for {name list} [failuresSince $marks] {
        foreach failure $list {
            incr failed
            lassign $failure k ms text
            if {![string match "*cannot be accessed*" $text]} {
                fail "restart: $name's send $k failed unclearly: $text"
            }
        }
    }
    lassign [checkSenders restart] acknowledged maybe landed
    note [format "hosts: restart: the server shut down at once and started again %s (down\
                  %s ms) under %d senders; %d sends in flight failed with \"cannot be\
                  accessed\" (a commit's answer or a blob's chunk lost with the server), the\
                  others carried on; %d sends acknowledged,\
                  each held once; %d of %d unsure landed, whole" \
              [expr {$::restarts == 1 ? "once" : "$::restarts times"}] \
              [join $downtimes ", "] $::hosts $failed $acknowledged $landed $maybe]
}

proc restartReadable {channel} {
    read $channel
    if {[eof $channel]} {
        fconfigure $channel -blocking 1
        if {[catch {close $channel} message]} {
            fail "restart: pgcluster.py restart: $message"
        }
        set ::restartDone 1
        incr ::event
    }
}

proc allSentSince {time} {
    for {set i 1} {$i <= $::hosts} {incr i} {
        if {![info exists ::lastSent(h$i)] || $::lastSent(h$i) < $time} {
            return 0
        }
    }
    return 1
}

proc cutPhase {} {
    set ::phase cut-off
    set stopFile [file join $::work stop-cut]
    startSenders $stopFile
    set figures {}
    for {set round 1} {$round <= $::cuts} {incr round} {
        set i [expr {1 + ($round - 1) % $::hosts}]
        set name h$i
        waitUntil 0 1000
        set marks [failureMarks]
        for {set j 1} {$j <= $::hosts} {incr j} {
            set ::slowest(h$j) 0
        }
        set cutAt [clock milliseconds]
        set how [cutOff $i]
        set failedInTime [waitUntil "\[llength \$::failures($name)\] > [dict get $marks $name]" \
                              $::cutBound]
        set firstFailure [expr {[clock milliseconds] - $cutAt}]
        if {!$failedInTime} {
            fail "cut-off: host $i ($how) got no error within $::cutBound ms"
        }
        # A little longer cut off, then joined again: it must send again.
        waitUntil 0 1000
        joinAgain $i
        set joinedAt [clock milliseconds]
        if {![waitUntil "\[info exists ::lastSent($name)\] && \$::lastSent($name) > $joinedAt" \
                  [expr {$::cutBound + 5000}]]} {
            fail "cut-off: host $i sent nothing within [expr {$::cutBound + 5000}] ms of joining again"
        }
        set recovered [expr {[clock milliseconds] - $joinedAt}]
        set slowest 0
        set cutFailures [failuresSince $marks]
        set said [lindex [dict get $cutFailures $name] 0 2]
        dict for {who list} $cutFailures {
            foreach failure $list {
                lassign $failure k ms text
                if {$who ne $name} {
                    fail "cut-off: $who, not cut off, failed: $text"
                } elseif {![string match "*cannot be accessed*" $text]} {
                    fail "cut-off: the cut-off host's send $k failed unclearly: $text"
                } elseif {$ms > $::cutBound} {
                    fail "cut-off: the cut-off host's send $k took $ms ms to fail, past $::cutBound"
                }
                set slowest [expr {max($slowest, $ms)}]
            }
        }
        set others 0
        for {set j 1} {$j <= $::hosts} {incr j} {
            if {$j != $i} {
                set others [expr {max($others, $::slowest(h$j))}]
            }
        }
        lappend figures "host $i ($how): first error after $firstFailure ms ($said), slowest\
                         failure $slowest ms, sending again $recovered ms after joining, the\
                         others' slowest send meanwhile $others ms"
    }
    waitUntil 0 500
    stopSenders $stopFile
    lassign [checkSenders cut-off] acknowledged maybe landed
    note [format "hosts: cut-off: %s; the other hosts saw no error; %d sends acknowledged,\
                  each held once; %d of %d unsure landed, whole" [join $figures "; "] \
              $acknowledged $landed $maybe]
}

# --- The run ------------------------------------------------------------------

try {
    removeLeftovers
    if {[catch {exec ip netns add ${tag}probe} why]} {
        skip "network namespaces cannot be made here: $why"
    }
    exec ip netns delete ${tag}probe
    makeNetwork
    set work [makeFolder]
    set cluster [exec /usr/bin/python3 $pgcluster start --listen $net.1 --hba $net.0/24]
    foreach key {root port passfile} {
        regexp "\"$key\": \"?(\[^\",\]*)" $cluster -> found($key)
    }
    set pgRoot $found(root)
    set env(PGPASSFILE) $found(passfile)
    set env(POSTRIX_WORK) $work
    set po "postgresql://postrix@$net.1:$found(port)/postrix?schema=hosts"
    append po "&connect_timeout=$connectTimeout&tcp_user_timeout=$tcpUserTimeout"
    note "hosts: $hosts hosts on $net.0/24 (namespaces [nsOf 1] to [nsOf $hosts] on $bridge),\
          the server on $net.1:$found(port); post office $po"

    lassign [runTool pm-pw\n create $po --admin postmaster] code said
    if {$code} {
        error "postrix-po create failed: $said"
    }
    set users {reader crasher sink sinkA sinkB}
    for {set i 1} {$i <= $hosts} {incr i} {
        lappend users w$i h$i
    }
    foreach user $users {
        lassign [runTool pw\n add-user $po $user] code said
        if {$code} {
            error "postrix-po add-user $user failed: $said"
        }
    }
    set admin [prx_Open $po postmaster pm-pw]
    set lists [list {*}[concurrencyLists $hosts] sinks {sinkA sinkB}]
    foreach {list members} $lists {
        prx_GrpAdd $admin $list
    }
    foreach {list members} $lists {
        foreach member $members {
            prx_GrpAddUsr $admin $list $member
        }
    }
    prx_Close $admin
    for {set i 1} {$i <= $hosts} {incr i} {
        set next(h$i) 1
        set slowest(h$i) 0
        set acked(h$i) {}
        set maybe(h$i) {}
        set failures(h$i) {}
    }

    concurrencyPhase
    killPhase
    restartPhase
    cutPhase
} on error {message options} {
    fail "the suite stopped: $message\n[dict get $options -errorinfo]"
}
finish

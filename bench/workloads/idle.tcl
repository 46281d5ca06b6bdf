# 1,000 IMAP clients in IDLE on one INBOX at once (100 under QUICK=1), then
# one delivery by another process: how many are told of it (an untagged
# EXISTS) within 1 s, how long until the last is told, and the server's
# memory with them all connected. postrix-imapd is started on the post
# office, the delivery a prx_MsgSend from this process; Dovecot (the
# reference peer, bench/dovecot.tcl, IMAP listening, mail_fsync at its
# default) takes the same clients on the same mail, its delivery a
# doveadm save. Both on a small INBOX and on one of 20,000 messages (2,000
# under QUICK=1); postrix-imapd also with every client on implicit TLS.
# The clients (bench/idle_clients.py) come from addresses spread over
# 127.0.0.0/8, so no per-address limit is met. Memory is the sum of the
# proportional set sizes (Pss) of the server's processes: Dovecot runs a
# process per connection, whose shared pages count once.

namespace eval workload {}

# workload::mbox path n --
#   Writes an mbox of n short generated messages.
proc workload::mbox {path n} {
    set f [open $path w]
    fconfigure $f -translation lf -encoding utf-8 -buffersize 1048576
    set when 1700000000
    for {set i 0} {$i < $n} {incr i} {
        set mail [gen::mail]
        incr when [expr {1 + [gen::int 600]}]
        puts $f "From sender@example.org [clock format $when -format {%a %b %e %H:%M:%S %Y} -gmt 1]"
        puts $f "Message-ID: <$i.$when@example.org>"
        puts $f "Date: [clock format $when -format {%a, %d %b %Y %H:%M:%S +0000} -gmt 1]"
        puts $f "From: Sender <sender@example.org>"
        puts $f "To: reader@example.org"
        puts $f "Subject: [dict get $mail subject]"
        puts $f "Content-Type: text/plain; charset=utf-8"
        puts $f ""
        puts $f [regsub -all -line {^(>*From )} [dict get $mail body] {>\1}]
        puts $f ""
    }
    close $f
}

# workload::tree pids --
#   The processes pids and all their descendants.
proc workload::tree {pids} {
    set all {}
    while {$pids ne {}} {
        set next {}
        foreach pid $pids {
            lappend all $pid
            catch {
                foreach task [glob -nocomplain /proc/$pid/task/*/children] {
                    set f [open $task]
                    lappend next {*}[read $f]
                    close $f
                }
            }
        }
        set pids $next
    }
    lsort -unique $all
}

# workload::pssMiB pids --
#   The summed Pss of the processes pids and all their descendants.
proc workload::pssMiB {pids} {
    set kib 0
    foreach pid [tree $pids] {
        catch {
            set f [open /proc/$pid/smaps_rollup]
            regexp -line {^Pss:\s+(\d+)} [read $f] -> pss
            close $f
            incr kib $pss
        }
    }
    expr {$kib / 1024.0}
}

# workload::clients port user password n ?tls? --
#   Starts the n clients of idle_clients.py; answers their channel once all
#   are in IDLE.
proc workload::clients {port user password n {tls ""}} {
    set script [file join $::here idle_clients.py]
    set chan [open |[list python3 $script $port $user $password $n {*}$tls 2>@stderr] r+]
    fconfigure $chan -buffering line
    if {[gets $chan line] < 0 || $line ne "ready"} {
        catch {close $chan}
        error "the IDLE clients did not get ready"
    }
    return $chan
}

# workload::told chan deliver --
#   Runs the script deliver in the caller's frame, tells the clients when it
#   ended, and answers {told last}.
proc workload::told {chan deliver} {
    uplevel 1 $deliver
    puts $chan "delivered [format %.6f [expr {[clock microseconds] / 1e6}]]"
    gets $chan line
    catch {close $chan}
    lassign $line word told last
    if {$word ne "told"} {
        error "the IDLE clients answered: $line"
    }
    list $told $last
}

# workload::startImapd po args --
#   postrix-imapd on po; answers {pid port log}.
proc workload::startImapd {po args} {
    set log [file join $bench::work imapd-[clock microseconds].log]
    set pid [exec [file join $bench::build postrix-imapd] --po $po {*}$args 2> $log &]
    for {set i 0} {$i < 100} {incr i} {
        set f [open $log]
        set text [read $f]
        close $f
        if {[regexp {listening on 127\.0\.0\.1:(\d+)} $text -> port]} {
            return [list $pid $port $log]
        }
        after 100
    }
    catch {exec kill $pid}
    error "postrix-imapd did not start: $text"
}

proc workload::stopImapd {pid} {
    catch {exec kill $pid}
    for {set i 0} {$i < 150 && [file exists /proc/$pid]} {incr i} {
        after 100
        exec true
    }
}

# workload::freePort --
#   A TCP port free on 127.0.0.1 just now.
proc workload::freePort {} {
    set s [socket -server {apply {args {}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    return $port
}

# workload::postrix po sender n label ?tls? --
#   One measurement on postrix-imapd: {told last memMiB baseMiB}.
proc workload::postrix {po sender n {tls ""}} {
    set dir $bench::work
    if {$tls eq ""} {
        lassign [startImapd $po --listen 127.0.0.1:0] pid port
    } else {
        set cert [file join $dir cert.pem]
        set key [file join $dir key.pem]
        if {![file exists $cert]} {
            exec openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
                -keyout $key -out $cert 2>@1
        }
        lassign [startImapd $po --listen 127.0.0.1:0 --listen-tls 127.0.0.1:0 \
                     --tls-cert $cert --tls-key $key] pid port log
        set f [open $log]
        regexp {listening on 127\.0\.0\.1:(\d+) \(TLS\)} [read $f] -> port
        close $f
    }
    try {
        set base [pssMiB $pid]
        set chan [clients $port reader $bench::password $n $tls]
        set memory [pssMiB $pid]
        lassign [told $chan {
            prx_MsgSend $sender reader "News for the idle" "One more message."
        }] told last
    } finally {
        stopImapd $pid
    }
    list $told $last $memory $base
}

# workload::dovecot dv message n --
#   One measurement on Dovecot: {told last memMiB baseMiB}.
proc workload::dovecot {dovecot port message n} {
    set base [pssMiB [dict get $dovecot pid]]
    set chan [clients $port reader unused $n]
    set memory [pssMiB [dict get $dovecot pid]]
    lassign [told $chan {
        dovecot::doveadm $dovecot save -u bench -m INBOX < $message
    }] told last
    # Let the connections' processes end before the next measurement.
    after 2000
    list $told $last $memory $base
}

proc workload::last {seconds} {
    expr {$seconds < 0 ? "-" : $seconds}
}

proc workload::run {} {
    set n [bench::size 1000 100]
    set big [bench::size 20000 2000]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {sender reader} 1
    prx_Close $admin
    set sender [bench::signOn $po sender]

    set message [file join $bench::work message.eml]
    set f [open $message w]
    puts $f "From: Sender <sender@example.org>\nTo: reader@example.org\nSubject: News for the idle\n\nOne more message."
    close $f
    set mboxFile [file join $bench::work inbox.mbox]
    bench::progress "writing an mbox of $big messages"
    mbox $mboxFile $big

    set dv [file join $bench::work dovecot]
    file mkdir $dv
    set port [freePort]
    set dovecot [dovecot::start $dv -imap $port]
    try {
        # A small INBOX: a few messages.
        prx_MsgSend $sender reader "First" "The first message."
        dovecot::doveadm $dovecot save -u bench -m INBOX < $message
        bench::progress "$n clients in IDLE, small INBOX"
        set p [postrix $po $sender $n]
        set d [dovecot $dovecot $port $message $n]
        bench::progress "$n clients in IDLE over TLS, small INBOX"
        set t [postrix $po $sender $n tls]

        bench::progress "importing $big messages into both INBOXes"
        exec [bench::tool] import $po reader --mbox $mboxFile
        dovecot::doveadm $dovecot import -u bench \
            "mbox:[file join $bench::work none]:INBOX=$mboxFile:INDEX=MEMORY" "" all
        bench::progress "$n clients in IDLE, INBOX of $big"
        set pb [postrix $po $sender $n]
        set db [dovecot $dovecot $port $message $n]
    } finally {
        # Dovecot's processes of the connections outlive its master a
        # little; its folder goes once they are gone.
        set processes [tree [dict get $dovecot pid]]
        dovecot::stop $dovecot
        for {set i 0} {$i < 100} {incr i} {
            if {[llength [lmap pid $processes {expr {[file exists /proc/$pid] ? $pid : [continue]}}]] == 0} {
                break
            }
            after 100
        }
        for {set i 0} {$i < 50 && [catch {file delete -force $dv}]} {incr i} {
            after 200
        }
    }

    foreach {what size pr dr} [list "a small INBOX" "[bench::count $n] connections" $p $d \
                                   "an INBOX of [bench::count $big]" \
                                   "[bench::count $n] connections, [bench::count $big] messages" \
                                   $pb $db] {
        lassign $pr pTold pLast
        lassign $dr dTold dLast
        set ratio [expr {$pLast >= 0 && $dLast > 0 ? $pLast / $dLast : "-"}]
        bench::row "IDLE: one delivery told, $what" $size [last $pLast] [last $dLast] $ratio \
            "" "" s "time to the last told; within 1 s: Postrix $pTold of $n, Dovecot $dTold of $n"
    }
    foreach {what pr dr} [list "small INBOX" $p $d "INBOX of [bench::count $big]" $pb $db] {
        lassign $pr - - pMem pBase
        lassign $dr - - dMem dBase
        bench::row "IDLE: server memory, $what" "[bench::count $n] connections" $pMem $dMem \
            [expr {$pMem / $dMem}] "" "" MiB [format \
            "summed Pss; per connection Postrix %.0f KiB, Dovecot %.0f KiB" \
            [expr {($pMem - $pBase) * 1024 / $n}] [expr {($dMem - $dBase) * 1024 / $n}]]
    }
    lassign $t tTold tLast tMem tBase
    bench::row "IDLE over TLS: one delivery told" "[bench::count $n] connections" \
        [last $tLast] - - "" "" s "within 1 s: $tTold of $n (Dovecot: not run with TLS)"
    bench::row "IDLE over TLS: server memory" "[bench::count $n] connections" $tMem - - "" "" \
        MiB [format "summed Pss; per connection %.0f KiB" [expr {($tMem - $tBase) * 1024 / $n}]]
}

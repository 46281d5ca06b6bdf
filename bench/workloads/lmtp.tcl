# LMTP delivery: postrix-lmtpd against Dovecot's LMTP server (the reference
# peer, bench/dovecot.tcl), both driven by the same client,
# postrix-bench-lmtp (bench/programs/lmtp_client.cpp: TCP_NODELAY, a message
# in one send), in the same run, alternating. Both answer 250 only once a
# message is durable: postrix-lmtpd after its commit is synced, Dovecot at
# its default mail_fsync once the message's file is.
#
#   - the delivery rate of small generated messages, each to one of 100
#     users, over 1 and over 8 connections;
#   - one message with a 10 MiB attachment: its time, and how far the
#     server's peak memory rose above what it held before it (after each
#     side has taken such a message once on every worker or process): at
#     most Dovecot's rise and what the reading resolves (kResolutionKiB);
#   - one message with a 1 MiB attachment to a list of 1,000 members: its
#     time, and the post office's growth (after a WAL checkpoint), which
#     shows it stored once. Dovecot, which has no lists, is given the 1,000
#     addresses as the MTA that expands a list hands them on.

namespace eval workload {
    variable domain bench.test
    # What a rise of the peak resolves, in KiB. The rise is VmHWM after the
    # message less VmRSS before it, VmHWM first set back to VmRSS by
    # /proc/PID/clear_refs; both count 4 KiB pages, and a delivery of any
    # size may touch a few pages no earlier one did (a new page of the page
    # cache for its rows, a deeper stack): 0 to 16 KiB a message, over 36
    # messages of 10 MiB and as many of 1 KiB. 16 pages.
    variable kResolutionKiB 64
}

# workload::freePort --
#   A loopback TCP port nothing listens on now.
proc workload::freePort {} {
    set server [socket -server {apply {{chan args} {close $chan}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $server -sockname] 2]
    close $server
    return $port
}

# workload::startLmtpd po --
#   Starts postrix-lmtpd on a free loopback port, waits (10 s at most) for
#   it to say it listens, and answers a dict of its pid and port.
proc workload::startLmtpd {po} {
    set log [file join $bench::work lmtpd.log]
    set binary [file join $bench::build postrix-lmtpd]
    set pid [exec $binary --po $po --listen 127.0.0.1:0 2> $log &]
    for {set i 0} {$i < 100} {incr i} {
        set f [open $log]
        set text [read $f]
        close $f
        if {[regexp {listening on 127\.0\.0\.1:(\d+)} $text -> port]} {
            return [dict create pid $pid port $port]
        }
        if {![file exists /proc/$pid]} {
            break
        }
        after 100
    }
    catch {exec kill $pid}
    error "postrix-lmtpd did not start: $text"
}

# workload::stopLmtpd server --
#   SIGTERM, then waits (10 s at most) until the process is gone.
proc workload::stopLmtpd {server} {
    set pid [dict get $server pid]
    catch {exec kill $pid}
    for {set i 0} {$i < 100 && [file exists /proc/$pid]} {incr i} {
        after 100
        exec true   ;# lets Tcl reap the child
    }
}

# workload::deliver port connections count recipients messages ?each? --
#   Runs the client against 127.0.0.1:port and answers the seconds it took
#   (from every connection greeted to the last reply).
proc workload::deliver {port connections count recipients messages {each 1}} {
    set args [list --connect 127.0.0.1:$port --connections $connections --count $count]
    if {$each} {
        lappend args --each
    }
    foreach to $recipients {
        lappend args -r $to
    }
    foreach path $messages {
        lappend args -m $path
    }
    set out [exec [file join $bench::build postrix-bench-lmtp] {*}$args]
    if {![regexp {seconds ([0-9.]+)} $out -> seconds]} {
        error "postrix-bench-lmtp answered: $out"
    }
    return $seconds
}

# workload::paired postrixScript dovecotScript --
#   Runs the two scripts in turn, bench::reps times each; each answers its
#   seconds. Answers the two medians and the median of the pairs' ratios
#   (Postrix / Dovecot), as bench::compare does for wall times.
proc workload::paired {postrixScript dovecotScript} {
    set p {}
    set d {}
    set ratios {}
    for {set i 0} {$i < $bench::reps} {incr i} {
        lappend p [uplevel 1 $postrixScript]
        lappend d [uplevel 1 $dovecotScript]
        lappend ratios [expr {[lindex $p end] / max([lindex $d end], 1e-9)}]
    }
    list [bench::median $p] [bench::median $d] [bench::median $ratios]
}

# workload::message path from to subject body ?attachment? --
#   Writes an RFC 5322 message, with an attachment file in base64 when one
#   is named, and answers path.
proc workload::message {path from to subject body {attachment ""}} {
    set f [open $path wb]
    fconfigure $f -translation crlf
    puts $f "From: $from"
    puts $f "To: $to"
    puts $f "Subject: $subject"
    puts $f "Date: [clock format [clock seconds] -format {%a, %d %b %Y %H:%M:%S +0000} -gmt 1]"
    puts $f "Message-ID: <[file rootname [file tail $path]].[clock microseconds]@bench.test>"
    puts $f "MIME-Version: 1.0"
    if {$attachment eq ""} {
        puts $f "Content-Type: text/plain; charset=utf-8"
        puts $f ""
        puts -nonewline $f $body
    } else {
        puts $f "Content-Type: multipart/mixed; boundary=\"bench-boundary\""
        puts $f ""
        puts $f "--bench-boundary"
        puts $f "Content-Type: text/plain; charset=utf-8"
        puts $f ""
        puts -nonewline $f $body
        puts $f "--bench-boundary"
        puts $f "Content-Type: application/octet-stream; name=\"[file tail $attachment]\""
        puts $f "Content-Disposition: attachment; filename=\"[file tail $attachment]\""
        puts $f "Content-Transfer-Encoding: base64"
        puts $f ""
        set in [open $attachment rb]
        while {[set chunk [read $in 57000]] ne ""} {
            puts $f [binary encode base64 -maxlen 76 $chunk]
        }
        close $in
        puts $f "--bench-boundary--"
    }
    close $f
    return $path
}

# --- Memory of a server's processes ---------------------------------------

proc workload::statusKiB {pid field} {
    set f [open /proc/$pid/status]
    set text [read $f]
    close $f
    if {![regexp -line "^${field}:\\s+(\\d+)" $text -> kib]} {
        return 0
    }
    return $kib
}

# workload::resetPeak pids --
#   Sets each process's VmHWM back to its resident size; answers a dict of
#   pid to that size in KiB.
proc workload::resetPeak {pids} {
    set before [dict create]
    foreach pid $pids {
        set f [open /proc/$pid/clear_refs w]
        puts -nonewline $f 5
        close $f
        dict set before $pid [statusKiB $pid VmRSS]
    }
    return $before
}

# workload::peakGrowth before pids --
#   The most any of pids rose above its size in before (a process started
#   since: above the smallest size there), in MiB.
proc workload::peakGrowth {before pids} {
    set floor [tcl::mathfunc::min {*}[dict values $before]]
    set most 0
    foreach pid $pids {
        set base [expr {[dict exists $before $pid] ? [dict get $before $pid] : $floor}]
        set most [expr {max($most, [statusKiB $pid VmHWM] - $base)}]
    }
    expr {$most / 1024.0}
}

# workload::dovecotLmtpPids handle --
#   The pids of the instance's LMTP processes (children of its master).
proc workload::dovecotLmtpPids {handle} {
    set master [dict get $handle pid]
    set pids {}
    foreach dir [glob -nocomplain -directory /proc {[0-9]*}] {
        if {[catch {
            set f [open $dir/stat]
            set stat [read $f]
            close $f
        }]} {
            continue
        }
        # pid (comm) state ppid ...
        if {[regexp {^(\d+) \(([^)]*)\) \S+ (\d+)} $stat -> pid comm ppid]
            && $ppid == $master && $comm eq "lmtp"} {
            lappend pids $pid
        }
    }
    return $pids
}

proc workload::duMiB {dir} {
    expr {[lindex [exec du -sk $dir] 0] / 1024.0}
}

# --- The workload -----------------------------------------------------------

proc workload::run {} {
    variable domain
    set members [bench::size 1000 100]
    set single [bench::size 1000 100]
    set multi [bench::size 4000 200]
    set bigBytes [expr {[bench::size 10 1] * 1048576}]

    set po [bench::postoffice po]
    exec [bench::tool] set-domain $po $domain
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames $members]
    bench::progress "adding $members users and the list"
    bench::addUsers $admin $names
    prx_GrpAdd $admin everyone
    foreach name $names {
        prx_GrpAddUsr $admin everyone $name
    }
    prx_Close $admin
    # The list takes mail from outside, as a list an MTA delivers to does.
    exec [bench::tool] list-policy $po everyone open
    set addresses {}
    foreach name [lrange $names 0 99] {
        lappend addresses $name@$domain
    }
    set allAddresses {}
    foreach name $names {
        lappend allAddresses $name@$domain
    }

    set mail [file join $bench::work mail]
    file mkdir $mail
    set small {}
    for {set i 0} {$i < 50} {incr i} {
        lappend small [message [file join $mail small$i.eml] "sender$i@out.test" \
                           [gen::pick $addresses] [gen::subject] [gen::body]]
    }
    set bigFile [gen::writeFile [file join $mail archive.zip] $bigBytes big]
    set big [message [file join $mail big.eml] sender@out.test [lindex $addresses 0] \
                 "The archive" [gen::body] $bigFile]
    set listFile [gen::writeFile [file join $mail minutes.pdf] 1048576 minutes]
    set listMail [message [file join $mail list.eml] sender@out.test everyone@$domain \
                      "The minutes" [gen::body] $listFile]

    set dvFolder [file join $bench::work dovecot]
    file mkdir $dvFolder
    set lmtpd [startLmtpd $po]
    set theirs [freePort]
    set dovecot [dovecot::start $dvFolder -lmtp $theirs]
    try {
        set ours [dict get $lmtpd port]
        # Every user's mailbox exists on both sides before the clock starts.
        bench::progress "a first message to each of $members users"
        deliver $ours 8 $members $allAddresses $small
        deliver $theirs 8 $members $allAddresses $small

        foreach {connections count} [list 1 $single 8 $multi] {
            bench::progress "$count messages over $connections connection(s)"
            lassign [paired {
                deliver $ours $connections $count $addresses $small
            } {
                deliver $theirs $connections $count $addresses $small
            }] p d r
            set what [expr {$connections == 1 ? "1 connection" : "$connections connections"}]
            bench::rateRow "LMTP delivery, $what" "[bench::count $count] messages" $p $d 1.0 \
                [format "%.0f vs %.0f per s (Dovecot)" [expr {$count / $p}] [expr {$count / $d}]] $r
        }

        set size "[expr {$bigBytes / 1048576}] MiB"
        bench::progress "a message with a $size attachment"
        # Each side takes big mail once over 8 connections first, so that
        # every worker (ours) and every lmtp process (Dovecot's) has made
        # the buffers it keeps; what is measured is what one more costs.
        deliver $ours 8 8 [lrange $addresses 0 0] [list $big]
        deliver $theirs 8 8 [lrange $addresses 0 0] [list $big]
        set ourGrowth 0
        set theirGrowth 0
        lassign [paired {
            set before [resetPeak [list [dict get $lmtpd pid]]]
            set t [deliver $ours 1 1 [lrange $addresses 0 0] [list $big]]
            set ourGrowth [expr {max($ourGrowth, [peakGrowth $before [list [dict get $lmtpd pid]]])}]
            set t
        } {
            set before [resetPeak [dovecotLmtpPids $dovecot]]
            set t [deliver $theirs 1 1 [lrange $addresses 0 0] [list $big]]
            set theirGrowth [expr {max($theirGrowth, [peakGrowth $before [dovecotLmtpPids $dovecot]])}]
            set t
        }] p d r
        bench::timeRow "LMTP message of $size" "1 message" $p $d 1.0 "against Dovecot's LMTP" $r
        # Both stream and keep what they allocate for it: at par, the rise
        # is at most Dovecot's and what the reading resolves.
        variable kResolutionKiB
        set ourKiB [expr {$ourGrowth * 1024}]
        set theirKiB [expr {$theirGrowth * 1024}]
        bench::row "LMTP message of $size: memory" "1 message" $ourKiB - $ourKiB <= \
            [expr {round($theirKiB) + $kResolutionKiB}] KiB \
            [format "rise of the server's peak; Dovecot's lmtp: %.0f KiB; ours in all: %.0f MiB" \
                 $theirKiB [expr {[statusKiB [dict get $lmtpd pid] VmHWM] / 1024.0}]]

        bench::progress "a message to a list of $members members"
        set growth 0
        set theirGrowth 0
        lassign [paired {
            bench::checkpoint $po
            set before [bench::folderMiB $po]
            set t [deliver $ours 1 1 [list everyone@$domain] [list $listMail]]
            bench::checkpoint $po
            set growth [expr {max($growth, [bench::folderMiB $po] - $before)}]
            set t
        } {
            set before [duMiB [file join $dvFolder home]]
            set t [deliver $theirs 1 1 $allAddresses [list $listMail] 0]
            set theirGrowth [expr {max($theirGrowth, [duMiB [file join $dvFolder home]] - $before)}]
            set t
        }] p d r
        bench::timeRow "LMTP mail to a list" "1 MiB to [bench::count $members]" $p $d 1.0 \
            "Dovecot given the $members addresses" $r
        bench::row "LMTP mail to a list: growth" "1 MiB to [bench::count $members]" $growth - \
            $growth <= 2 MiB [format "post office after a WAL checkpoint; Dovecot's Maildirs: %.1f MiB" \
                                  $theirGrowth]
    } finally {
        stopLmtpd $lmtpd
        dovecot::stop $dovecot
    }
}

# postrix-imapd against Dovecot's IMAP server on the same 20,000 messages,
# in one run: the same Python imaplib client (bench/imap_client.py) asks
# both, in turns, the commands a mail client spends its time on. Dovecot
# (bench/dovecot.tcl) holds the messages as postrix-po export wrote them to
# Maildir, keeps mail_fsync at its default and its users' passwords as
# Argon2id hashes, as Postrix does. One warm-up of each command on each
# server comes first, so both answer from a warm cache (and Dovecot from the
# index cache it fills for what clients ask).

namespace eval workload {
    variable client ""
}

# A free loopback port, for Dovecot's listener.
proc workload::freePort {} {
    set server [socket -server {} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $server -sockname] 2]
    close $server
    return $port
}

# One request to the client; answers {seconds count}.
proc workload::ask {args} {
    variable client
    puts $client [join $args " "]
    flush $client
    if {[gets $client line] < 0} {
        error "the IMAP client ended"
    }
    if {[lindex $line 0] ne "ok"} {
        error "IMAP client: $args: [lrange $line 1 end]"
    }
    lrange $line 1 2
}

# Runs one request against each side in turns, once untimed, then reps
# times each; answers the median seconds of each side, the median of the
# paired ratios (postrix / dovecot), and the counts each side answered.
proc workload::pair {args} {
    ask {*}[linsert $args 1 postrix]
    ask {*}[linsert $args 1 dovecot]
    set p {}
    set d {}
    set ratios {}
    for {set i 0} {$i < $bench::reps} {incr i} {
        lassign [ask {*}[linsert $args 1 postrix]] ps pc
        lassign [ask {*}[linsert $args 1 dovecot]] ds dc
        lappend p $ps
        lappend d $ds
        lappend ratios [expr {$ps / max($ds, 1e-9)}]
    }
    list [bench::median $p] [bench::median $d] [bench::median $ratios] $pc $dc
}

# The proportional set size of processes, in MiB (shared pages split among
# the processes sharing them, so many processes are not counted many times).
proc workload::pssMiB {pids} {
    set kib 0
    foreach pid $pids {
        if {[catch {open /proc/$pid/smaps_rollup} f]} {
            continue
        }
        if {[regexp -line {^Pss:\s+(\d+)} [read $f] -> pss]} {
            incr kib $pss
        }
        close $f
    }
    expr {$kib / 1024.0}
}

proc workload::startImapd {po} {
    set dir [file join $bench::work imapd]
    file mkdir $dir
    set conf [file join $dir imapd.toml]
    set f [open $conf w]
    puts $f "\[limits\]\nconnections_per_address = 1000"
    close $f
    set log [file join $dir imapd.log]
    set pid [exec [file join $bench::build postrix-imapd] --po $po --config $conf \
                 --listen 127.0.0.1:0 2> $log &]
    for {set i 0} {$i < 100} {incr i} {
        set f [open $log]
        set text [read $f]
        close $f
        if {[regexp {listening on 127\.0\.0\.1:(\d+)} $text -> port]} {
            return [dict create pid $pid port $port log $log]
        }
        after 100
    }
    catch {exec kill $pid}
    error "postrix-imapd did not start: $text"
}

proc workload::stopImapd {imapd} {
    set pid [dict get $imapd pid]
    catch {exec kill $pid}
    for {set i 0} {$i < 100 && [file exists /proc/$pid]} {incr i} {
        after 100
        exec true
    }
}

proc workload::run {} {
    variable client
    set n [bench::size 20000 500]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 10]]
    bench::addUsers $admin [list reader] 1
    bench::addUsers $admin $names 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set attachments [gen::attachmentFiles [file join $bench::work files] 20]
    set db [floor::open imap]
    bench::progress "sending $n messages"
    set reads [bench::fillInbox $senders reader $n $db 1 $attachments]
    bench::markRead $reader [bench::messageIds $reader] $reads
    foreach session [dict values $senders] {
        prx_Close $session
    }
    prx_Close $reader
    prx_Close $admin

    set dv [file join $bench::work dovecot]
    file mkdir $dv
    set maildir [file join $dv home Maildir]
    exec [bench::tool] export $po reader --inbox --maildir $maildir
    # The messages APPEND sends: some of the same mail, as the export wrote it.
    set appends [lrange [lsort [glob -directory [file join $maildir cur] *]] 0 \
                     [expr {[bench::size 100 20] - 1}]]
    set imapd [startImapd $po]
    set dovecot [dovecot::start $dv -imap [freePort] -password $bench::password]
    set client [open [list | /usr/bin/python3 [file join $::here imap_client.py] \
                          2>@stderr] r+]
    fconfigure $client -buffering line
    try {
        # Dovecot's index is built before any clock starts.
        dovecot::doveadm $dovecot index -u bench INBOX
        ask server postrix [dict get $imapd port] reader $bench::password
        ask server dovecot [dict get $dovecot imap] bench $bench::password
        set size "[bench::count $n] messages"
        set rows {}

        bench::progress "FETCH"
        foreach {label items} {
            "UID FETCH 1:* (FLAGS ENVELOPE)" "(FLAGS ENVELOPE)"
            "UID FETCH 1:* header fields" "(BODY.PEEK[HEADER.FIELDS (FROM TO SUBJECT DATE)])"
        } {
            lassign [pair fetch 1:* $items] p d r pc dc
            lappend rows [list timeRow $label $size $p $d $r "$pc vs $dc answers"]
        }
        set uids {}
        for {set i 1} {$i <= 200} {incr i} {
            lappend uids [expr {$i * $n / 200}]
        }
        lassign [pair fetch [join $uids ,] BODY.PEEK\[\]] p d r pc dc
        lappend rows [list timeRow "UID FETCH BODY.PEEK\[\]" "[llength $uids] messages" \
                          $p $d $r "whole messages, $pc vs $dc answers"]

        bench::progress "SEARCH"
        foreach {label criteria} {
            "UID SEARCH FROM" "FROM greta"
            "UID SEARCH TEXT" "TEXT toner"
        } {
            lassign [pair search {*}$criteria] p d r pc dc
            lappend rows [list timeRow "$label" $size $p $d $r "$criteria: $pc vs $dc hits"]
        }

        bench::progress "STORE"
        lassign [pair store \\Flagged] p d r pc dc
        lappend rows [list timeRow "STORE 1:* +FLAGS" $size $p $d $r "$pc vs $dc answers"]

        bench::progress "APPEND"
        lassign [pair append Appended {*}$appends] p d r pc dc
        lappend rows [list rateRow "APPEND" "[llength $appends] messages" $p $d $r \
                          [format "%.0f vs %.0f per s" [expr {$pc / $p}] [expr {$dc / $d}]]]

        bench::progress "LOGIN+SELECT"
        set signins [bench::size 5 2]
        lassign [pair signin $signins] p d r
        lappend rows [list timeRow "LOGIN + SELECT INBOX" "$size, $signins times" $p $d $r \
                          "Argon2id on both"]

        bench::progress "memory per connection"
        set held [bench::size 100 50]
        set ourPids [list [dict get $imapd pid]]
        set before [list [pssMiB $ourPids] [pssMiB [dovecot::processes $dovecot]]]
        ask hold postrix $held
        ask hold dovecot $held
        set after [list [pssMiB $ourPids] [pssMiB [dovecot::processes $dovecot]]]
        ask release postrix
        ask release dovecot
        set ours [expr {([lindex $after 0] - [lindex $before 0]) / $held}]
        set theirs [expr {([lindex $after 1] - [lindex $before 1]) / $held}]
        lappend rows [list row "memory per connection" "$held connections, INBOX selected" \
                          $ours $theirs [expr {$ours / max($theirs, 1e-9)}] <= 1.0 MiB \
                          "growth of the servers' PSS / connections"]
    } finally {
        catch {close $client}
        stopImapd $imapd
        dovecot::stop $dovecot
    }
    foreach row $rows {
        set kind [lindex $row 0]
        if {$kind eq "timeRow" || $kind eq "rateRow"} {
            # The rows compare with Dovecot: at least at par.
            bench::$kind {*}[lrange $row 1 4] 1.0 {*}[lrange $row 6 end] [lindex $row 5]
        } else {
            bench::row {*}[lrange $row 1 end]
        }
    }
}

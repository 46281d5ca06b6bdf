# Helpers of the postrix-imapd tests: the real server started on a free
# loopback port of its own, stopped by its process id, and clients driven
# through Python's imaplib (imap_driver.py, Debian's /usr/bin/python3).
#
#   set server [startImapd $po]                 ;# or: startImapd $po -config $file
#   set imap [imapDriver $server]
#   imap $imap open a                           ;# client "a"
#   imap $imap call a {M.login("alice", "alicepw")}
#   imap $imap raw a {t1 NOOP}                  ;# the lines answered, through t1's
#   stopImapd $server
#
# Waits are for a condition with a deadline, never for a fixed time.
source [file join [file dirname [file normalize [info script]]] helpers.tcl]

set ::imapd [file join $::env(POSTRIX_BUILD) postrix-imapd]
set ::imapDriverScript [file join [file dirname [file normalize [info script]]] imap_driver.py]
testConstraint imapd [expr {[file executable $::imapd] && [file executable /usr/bin/python3]}]

# Polls script (in the caller's frame) every 20 ms until it is true, for
# at most ms milliseconds; answers whether it became true.
proc waitFor {ms script} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {[clock milliseconds] < $deadline} {
        if {[uplevel 1 [list expr $script]]} {
            return 1
        }
        after 20
    }
    return [uplevel 1 [list expr $script]]
}

proc readFile {path} {
    set channel [open $path rb]
    set text [read $channel]
    close $channel
    return $text
}

# Starts postrix-imapd on the post office po with extra flags, listening on
# a free loopback port (and on the TLS ones args names); answers a dict:
# pid, port, tlsPort (with --listen-tls), log, dir.
proc startImapd {po args} {
    set dir [makeFolder]
    set log [file join $dir imapd.log]
    set listen {--listen 127.0.0.1:0}
    set pid [exec $::imapd --po $po {*}$listen {*}$args --workers 2 2> $log &]
    if {![waitFor 10000 {[regexp {listening on 127\.0\.0\.1:(\d+)\n} [readFile $log]]}]} {
        catch {exec kill -9 $pid}
        return -code error "postrix-imapd did not start: [readFile $log]"
    }
    set server [dict create pid $pid log $log dir $dir]
    foreach {- port tls} [regexp -all -inline {listening on 127\.0\.0\.1:(\d+)( \(TLS\))?\n} \
            [readFile $log]] {
        dict set server [expr {$tls eq "" ? "port" : "tlsPort"}] $port
    }
    return $server
}

# Whether process pid runs (a zombie does not).
proc running {pid} {
    if {[catch {exec ps -o stat= -p $pid} state]} {
        return 0
    }
    return [expr {![string match *Z* $state]}]
}

# Stops the server with signal (TERM by default) and waits for it to end;
# answers its log. A server that does not end within 15 s is killed.
proc stopImapd {server {signal TERM}} {
    set pid [dict get $server pid]
    catch {exec kill -$signal $pid}
    if {![waitFor 15000 {![running $pid]}]} {
        catch {exec kill -9 $pid}
    }
    set log [readFile [dict get $server log]]
    removeFolder [dict get $server dir]
    return $log
}

# The server's log so far.
proc imapdLog {server} {
    return [readFile [dict get $server log]]
}

# A driver of imaplib clients of server (see imap_driver.py); the port is
# the plain one, or with tlsPort the implicit TLS one.
proc imapDriver {server {which port}} {
    set channel [open [list | /usr/bin/python3 $::imapDriverScript [dict get $server $which] \
        2>@1] r+]
    fconfigure $channel -buffering line -encoding utf-8
    return $channel
}

# One request to the driver; answers its result, or raises its error.
proc imap {driver args} {
    puts $driver [join $args " "]
    if {[gets $driver line] < 0} {
        return -code error "the imaplib driver ended"
    }
    lassign $line status result
    if {$status ne "ok"} {
        return -code error $result
    }
    return $result
}

# imap, answering {error TEXT} instead of raising.
proc imapTry {driver args} {
    if {[catch {imap $driver {*}$args} result]} {
        return [list error $result]
    }
    return $result
}

proc closeDriver {driver} {
    catch {close $driver}
}

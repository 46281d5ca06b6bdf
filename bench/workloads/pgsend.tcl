# prx_MsgSend of small messages to a post office in PostgreSQL, each
# answered "ok." only once it is durable; against the floor's rate of
# one-row durable commits through libpq (an INSERT of the same message row,
# in a transaction of its own, by a prepared statement). Then the same from
# 8 processes at once ("hosts", each its own connection and its own users),
# against 8 floor processes each committing its share one row at a time.

namespace eval workload {}

# The mail of one run, n messages from the users of names to any of them:
# {session from to subject body ...}.
proc workload::mail {sessions names n} {
    set mail {}
    for {set i 0} {$i < $n} {incr i} {
        set from [gen::pick $names]
        lappend mail [dict get $sessions $from] $from [gen::pick $names] [gen::subject] [gen::body]
    }
    return $mail
}

# A rows file of the floor: the message rows the mail makes.
proc workload::rowsFile {path mail} {
    set f [open $path w]
    fconfigure $f -encoding utf-8
    foreach {session from to subject body} $mail {
        pg::addMessage $f 1 $from $subject 1 $body
    }
    close $f
    return $path
}

proc workload::run {} {
    pg::start
    set n [bench::size 10000 500]
    set po [pg::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 20]]
    bench::addUsers $admin $names 1
    prx_Close $admin

    # One process.
    set sessions [bench::sessions $po $names]
    set floor [pg::floor send]
    pg::ask $floor setup
    set mail [mail $sessions $names $n]
    pg::ask $floor "rows [rowsFile [file join $bench::work send.rows] $mail]"
    bench::progress "sending $n messages per run"
    lassign [bench::compare {
        foreach {session from to subject body} $mail {
            prx_MsgSend $session $to $subject $body
        }
    } {
        pg::ask $floor send
    }] p f r
    bench::rateRow "prx_MsgSend (PostgreSQL)" "[bench::count $n] messages" $p $f 0.5 \
        [format "%.0f vs %.0f per s" [expr {$n / $p}] [expr {$n / $f}]] $r
    foreach session [dict values $sessions] {
        prx_Close $session
    }

    # 8 hosts at once, each with its own users and its share of the mail.
    set hosts 8
    set share [expr {$n / $hosts}]
    set each [expr {max(1, [llength $names] / $hosts)}]
    set children {}
    set floors {}
    for {set h 0} {$h < $hosts} {incr h} {
        set own [lrange $names [expr {$h * $each}] [expr {$h * $each + $each - 1}]]
        set hostMail {}
        for {set i 0} {$i < $share} {incr i} {
            lappend hostMail [gen::pick $own] [gen::pick $names] [gen::subject] [gen::body]
        }
        set file [file join $bench::work host$h.mail]
        set f [open $file w]
        fconfigure $f -encoding utf-8
        puts -nonewline $f $hostMail
        close $f
        set child [open |[list [info nameofexecutable] [file join $::here pg_host.tcl] \
                              $po $bench::password $file 2>@stderr] r+]
        fconfigure $child -buffering line -encoding utf-8
        lappend children $child
        set rows {}
        foreach {from to subject body} $hostMail {
            lappend rows - $from $to $subject $body
        }
        set hostFloor [pg::floor send8]
        if {$h == 0} {
            pg::ask $hostFloor setup
        }
        pg::ask $hostFloor "rows [rowsFile [file join $bench::work host$h.rows] $rows]"
        lappend floors $hostFloor
    }
    foreach child $children {
        if {[gets $child line] < 0 || $line ne "ready"} {
            error "a sending host did not start: $line"
        }
    }
    bench::progress "sending $share messages from each of $hosts processes per run"
    lassign [bench::compare {
        foreach child $children {
            puts $child go
        }
        foreach child $children {
            if {[gets $child line] < 0 || ![string match "done *" $line]} {
                error "a sending host failed: $line"
            }
        }
    } {
        foreach hostFloor $floors {
            pg::send $hostFloor send
        }
        foreach hostFloor $floors {
            pg::answer $hostFloor
        }
    }] p f r
    set total [expr {$share * $hosts}]
    # Reported with its ratio (the floor's time over Postrix's): sends that
    # reach one mailbox at once commit one at a time, and the hosts share the
    # machine with the server (see docs/performance.md).
    bench::row "prx_MsgSend, 8 hosts at once (PostgreSQL)" "[bench::count $total] messages" \
        $p $f [expr {1.0 / max($r, 1e-9)}] "" "" s \
        [format "%.0f vs %.0f per s; rate ratio" [expr {$total / $p}] [expr {$total / $f}]]
    foreach child $children {
        puts $child quit
        close $child
    }
}

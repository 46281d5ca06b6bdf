# prx_MsgSend of small messages between users, each answered "ok." only once
# it is durable; against the floor's rate of one-row durable commits (an
# INSERT of the same message row in a transaction of its own).

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 10000 500]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 20]]
    bench::addUsers $admin $names 1
    set sessions [bench::sessions $po $names]
    set db [floor::open send]

    # The mail of one run, made before the clock starts.
    set mail {}
    for {set i 0} {$i < $n} {incr i} {
        set from [gen::pick $names]
        lappend mail [dict get $sessions $from] $from [gen::pick $names] [gen::subject] [gen::body]
    }
    bench::progress "sending $n messages per run"
    lassign [bench::compare {
        foreach {session from to subject body} $mail {
            prx_MsgSend $session $to $subject $body
        }
    } {
        foreach {session from to subject body} $mail {
            floor::addMessage $db 1 $from $subject 1 $body
        }
    }] p f r
    bench::rateRow "prx_MsgSend" "[bench::count $n] messages" $p $f 0.8 \
        [format "%.0f vs %.0f per s" [expr {$n / $p}] [expr {$n / $f}]] $r
}

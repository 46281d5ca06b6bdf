# prx_MsgText of messages with a 1 MiB text; against reading the same bytes
# from the floor database, one SELECT per message.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 100 10]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {sender reader} 1
    set sender [bench::signOn $po sender]
    set reader [bench::signOn $po reader]
    set db [floor::open text]

    set base [gen::bigText 1048576]
    bench::progress "sending $n messages of 1 MiB text"
    for {set i 0} {$i < $n} {incr i} {
        set text [string range "Message $i. $base" 0 1048575]
        set subject [gen::subject]
        prx_MsgSend $sender reader $subject $text
        floor::addMessage $db 1 sender $subject 1 $text
    }
    set ids [bench::messageIds $reader]
    set rows [$db eval {SELECT id FROM messages ORDER BY id}]
    set first [prx_MsgText $reader [lindex $ids 0]]
    if {[string length [lindex $first 1]] != 1048576} {
        error "prx_MsgText answered [string length [lindex $first 1]] bytes, not 1048576"
    }
    unset first

    lassign [bench::compare {
        foreach id $ids {
            prx_MsgText $reader $id
        }
    } {
        foreach id $rows {
            $db eval {SELECT body FROM messages WHERE id = $id}
        }
    } -warmup 1] p f r
    bench::timeRow "prx_MsgText 1 MiB" "[bench::count $n] messages" $p $f 2.0 "" $r
}

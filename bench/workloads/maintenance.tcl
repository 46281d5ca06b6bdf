# prx_MsgMarkRead, prx_MsgMove and prx_MsgDel one message at a time; against
# the floor's rate of one-row durable commits (the same UPDATE or DELETE of
# one message row in a transaction of its own). Each run works on messages
# of its own: it marks a slice of the inbox read, files it in a folder and
# deletes it, so no run meets a message an earlier run changed.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 10000 200]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames 10]
    bench::addUsers $admin [linsert $names 0 reader] 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set db [floor::open maint]

    set total [expr {$n * $bench::reps}]
    bench::progress "sending $total messages"
    bench::fillInbox $senders reader $total $db 1
    set ids [bench::messageIds $reader]
    set rows [$db eval {SELECT id FROM messages ORDER BY id}]
    # Every message starts unread on both sides, so that each mark is a
    # real change: SQLite commits an UPDATE that changes nothing without
    # writing a page.
    $db eval {UPDATE messages SET unread = 1}

    set times [dict create]
    for {set r 0} {$r < $bench::reps} {incr r} {
        set slice [lrange $ids [expr {$r * $n}] [expr {($r + 1) * $n - 1}]]
        set floorSlice [lrange $rows [expr {$r * $n}] [expr {($r + 1) * $n - 1}]]
        dict lappend times read [bench::seconds {
            foreach id $slice {prx_MsgMarkRead $reader $id}
        }]
        dict lappend times floorRead [bench::seconds {
            foreach id $floorSlice {$db eval {UPDATE messages SET unread = 0 WHERE id = $id}}
        }]
        dict lappend times move [bench::seconds {
            foreach id $slice {prx_MsgMove $reader $id archive}
        }]
        dict lappend times floorMove [bench::seconds {
            foreach id $floorSlice {$db eval {UPDATE messages SET folder = 1 WHERE id = $id}}
        }]
        dict lappend times del [bench::seconds {
            foreach id $slice {prx_MsgDel $reader $id}
        }]
        dict lappend times floorDel [bench::seconds {
            foreach id $floorSlice {$db eval {DELETE FROM messages WHERE id = $id}}
        }]
    }
    if {[prx_MsgScan $reader] ne "" || [prx_MsgScan $reader folder archive] ne ""} {
        error "messages are left after every one was deleted"
    }
    foreach {key floorKey command} {read floorRead prx_MsgMarkRead move floorMove prx_MsgMove
                                    del floorDel prx_MsgDel} {
        set p [bench::median [dict get $times $key]]
        set f [bench::median [dict get $times $floorKey]]
        bench::rateRow $command "[bench::count $n] messages" $p $f 0.5 \
            [format "%.0f vs %.0f per s" [expr {$n / $p}] [expr {$n / $f}]]
    }
}

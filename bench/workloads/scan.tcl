# prx_MsgScan of an inbox, in the form without a word and in the "inbox"
# form, at two sizes; against the floor's SELECT of id, date, sender,
# subject and read state in arrival order. The inbox is built once through
# prx_MsgSend (and prx_MsgMarkRead for the messages that are read) and grown
# from the small size to the big one; only the scans are timed.

namespace eval workload {}

proc workload::run {} {
    set small [bench::size 10000 500]
    set big [bench::size 100000 5000]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 10]]
    bench::addUsers $admin [linsert $names 0 reader] 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set db [floor::open scan]
    set attachments [gen::attachmentFiles [file join $bench::work files] 20]

    set have 0
    set results {}
    foreach size [list $small $big] {
        bench::progress "sending [expr {$size - $have}] messages"
        set reads [bench::fillInbox $senders reader [expr {$size - $have}] $db 1 $attachments]
        set ids [lrange [bench::messageIds $reader] $have end]
        bench::markRead $reader $ids $reads
        set have $size
        if {[llength [prx_MsgScan $reader]] != 4 * $size} {
            error "prx_MsgScan listed [llength [prx_MsgScan $reader]] elements, not [expr {4 * $size}]"
        }

        bench::progress "scanning $size messages"
        lassign [bench::compare {prx_MsgScan $reader} {floor::scan $db 1} -warmup 1] p f
        bench::timeRow "prx_MsgScan" "[bench::count $size] messages" $p $f 2.0
        dict set results plain $size $p
        lassign [bench::compare {prx_MsgScan $reader inbox} {floor::scan $db 1} -warmup 1] p f
        bench::timeRow "prx_MsgScan inbox" "[bench::count $size] messages" $p $f 2.0
        dict set results inbox $size $p
    }
    set label "[bench::count $big] vs [bench::count $small]"
    bench::scaleRow "prx_MsgScan scaling" $label \
        [dict get $results plain $big] [dict get $results plain $small] 11 "floor = small size"
    bench::scaleRow "prx_MsgScan inbox scaling" $label \
        [dict get $results inbox $big] [dict get $results inbox $small] 11 "floor = small size"
}

# prx_MsgScan of an inbox, in the form without a word and in the "inbox"
# form, at two sizes; against the floor's SELECT of id, date, sender,
# subject and read state in arrival order. Each size has a post office (and
# a floor database) of its own, its inbox built through prx_MsgSend (and
# prx_MsgMarkRead for the messages that are read); only the scans are timed.
#
# The scaling rows time the big inbox and the small one in turn, as the
# other rows time Postrix and its floor, so that a machine that slows down
# or speeds up between the two sizes does not move their ratio.

namespace eval workload {}

# Makes a post office whose user "reader" has n messages in the inbox, and
# a floor database with the same rows; answers {session floorDb}.
proc workload::inbox {name n attachments} {
    set po [bench::postoffice $name]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 10]]
    bench::addUsers $admin [linsert $names 0 reader] 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set db [floor::open $name]

    bench::progress "sending $n messages"
    set reads [bench::fillInbox $senders reader $n $db 1 $attachments]
    bench::markRead $reader [bench::messageIds $reader] $reads
    foreach session [dict values $senders] {
        prx_Close $session
    }
    prx_Close $admin
    if {[llength [prx_MsgScan $reader]] != 4 * $n} {
        error "prx_MsgScan listed [llength [prx_MsgScan $reader]] elements, not [expr {4 * $n}]"
    }
    list $reader $db
}

proc workload::run {} {
    set small [bench::size 10000 500]
    set big [bench::size 100000 5000]
    set attachments [gen::attachmentFiles [file join $bench::work files] 20]
    lassign [inbox small $small $attachments] smallReader smallDb
    lassign [inbox big $big $attachments] bigReader bigDb

    foreach size [list $small $big] reader [list $smallReader $bigReader] \
        db [list $smallDb $bigDb] {
        bench::progress "scanning $size messages"
        lassign [bench::compare {prx_MsgScan $reader} {floor::scan $db 1} -warmup 1] p f r
        bench::timeRow "prx_MsgScan" "[bench::count $size] messages" $p $f 2.0 "" $r
        lassign [bench::compare {prx_MsgScan $reader inbox} {floor::scan $db 1} -warmup 1] p f r
        bench::timeRow "prx_MsgScan inbox" "[bench::count $size] messages" $p $f 2.0 "" $r
    }

    bench::progress "scanning $big and $small messages in turn"
    set label "[bench::count $big] vs [bench::count $small]"
    set reps [bench::scalingReps]
    lassign [bench::compare {floor::scan $bigDb 1} {floor::scan $smallDb 1} -warmup 1 \
                 -reps $reps] - - fr
    set note [format "floor scales %.2f x" $fr]
    lassign [bench::compare {prx_MsgScan $bigReader} {prx_MsgScan $smallReader} -warmup 1 \
                 -reps $reps] b s r
    bench::scaleRow "prx_MsgScan scaling" $label $b $s 11 $note $r
    lassign [bench::compare {prx_MsgScan $bigReader inbox} {prx_MsgScan $smallReader inbox} \
                 -warmup 1 -reps $reps] b s r
    bench::scaleRow "prx_MsgScan inbox scaling" $label $b $s 11 $note $r
}

# prx_MsgScan of an inbox in a post office in PostgreSQL, in the form
# without a word and in the "inbox" form, at two sizes; against the floor's
# keyset-paged SELECT through libpq of id, date, sender, subject and read
# state in arrival order, 1,000 rows a query, on a table holding the same
# rows. Each size has a post office (a schema) and a floor table of its own,
# its inbox built through prx_MsgSend (and prx_MsgMarkRead for the messages
# that are read); only the scans are timed.

namespace eval workload {}

# Makes a post office whose user "reader" has n messages in the inbox, and
# a floor with the same rows; answers {session floor}.
proc workload::inbox {name n attachments} {
    set po [pg::postoffice $name]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 10]]
    bench::addUsers $admin [linsert $names 0 reader] 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set rowsFile [file join $bench::work $name.rows]
    set rows [open $rowsFile w]
    fconfigure $rows -encoding utf-8

    bench::progress "sending $n messages"
    set reads [bench::fillInbox $senders reader $n $rows 1 $attachments pg::addMessage]
    close $rows
    bench::markRead $reader [bench::messageIds $reader] $reads
    foreach session [dict values $senders] {
        prx_Close $session
    }
    prx_Close $admin
    if {[llength [prx_MsgScan $reader]] != 4 * $n} {
        error "prx_MsgScan listed [llength [prx_MsgScan $reader]] elements, not [expr {4 * $n}]"
    }
    set floor [pg::floor floor_$name]
    pg::ask $floor setup
    pg::ask $floor "load $rowsFile"
    pg::sql "VACUUM ANALYZE floor_$name.messages"
    list $reader $floor
}

proc workload::run {} {
    pg::start
    set small [bench::size 10000 500]
    set big [bench::size 100000 5000]
    set attachments [gen::attachmentFiles [file join $bench::work files] 20]
    lassign [inbox small $small $attachments] smallReader smallFloor
    lassign [inbox big $big $attachments] bigReader bigFloor
    # Both sides read tables the planner has statistics of.
    pg::sql "VACUUM ANALYZE small.mailbox" "VACUUM ANALYZE small.contents" \
        "VACUUM ANALYZE big.mailbox" "VACUUM ANALYZE big.contents"

    foreach size [list $small $big] reader [list $smallReader $bigReader] \
        floor [list $smallFloor $bigFloor] {
        bench::progress "scanning $size messages"
        lassign [bench::compare {prx_MsgScan $reader} {pg::ask $floor "scan 1 1000"} \
                     -warmup 1] p f r
        bench::timeRow "prx_MsgScan (PostgreSQL)" "[bench::count $size] messages" $p $f 2.0 "" $r
        lassign [bench::compare {prx_MsgScan $reader inbox} {pg::ask $floor "scan 1 1000"} \
                     -warmup 1] p f r
        bench::timeRow "prx_MsgScan inbox (PostgreSQL)" "[bench::count $size] messages" \
            $p $f 2.0 "" $r
    }
}

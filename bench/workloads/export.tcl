# postrix-po export of an inbox of 20,000 messages to one mbox file, against
# Dovecot (the reference peer, bench/dovecot.tcl) writing the same messages
# out with doveadm fetch into one file, which is then synced as the export's
# file is. Dovecot holds the messages as the export gave them (Maildir), its
# index built before the clock starts, so both read what they keep and write
# every byte of every message.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 20000 500]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set names [gen::userNames [bench::size 100 10]]
    bench::addUsers $admin [linsert $names 0 reader] 1
    set senders [bench::sessions $po $names]
    set reader [bench::signOn $po reader]
    set attachments [gen::attachmentFiles [file join $bench::work files] 20]
    set db [floor::open export]
    bench::progress "sending $n messages"
    set reads [bench::fillInbox $senders reader $n $db 1 $attachments]
    bench::markRead $reader [bench::messageIds $reader] $reads
    foreach session [dict values $senders] {
        prx_Close $session
    }
    prx_Close $reader
    prx_Close $admin

    # Dovecot gets the same messages, as the export writes them.
    set dv [file join $bench::work dovecot]
    file mkdir $dv
    exec [bench::tool] export $po reader --inbox --maildir [file join $dv home Maildir]
    set dovecot [dovecot::start $dv]
    try {
        set count [lindex [split [dovecot::doveadm $dovecot mailbox status -u bench messages INBOX] =] end]
        if {$count != $n} {
            error "Dovecot holds $count messages, not $n"
        }
        set out [file join $bench::work out.mbox]
        set fetched [file join $bench::work fetched.txt]
        lassign [bench::compare {
            file delete $out
            exec [bench::tool] export $po reader --inbox --mbox $out
        } {
            dovecot::doveadm $dovecot fetch -u bench text mailbox INBOX > $fetched
            exec sync $fetched
        } -warmup 1] p f r
    } finally {
        dovecot::stop $dovecot
    }
    bench::timeRow "postrix-po export" "[bench::count $n] messages" $p $f 1.0 \
        "against doveadm fetch of the same messages" $r
}

# prx_MsgSend with a large attachment to a post office in PostgreSQL, then
# prx_MsgFile saving it; against the floor writing the same file through
# libpq as 1 MiB bytea chunk rows in one durable transaction, and reading
# them back one SELECT each into a file that is then synced. Peak memory is
# measured from the process as it stood just before the send or the save:
# the attachment must stream.

namespace eval workload {}

proc workload::run {} {
    pg::start
    set mib [bench::size 256 16]
    set bytes [expr {$mib * 1048576}]
    set po [pg::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {sender reader} 1
    set sender [bench::signOn $po sender]
    set reader [bench::signOn $po reader]
    prx_Close $admin
    set floor [pg::floor blobs]
    pg::ask $floor setup

    set source [file join $bench::work archive.bin]
    bench::progress "writing a $mib MiB file"
    gen::writeFile $source $bytes archive
    set out [file join $bench::work saved]
    file mkdir $out
    set copy [file join $bench::work copy.bin]

    set sends {}
    set files {}
    set floorsIn {}
    set floorsOut {}
    set sendRatios {}
    set fileRatios {}
    set sendGrowth 0
    set fileGrowth 0
    for {set r 0} {$r < $bench::reps} {incr r} {
        # A new content each run, so no store can answer from an earlier one.
        set f [open $source r+b]
        puts -nonewline $f [binary format a32 "run $r"]
        close $f

        bench::resetPeak
        set before [bench::rssMiB]
        lappend sends [bench::seconds {
            prx_MsgSend $sender reader "Archive $r" "The archive, as promised." $source
        }]
        set sendGrowth [expr {max($sendGrowth, [bench::peakMiB] - $before)}]
        lappend floorsIn [bench::seconds {set blob [pg::ask $floor "blobin $source"]}]
        lappend sendRatios [expr {[lindex $sends end] / [lindex $floorsIn end]}]

        set id [lindex [bench::messageIds $reader] end]
        cd $out
        bench::resetPeak
        set before [bench::rssMiB]
        lappend files [bench::seconds {set saved [prx_MsgFile $reader $id]}]
        set fileGrowth [expr {max($fileGrowth, [bench::peakMiB] - $before)}]
        cd $bench::work
        if {[lindex $saved end] ne "ok." || [file size [file join $out archive.bin]] != $bytes} {
            error "prx_MsgFile did not save the attachment whole: $saved"
        }
        file delete [file join $out archive.bin]
        lappend floorsOut [bench::seconds {pg::ask $floor "blobout $blob $copy"}]
        lappend fileRatios [expr {[lindex $files end] / [lindex $floorsOut end]}]
        if {[file size $copy] != $bytes} {
            error "the floor read [file size $copy] bytes back, not $bytes"
        }
        file delete $copy
        # What the runs wrote goes again, on both sides.
        prx_MsgDel $reader $id
        prx_MsgDel $sender [lindex [bench::messageIds $sender log] end]
        pg::ask $floor "blobdrop $blob"
    }
    bench::timeRow "prx_MsgSend attachment (PostgreSQL)" "$mib MiB" [bench::median $sends] \
        [bench::median $floorsIn] 3.0 "floor: 1 MiB bytea chunks, one transaction" \
        [bench::median $sendRatios]
    bench::row "prx_MsgSend attachment memory (PostgreSQL)" "$mib MiB" $sendGrowth - \
        $sendGrowth <= 64 MiB "peak above the process before the send"
    bench::timeRow "prx_MsgFile attachment (PostgreSQL)" "$mib MiB" [bench::median $files] \
        [bench::median $floorsOut] 3.0 "floor: a SELECT a chunk, then fsync" \
        [bench::median $fileRatios]
    bench::row "prx_MsgFile attachment memory (PostgreSQL)" "$mib MiB" $fileGrowth - \
        $fileGrowth <= 64 MiB "peak above the process before the save"
}

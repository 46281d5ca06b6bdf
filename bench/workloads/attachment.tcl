# prx_MsgSend with a large attachment, then prx_MsgFile saving it, each
# against cp followed by sync of the same file. Peak memory is measured from
# the process as it stood just before the send: the attachment must stream.

namespace eval workload {}

proc workload::run {} {
    set mib [bench::size 256 16]
    set bytes [expr {$mib * 1048576}]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {sender reader} 1
    set sender [bench::signOn $po sender]
    set reader [bench::signOn $po reader]
    prx_Close $admin

    set source [file join $bench::work archive.bin]
    bench::progress "writing a $mib MiB file"
    gen::writeFile $source $bytes archive
    set out [file join $bench::work saved]
    file mkdir $out

    set sends {}
    set files {}
    set floors {}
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

        lappend floors [bench::seconds {floor::cpSync $source [file join $bench::work copy.bin]}]
        file delete [file join $bench::work copy.bin]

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
    }
    set f [bench::median $floors]
    bench::timeRow "prx_MsgSend attachment" "$mib MiB" [bench::median $sends] $f 2.0
    bench::row "prx_MsgSend attachment memory" "$mib MiB" $sendGrowth - $sendGrowth <= 64 MiB \
        "peak above the process before the send"
    bench::timeRow "prx_MsgFile attachment" "$mib MiB" [bench::median $files] $f 2.0
    bench::row "prx_MsgFile attachment memory" "$mib MiB" $fileGrowth - $fileGrowth <= 64 MiB \
        "peak above the process before the save"
}

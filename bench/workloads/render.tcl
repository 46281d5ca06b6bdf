# Rendering a message with a large attachment into its standard form (the
# header block, the MIME structure, the attachment in base64 by the
# project's own encoder), against base64 of the same file, both written to
# a file of the workload's folder. Memory is what the renderer took above
# what its process held before it began: the attachment must stream.

namespace eval workload {}

proc workload::run {} {
    set mib [bench::size 256 16]
    set source [file join $bench::work archive.bin]
    bench::progress "writing a $mib MiB file"
    gen::writeFile $source [expr {$mib * 1048576}] archive
    set rendered [file join $bench::work archive.eml]
    set encoded [file join $bench::work archive.b64]
    set program [file join $bench::build postrix-bench-render]

    set growth 0
    lassign [bench::compare {
        set extra [lindex [exec $program $source $rendered] end]
        set growth [expr {max($growth, $extra / 1024.0)}]
    } {
        exec base64 $source > $encoded
    }] p f r
    if {[file size $rendered] < [file size $encoded]} {
        error "the rendered message is smaller than the attachment's base64"
    }
    bench::timeRow "render attachment" "$mib MiB" $p $f 3.0 "against base64 of the file" $r
    bench::row "render attachment memory" "$mib MiB" [format %.1f $growth] - \
        [format %.1f $growth] <= 64 MiB "peak above the renderer before it began"
}

# prx_DirList of the post office directory, full form (four fields of every
# entry) and "N" form (names of the local users), at two sizes; against the
# floor's SELECT of the same fields in name order. The directory is filled
# through prx_DirAddUsr: mostly local users, some addresses of other kinds,
# some with a comment.

namespace eval workload {}

# Adds n generated entries to the directory and to the floor.
proc workload::addEntries {admin db names} {
    foreach name $names {
        set comment [expr {[gen::chance 0.3] ? "[gen::pick $gen::words] desk" : ""}]
        if {[gen::chance 0.85]} {
            prx_DirAddUsr $admin $name -L $comment
            floor::addEntry $db $name 45 "" $comment
        } else {
            set letter [gen::pick {a R r}]
            set address "$name@example.org"
            prx_DirAddUsr $admin $name -$letter$address $comment
            floor::addEntry $db $name [dict get {a 258 R 259 r 260} $letter] $address $comment
        }
    }
}

proc workload::run {} {
    set small [bench::size 1000 200]
    set big [bench::size 10000 2000]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set db [floor::open dir]
    floor::addEntry $db postmaster 45

    set names [gen::userNames $big]
    set have 1
    set results {}
    foreach size [list $small $big] {
        bench::progress "adding [expr {$size - $have}] directory entries"
        addEntries $admin $db [lrange $names [expr {$have - 1}] [expr {$size - 2}]]
        set have $size
        set listed [llength [prx_DirList $admin]]
        if {$listed != 4 * $size} {
            error "prx_DirList listed $listed elements, not [expr {4 * $size}]"
        }

        bench::progress "listing $size entries"
        lassign [bench::compare {prx_DirList $admin} {
            $db eval {SELECT name, address, comment, type FROM entries ORDER BY name}
        } -warmup 1] p f
        bench::timeRow "prx_DirList" "[bench::count $size] entries" $p $f 4.0
        dict set results full $size $p
        lassign [bench::compare {prx_DirList $admin N} {
            $db eval {SELECT name FROM entries WHERE type = 45 ORDER BY name}
        } -warmup 1] p f
        bench::timeRow "prx_DirList N" "[bench::count $size] entries" $p $f 4.0
        dict set results names $size $p
    }
    set label "[bench::count $big] vs [bench::count $small]"
    bench::scaleRow "prx_DirList scaling" $label \
        [dict get $results full $big] [dict get $results full $small] 11 "floor = small size"
    bench::scaleRow "prx_DirList N scaling" $label \
        [dict get $results names $big] [dict get $results names $small] 11 "floor = small size"
}

# prx_DirList of the post office directory, full form (four fields of every
# entry) and "N" form (names of the local users), at two sizes; against the
# floor's SELECT of the same fields in name order. Each size has a post
# office of its own, its directory filled through prx_DirAddUsr: mostly
# local users, some addresses of other kinds, some with a comment.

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

# Makes a post office whose directory holds n entries, the administrator
# included, and a floor database with the same rows; answers {session floorDb}.
proc workload::directory {name n} {
    set po [bench::postoffice $name]
    set admin [bench::signOn $po postmaster]
    set db [floor::open $name]
    floor::addEntry $db postmaster 45
    bench::progress "adding [expr {$n - 1}] directory entries"
    addEntries $admin $db [lrange [gen::userNames $n] 0 [expr {$n - 2}]]
    set listed [llength [prx_DirList $admin]]
    if {$listed != 4 * $n} {
        error "prx_DirList listed $listed elements, not [expr {4 * $n}]"
    }
    list $admin $db
}

proc workload::run {} {
    set small [bench::size 1000 200]
    set big [bench::size 10000 2000]
    lassign [directory small $small] smallAdmin smallDb
    lassign [directory big $big] bigAdmin bigDb
    set full {SELECT name, address, comment, type FROM entries ORDER BY name}
    set names {SELECT name FROM entries WHERE type = 45 ORDER BY name}

    foreach size [list $small $big] admin [list $smallAdmin $bigAdmin] \
        db [list $smallDb $bigDb] {
        bench::progress "listing $size entries"
        lassign [bench::compare {prx_DirList $admin} {$db eval $full} -warmup 1] p f
        bench::timeRow "prx_DirList" "[bench::count $size] entries" $p $f 4.0
        lassign [bench::compare {prx_DirList $admin N} {$db eval $names} -warmup 1] p f
        bench::timeRow "prx_DirList N" "[bench::count $size] entries" $p $f 4.0
    }

    # The two sizes in turn, so that the machine's pace between them does
    # not move their ratio.
    bench::progress "listing $big and $small entries in turn"
    set label "[bench::count $big] vs [bench::count $small]"
    lassign [bench::compare {$bigDb eval $full} {$smallDb eval $full} -warmup 1] fb fs
    lassign [bench::compare {prx_DirList $bigAdmin} {prx_DirList $smallAdmin} -warmup 1] b s
    bench::scaleRow "prx_DirList scaling" $label $b $s 11 \
        [format "floor scales %.2f x" [expr {$fb / max($fs, 1e-9)}]]
    lassign [bench::compare {$bigDb eval $names} {$smallDb eval $names} -warmup 1] fb fs
    lassign [bench::compare {prx_DirList $bigAdmin N} {prx_DirList $smallAdmin N} -warmup 1] b s
    bench::scaleRow "prx_DirList N scaling" $label $b $s 11 \
        [format "floor scales %.2f x" [expr {$fb / max($fs, 1e-9)}]]
}

# prx_DirList of the post office directory, full form (four fields of every
# entry) and "N" form (names of the local users), at two sizes; against the
# floor's SELECT of the same fields in name order. Each size has a post
# office of its own, its directory filled through prx_DirAddUsr: mostly
# local users, some addresses of other kinds, some with a comment. The
# scaling rows time the big directory and the small one in turn, as the
# other rows time Postrix and its floor.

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
        lassign [bench::compare {prx_DirList $admin} {$db eval $full} -warmup 1] p f r
        bench::timeRow "prx_DirList" "[bench::count $size] entries" $p $f 4.0 "" $r
        lassign [bench::compare {prx_DirList $admin N} {$db eval $names} -warmup 1] p f r
        bench::timeRow "prx_DirList N" "[bench::count $size] entries" $p $f 4.0 "" $r
    }

    bench::progress "listing $big and $small entries in turn"
    set label "[bench::count $big] vs [bench::count $small]"
    set reps [bench::scalingReps]
    foreach {workload form sql} [list "prx_DirList scaling" {} $full "prx_DirList N scaling" N $names] {
        lassign [bench::compare {$bigDb eval $sql} {$smallDb eval $sql} -warmup 1 -reps $reps] - - fr
        lassign [bench::compare {prx_DirList $bigAdmin {*}$form} {prx_DirList $smallAdmin {*}$form} \
                     -warmup 1 -reps $reps] b s r
        bench::scaleRow $workload $label $b $s 11 [format "floor scales %.2f x" $fr] $r
    }
}

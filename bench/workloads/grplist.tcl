# prx_GrpListUsr of a mailing list of many members; against the floor's
# SELECT of the members' names in name order, joined from the membership
# table to the entries.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 5000 500]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set db [floor::open grp]

    set names [gen::userNames $n]
    bench::progress "adding $n users and members"
    bench::addUsers $admin $names
    prx_GrpAdd $admin all-staff
    set list 1
    foreach name $names {
        prx_GrpAddUsr $admin all-staff $name
        floor::addEntry $db $name 45
        set entry [$db last_insert_rowid]
        $db eval {INSERT INTO members (list_id, entry_id) VALUES ($list, $entry)}
    }
    if {[llength [prx_GrpListUsr $admin all-staff]] != $n} {
        error "prx_GrpListUsr listed [llength [prx_GrpListUsr $admin all-staff]] members, not $n"
    }

    lassign [bench::compare {prx_GrpListUsr $admin all-staff} {
        $db eval {SELECT e.name FROM members m JOIN entries e ON e.id = m.entry_id
                  WHERE m.list_id = $list ORDER BY e.name}
    } -warmup 1] p f r
    bench::timeRow "prx_GrpListUsr" "[bench::count $n] members" $p $f 4.0 "" $r
}

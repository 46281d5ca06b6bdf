# Mail to a mailing list: one message with a 1 MiB attachment to a list of
# many members. The post office, measured after a WAL checkpoint, must grow
# by little more than one copy of the attachment; the time is held against
# the floor's one transaction inserting one row per member and the 1 MiB
# blob.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 1000 100]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    set db [floor::open list]

    set names [gen::userNames $n]
    bench::progress "adding $n users and members"
    bench::addUsers $admin $names
    prx_GrpAdd $admin everyone
    foreach name $names {
        prx_GrpAddUsr $admin everyone $name
    }
    set source [file join $bench::work minutes.pdf]
    set bytes 1048576

    set sends {}
    set floors {}
    set growth 0
    for {set r 0} {$r < $bench::reps} {incr r} {
        gen::writeFile $source $bytes "minutes $r"
        set subject [gen::subject]
        set body [gen::body]
        bench::checkpoint $po
        set before [bench::folderMiB $po]
        lappend sends [bench::seconds {prx_MsgSend $admin everyone $subject $body $source}]
        bench::checkpoint $po
        set growth [expr {max($growth, [bench::folderMiB $po] - $before)}]

        set f [open $source rb]
        set blob [read $f]
        close $f
        lappend floors [bench::seconds {
            $db transaction {
                $db eval {INSERT INTO blobs (data) VALUES (@blob)}
                for {set i 1} {$i <= $n} {incr i} {
                    floor::addMessage $db $i postmaster $subject 1
                }
            }
        }]
    }
    bench::timeRow "mail to a list" "1 MiB to [bench::count $n]" \
        [bench::median $sends] [bench::median $floors] 3.0
    bench::row "mail to a list: growth" "1 MiB to [bench::count $n]" $growth - $growth <= 2 MiB \
        "post office after a WAL checkpoint"
}

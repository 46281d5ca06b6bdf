# prx_Open and prx_Close, reported only: signing on is dominated by the
# password hash (Argon2id, interactive settings) by design.

namespace eval workload {}

proc workload::run {} {
    set n [bench::size 100 10]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {alice} 1
    prx_Close $admin
    set runs {}
    for {set r 0} {$r < $bench::reps} {incr r} {
        lappend runs [bench::seconds {
            for {set i 0} {$i < $n} {incr i} {
                prx_Close [bench::signOn $po alice]
            }
        }]
    }
    set p [bench::median $runs]
    bench::row "prx_Open + prx_Close" "[bench::count $n] sign-ons" $p - - "" "" s \
        [format "%.1f ms per sign-on" [expr {$p / $n * 1000}]]
}

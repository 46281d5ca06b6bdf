# One workload in a process of its own, so that its peak memory is its own.
#
#   tclsh worker.tcl WORKLOAD QUICK REPS WORKDIR BUILDDIR
#
# Prints one "ROW dict" line per row of the result table on stdout and its
# progress on stderr; exits 1 with "ERROR text" when the workload fails.

set here [file dirname [file normalize [info script]]]
lassign $argv name quick reps work build
source [file join $here lib.tcl]
source [file join $here generator.tcl]
source [file join $here floors.tcl]
source [file join $here dovecot.tcl]
source [file join $here postgres.tcl]
source [file join $here workloads $name.tcl]

set bench::quick $quick
set bench::reps $reps
set bench::work $work
set bench::build $build

if {[catch {
    package require Postrix
    file mkdir $work
    cd $work
    gen::reset
    workload::run
} message options]} {
    pg::stop
    puts "ERROR [string map {\n { }} $message]"
    puts stderr [dict get $options -errorinfo]
    exit 1
}
pg::stop
exit 0

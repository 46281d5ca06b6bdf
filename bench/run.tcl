# The benchmark suite's driver: runs every workload, each in its own tclsh
# process, on data generated into a temporary folder that is removed
# afterwards, and prints one table of Postrix against its floors.
#
#   tclsh bench/run.tcl ?-quick? ?-reps N? ?-build DIR? ?-keep? ?WORKLOAD ...?
#
# -quick runs the small sizes (a smoke run of under a minute); -reps sets
# the timed runs per measurement (at least 5; the median is kept); -keep
# leaves the temporary folder for a look afterwards; naming workloads runs
# only those. Exits 1 when a workload fails to run, and, in a full run, when
# a bar is missed.

set here [file dirname [file normalize [info script]]]
source [file join $here table.tcl]

set workloads {scan send attachment pgscan pgsend pgattachment text dirlist grplist maillist maintenance signon render export import lmtp idle imap}

proc usage {} {
    puts stderr "usage: tclsh bench/run.tcl ?-quick? ?-reps N? ?-build DIR? ?-keep? ?WORKLOAD ...?"
    puts stderr "workloads: $::workloads"
    exit 2
}

set quick 0
set reps 5
set build [file join [file dirname $here] build]
set keep 0
set only {}
for {set i 0} {$i < [llength $argv]} {incr i} {
    set arg [lindex $argv $i]
    switch -- $arg {
        -quick { set quick 1 }
        -keep { set keep 1 }
        -reps { set reps [lindex $argv [incr i]] }
        -build { set build [file normalize [lindex $argv [incr i]]] }
        default {
            if {$arg ni $workloads} usage
            lappend only $arg
        }
    }
}
if {![string is integer -strict $reps] || $reps < 5} {
    puts stderr "-reps must be 5 or more: the table shows medians of at least 5 runs"
    exit 2
}
if {$only ne {}} {
    set workloads $only
}
foreach needed {libpostrix.so pkgIndex.tcl postrix-po} {
    if {![file exists [file join $build $needed]]} {
        puts stderr "$build/$needed is missing: build first (make bench does)"
        exit 2
    }
}

# machine --
#   What the numbers were taken on: cores, CPU model, the disk under the
#   temporary folder.
proc machine {tmp} {
    set cpu unknown
    catch {
        set f [open /proc/cpuinfo]
        regexp -line {^model name\s*:\s*(.*)$} [read $f] -> cpu
        close $f
    }
    set disk unknown
    catch {
        set df [lindex [split [exec df -PT $tmp] \n] end]
        lassign $df device type
        set disk "$device ($type)"
    }
    set cores unknown
    catch {set cores [exec nproc]}
    return "$cores cores, $cpu, temporary folder on $disk"
}

set base [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}]
set tmp [file join $base postrix-bench-[pid]-[clock seconds]]
file mkdir $tmp
set env(TCLLIBPATH) [list $build]

puts "Postrix benchmarks ([expr {$quick ? "QUICK sizes" : "full sizes"}], medians of $reps runs)"
puts "Machine: [machine $tmp]"
puts ""

set rows {}
set failed {}
set started [clock milliseconds]
foreach name $workloads {
    puts stderr "== $name"
    set cmd [list [info nameofexecutable] [file join $here worker.tcl] $name $quick $reps \
                 [file join $tmp $name] $build]
    set chan [open |[list {*}$cmd 2>@stderr] r]
    set error ""
    while {[gets $chan line] >= 0} {
        if {[string match "ROW *" $line]} {
            set row [string range $line 4 end]
            lappend rows $row
            puts stderr "  [dict get $row workload] [dict get $row size]: [dict get $row holds]"
        } elseif {[string match "ERROR *" $line]} {
            set error [string range $line 6 end]
        } else {
            puts stderr $line
        }
    }
    if {[catch {close $chan} message] && $error eq ""} {
        set error $message
    }
    if {$error ne ""} {
        lappend failed $name
        lappend rows [dict create workload $name size - postrix - floor - ratio - op "" limit "" \
                          unit s holds FAILED peak 0 note [string range $error 0 80]]
    }
    if {!$keep} {
        file delete -force [file join $tmp $name]
    }
}
if {$keep} {
    puts stderr "data kept in $tmp"
} else {
    file delete -force $tmp
}

puts [table::render $rows]
puts ""
set missed 0
foreach row $rows {
    if {[dict get $row holds] eq "NO"} {
        incr missed
    }
}
puts [format "%d rows, %d bars missed, %d workloads failed, %.0f s" \
          [llength $rows] $missed [llength $failed] \
          [expr {([clock milliseconds] - $started) / 1000.0}]]
if {$failed ne {}} {
    exit 1
}
if {$missed && !$quick} {
    exit 1
}
exit 0

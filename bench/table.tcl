# The result table: one Markdown table, so the output of a run can go into
# docs/performance.md as it stands.

namespace eval table {}

proc table::quantity {value unit} {
    if {$value eq "" || $value eq "-"} {
        return "-"
    }
    if {$unit eq "MiB"} {
        return [format "%.1f MiB" $value]
    }
    if {$unit eq "KiB"} {
        return [format "%.0f KiB" $value]
    }
    if {$value >= 10} {
        return [format "%.1f s" $value]
    }
    if {$value >= 1} {
        return [format "%.2f s" $value]
    }
    if {$value >= 0.01} {
        return [format "%.0f ms" [expr {$value * 1000}]]
    }
    format "%.2f ms" [expr {$value * 1000}]
}

proc table::bar {row} {
    dict with row {
        if {$op eq ""} {
            return "reported only"
        }
        set text "$op $limit"
        if {$unit in {MiB KiB} && $floor eq "-"} {
            append text " $unit"
        } elseif {$op eq ">="} {
            append text " x rate"
        } else {
            append text " x"
        }
        return $text
    }
}

proc table::ratio {row} {
    dict with row {
        if {$ratio eq "" || $ratio eq "-"} {
            return "-"
        }
        if {$unit eq "MiB" && $floor eq "-"} {
            return [format "%.1f MiB" $ratio]
        }
        if {$unit eq "KiB" && $floor eq "-"} {
            return [format "%.0f KiB" $ratio]
        }
        format "%.2f" $ratio
    }
}

# table::render rows --
#   The table as text: a header, a rule and one line per row, the columns
#   padded to their widths.
proc table::render {rows} {
    set lines [list {workload size Postrix floor ratio bar holds {peak memory} note}]
    foreach row $rows {
        set unit [dict get $row unit]
        lappend lines [list [dict get $row workload] [dict get $row size] \
                           [quantity [dict get $row postrix] $unit] \
                           [quantity [dict get $row floor] $unit] \
                           [ratio $row] [bar $row] [dict get $row holds] \
                           [format "%.0f MiB" [dict get $row peak]] [dict get $row note]]
    }
    set widths {}
    foreach cell [lindex $lines 0] {
        lappend widths 0
    }
    foreach line $lines {
        set i 0
        foreach cell $line {
            lset widths $i [expr {max([lindex $widths $i], [string length $cell])}]
            incr i
        }
    }
    set out {}
    set rule "|"
    foreach w $widths {
        append rule " [string repeat - $w] |"
    }
    set first 1
    foreach line $lines {
        set text "|"
        foreach cell $line w $widths {
            append text " [format %-${w}s $cell] |"
        }
        lappend out $text
        if {$first} {
            lappend out $rule
            set first 0
        }
    }
    join $out \n
}

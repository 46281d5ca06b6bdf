# One process of the concurrency suite.
#
#   concurrency_child.tcl writer PO I COUNT SEED WRITERS
#       signs on as wI and sends COUNT messages, each to another writer or
#       to a list, some with attachments; every 25 sends it scans its inbox.
#       Prints "sent K TO" per message, then "stats MAXMS", the slowest send
#       in milliseconds.
#   concurrency_child.tcl reader PO STOPFILE
#       signs on as reader and, until STOPFILE exists, scans its inbox and
#       reads, lists and marks read some of its messages; every message a
#       scan lists must be in every later scan. Prints "stats SCANS READS".
#
#   concurrency_child.tcl crasher PO FIRST
#       signs on as crasher and sends message FIRST, FIRST+1, ... to sink,
#       every third with an attachment, until it is killed. Prints "ready",
#       then "begin K" before and "sent K" after each send.
#
# Any failing command prints "error TEXT" and ends the process with status 1.
# A child's own files go beside the post office, or under POSTRIX_WORK where
# one is set (a post office in PostgreSQL has no folder).
package require Postrix
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] .. tcl backend.tcl]
source [file join [file dirname [info script]] concurrency_lists.tcl]

proc childFolder {po name} {
    if {[info exists ::env(POSTRIX_WORK)] && $::env(POSTRIX_WORK) ne ""} {
        return [file join $::env(POSTRIX_WORK) $name]
    }
    return [file join [workFolder $po] $name]
}

proc writer {po i count seed writers} {
    expr {srand($seed)}
    set session [guarded {prx_Open $po w$i pw}]
    set work [childFolder $po work-w$i]
    file mkdir $work
    set lists [dict keys [concurrencyLists $writers]]
    set slowest 0
    for {set k 1} {$k <= $count} {incr k} {
        if {rand() < 0.6} {
            set j [expr {1 + int(rand() * ($writers - 1))}]
            set to w[expr {$j >= $i ? $j + 1 : $j}]
        } else {
            set to [lindex $lists [expr {int(rand() * [llength $lists])}]]
        }
        set arguments [list $session $to "C$i-$k from w$i" "Message $k of writer $i."]
        if {$k % 10 == 0} {
            # Every tenth carries an attachment; every fiftieth a large one.
            set size [expr {$k % 50 == 0 ? 100000 : 2000}]
            set path [file join $work a$k.bin]
            set channel [open $path wb]
            puts -nonewline $channel [string repeat "$i/$k " [expr {$size / 8}]]
            close $channel
            lappend arguments $path
        }
        set started [clock milliseconds]
        guarded {prx_MsgSend {*}$arguments}
        set took [expr {[clock milliseconds] - $started}]
        if {$took > $slowest} {
            set slowest $took
        }
        say "sent $k $to"
        if {$k % 25 == 0} {
            guarded {prx_MsgScan $session}
        }
    }
    file delete -force $work
    guarded {prx_Close $session}
    say "stats $slowest"
}

proc reader {po stopFile} {
    set session [guarded {prx_Open $po reader pw}]
    set scans 0
    set reads 0
    set seen {}
    while {![file exists $stopFile]} {
        set rows [guarded {prx_MsgScan $session inbox}]
        incr scans
        # The reader removes nothing: every message once listed stays listed.
        set listed {}
        foreach {id date sender subject state} $rows {
            dict set listed $id 1
        }
        foreach id $seen {
            if {![dict exists $listed $id]} {
                say "error message $id, listed before, is missing from scan $scans"
                exit 1
            }
        }
        set seen [dict keys $listed]
        guarded {prx_MsgUnread $session}
        set count [expr {[llength $rows] / 5}]
        for {set n 0} {$n < 3 && $count > 0} {incr n} {
            set id [lindex $rows [expr {int(rand() * $count) * 5}]]
            guarded {prx_MsgItems $session $id}
            guarded {prx_MsgText $session $id}
            guarded {prx_MsgMarkRead $session $id}
            incr reads
        }
        after 5
    }
    guarded {prx_Close $session}
    say "stats $scans $reads"
}

proc crasher {po first} {
    set session [guarded {prx_Open $po crasher pw}]
    set work [childFolder $po work-crasher]
    file mkdir $work
    set path [file join $work big.bin]
    set channel [open $path wb]
    puts -nonewline $channel [string repeat "crasher " 12500]
    close $channel
    say ready
    for {set k $first} {1} {incr k} {
        set arguments [list $session sink "X$k" "Message $k of the crasher."]
        if {$k % 3 == 0} {
            lappend arguments $path
        }
        say "begin $k"
        guarded {prx_MsgSend {*}$arguments}
        say "sent $k"
    }
}

[lindex $argv 0] {*}[lrange $argv 1 end]

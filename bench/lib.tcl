# Helpers every workload process shares: timing, memory, rows of the result
# table, and making post offices and sessions through postrix-po and the
# commands.

namespace eval bench {
    variable quick 0        ;# 1 for the small sizes of make bench QUICK=1
    variable reps 5         ;# timed runs per measurement; the median is kept
    variable build ""       ;# the build folder (libpostrix.so, postrix-po)
    variable work ""        ;# this workload's own temporary folder
    variable password "bench-secret-1"
}

# bench::size full quick --
#   The full size, or the quick one under make bench QUICK=1.
proc bench::size {full small} {
    variable quick
    expr {$quick ? $small : $full}
}

# --- Timing --------------------------------------------------------------

proc bench::median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n % 2} {
        return [lindex $sorted [expr {$n / 2}]]
    }
    expr {([lindex $sorted [expr {$n / 2 - 1}]] + [lindex $sorted [expr {$n / 2}]]) / 2.0}
}

# bench::seconds script --
#   Runs script once in the caller's frame and answers its wall time in
#   seconds.
proc bench::seconds {script} {
    set start [clock microseconds]
    uplevel 1 $script
    expr {([clock microseconds] - $start) / 1e6}
}

# bench::compare postrixScript floorScript ?-warmup 0|1? ?-reps n? --
#   Runs the two scripts in turn, reps times each, alternating so that both
#   see the same state of a shared, noisy machine, and answers the two
#   median times in seconds and the median of the ratios of each pair of
#   runs (postrix / floor). A machine whose pace drifts moves both runs of
#   a pair alike, so that median holds steadier than the ratio of the two
#   medians; the rows take it as their ratio. A warm-up run of each, not
#   counted, puts both on a warm page cache where the workload only reads.
proc bench::compare {postrixScript floorScript args} {
    variable reps
    set opts [dict merge [dict create -warmup 0 -reps $reps] $args]
    if {[dict get $opts -warmup]} {
        uplevel 1 $postrixScript
        uplevel 1 $floorScript
    }
    set p {}
    set f {}
    set ratios {}
    for {set i 0} {$i < [dict get $opts -reps]} {incr i} {
        lappend p [uplevel 1 [list bench::seconds $postrixScript]]
        lappend f [uplevel 1 [list bench::seconds $floorScript]]
        lappend ratios [expr {[lindex $p end] / max([lindex $f end], 1e-9)}]
    }
    list [median $p] [median $f] [median $ratios]
}

# --- Memory --------------------------------------------------------------

# bench::status field --
#   A field of /proc/self/status in KiB (VmHWM, VmRSS).
proc bench::status {field} {
    set f [open /proc/self/status]
    set text [read $f]
    close $f
    if {![regexp -line "^${field}:\\s+(\\d+)" $text -> kib]} {
        return 0
    }
    return $kib
}

proc bench::peakMiB {} {
    expr {[status VmHWM] / 1024.0}
}

proc bench::rssMiB {} {
    expr {[status VmRSS] / 1024.0}
}

# bench::resetPeak --
#   Sets the high-water mark VmHWM back to the present resident size, so a
#   later peakMiB sees only what came after. Linux only.
proc bench::resetPeak {} {
    set f [open /proc/self/clear_refs w]
    puts -nonewline $f 5
    close $f
}

# --- Result rows ---------------------------------------------------------

# bench::row workload size postrix floor ratio op limit ?unit? ?note? --
#   Prints one row of the result table for the driver to collect. postrix
#   and floor are seconds (unit "s") or MiB (unit "MiB"); ratio is compared
#   with limit by op ("<=" or ">="), or op is "" for a row that is only
#   reported. The peak memory column is the process's VmHWM now.
proc bench::row {workload size postrix floor ratio op limit {unit s} {note ""}} {
    if {$op eq ""} {
        set holds "-"
    } elseif {$op eq "<="} {
        set holds [expr {$ratio <= $limit ? "yes" : "NO"}]
    } else {
        set holds [expr {$ratio >= $limit ? "yes" : "NO"}]
    }
    set row [dict create workload $workload size $size postrix $postrix floor $floor \
                 ratio $ratio op $op limit $limit unit $unit holds $holds \
                 peak [peakMiB] note $note]
    puts "ROW $row"
    flush stdout
}

# bench::scalingReps --
#   The runs of each size a scaling row takes: at least 21, since its bar
#   leaves a tenth for noise and both sizes are quick to time.
proc bench::scalingReps {} {
    variable reps
    expr {max($reps, 21)}
}

# bench::timeRow workload size postrixSeconds floorSeconds limit ?note? ?ratio? --
#   A row whose bar is "Postrix time <= limit x the floor's time". ratio is
#   the paired ratio bench::compare answers; without it, p / f.
proc bench::timeRow {workload size p f limit {note ""} {ratio ""}} {
    if {$ratio eq ""} {
        set ratio [expr {$p / max($f, 1e-9)}]
    }
    row $workload $size $p $f $ratio <= $limit s $note
}

# bench::rateRow workload size postrixSeconds floorSeconds limit ?note? ?ratio? --
#   A row whose bar is "Postrix rate >= limit x the floor's rate", both
#   taken over the same number of operations. ratio is the paired time
#   ratio bench::compare answers (postrix / floor); without it, p / f.
proc bench::rateRow {workload size p f limit {note ""} {ratio ""}} {
    if {$ratio eq ""} {
        set ratio [expr {$p / max($f, 1e-9)}]
    }
    row $workload $size $p $f [expr {1.0 / max($ratio, 1e-9)}] >= $limit s $note
}

# bench::scaleRow workload size bigSeconds smallSeconds limit ?note? ?ratio? --
#   A row whose bar is "the big size costs <= limit x the small size".
#   ratio is the paired ratio bench::compare answers; without it, big / small.
proc bench::scaleRow {workload size big small limit {note ""} {ratio ""}} {
    if {$ratio eq ""} {
        set ratio [expr {$big / max($small, 1e-9)}]
    }
    row $workload $size $big $small $ratio <= $limit s $note
}

# bench::progress text --
#   A line for the person watching, on stderr so it never mixes with rows.
proc bench::progress {text} {
    puts stderr "  .. $text"
}

# --- Post offices and sessions -------------------------------------------

proc bench::tool {} {
    variable build
    file join $build postrix-po
}

# bench::postoffice name ?admin? --
#   Makes a new post office in this workload's folder with postrix-po and
#   answers its path. The administrator's password goes in on stdin.
proc bench::postoffice {name {admin postmaster}} {
    variable work
    variable password
    set po [file join $work $name]
    exec [tool] create $po --admin $admin << $password
    return $po
}

# bench::signOn po name --
#   Opens a session (the password hash makes this slow by design).
proc bench::signOn {po name} {
    variable password
    variable sessionPo
    set session [prx_Open $po $name $password]
    set sessionPo($session) $po
    return $session
}

# bench::sessionPo session --
#   The post office a session of this process signed on to.
proc bench::sessionPo {session} {
    variable sessionPo
    return $sessionPo($session)
}

# bench::addUsers admin names ?withPassword? --
#   Adds local users. Users who sign on get a password and are added with
#   postrix-po add-user (the password on stdin); users who are only mail
#   targets get none and are added through the administrator's session with
#   prx_DirAddUsr, since hashing a password costs tens of milliseconds.
proc bench::addUsers {admin names {withPassword 0}} {
    variable password
    foreach name $names {
        if {$withPassword} {
            exec [tool] add-user [sessionPo $admin] -- $name << $password
        } else {
            prx_DirAddUsr $admin $name
        }
    }
}

# bench::folderMiB dir --
#   The size of everything in a folder, in MiB.
proc bench::folderMiB {dir} {
    expr {[folderBytes $dir] / 1048576.0}
}

proc bench::folderBytes {dir} {
    set total 0
    foreach path [glob -nocomplain -directory $dir *] {
        if {[file isdirectory $path]} {
            incr total [folderBytes $path]
        } else {
            incr total [file size $path]
        }
    }
    return $total
}

# bench::count n --
#   A count with thousands separators, as the table shows sizes.
proc bench::count {n} {
    set text ""
    while {$n >= 1000} {
        set text [format ",%03d" [expr {$n % 1000}]]$text
        set n [expr {$n / 1000}]
    }
    return $n$text
}

# bench::fillInbox senders to n floorDb owner ?attachments? ?add? --
#   Sends n generated messages to the user to, each from a session of
#   senders in turn at random, through prx_MsgSend (one durable commit per
#   message), and adds the same rows to the floor database (by the command
#   add, floor::addMessage unless told). Answers, in arrival order, whether
#   each message is to end up read; the caller marks them once it knows
#   their ids. One in ten messages carries a file of attachments, when that
#   list is given.
proc bench::fillInbox {senders to n floorDb owner {attachments {}} {add floor::addMessage}} {
    set reads {}
    set names [dict keys $senders]
    for {set i 0} {$i < $n} {incr i} {
        set from [gen::pick $names]
        set session [dict get $senders $from]
        set mail [gen::mail]
        set subject [dict get $mail subject]
        set body [dict get $mail body]
        if {[dict get $mail attach] && $attachments ne {}} {
            prx_MsgSend $session $to $subject $body [gen::pick $attachments]
        } else {
            prx_MsgSend $session $to $subject $body
        }
        {*}$add $floorDb $owner $from $subject [expr {![dict get $mail read]}] $body
        lappend reads [dict get $mail read]
    }
    return $reads
}

# bench::messageIds session ?args? --
#   The ids of a session's messages in arrival order (prx_MsgScan's first
#   element of each four).
proc bench::messageIds {session args} {
    set ids {}
    foreach {id date sender subject} [prx_MsgScan $session {*}$args] {
        lappend ids $id
    }
    return $ids
}

# bench::markRead session ids reads --
#   Marks read the messages whose flag in reads is set.
proc bench::markRead {session ids reads} {
    foreach id $ids read $reads {
        if {$read} {
            prx_MsgMarkRead $session $id
        }
    }
}

# bench::sessions po names --
#   Signs each user on and answers a dict from name to session id.
proc bench::sessions {po names} {
    set sessions [dict create]
    foreach name $names {
        dict set sessions $name [signOn $po $name]
    }
    return $sessions
}

# bench::checkpoint po --
#   Moves the write-ahead logs of the SQLite databases in a post office into
#   their database files, so its size on disk is that of what it holds. The
#   engine's tables are not touched: this is the checkpoint SQLite itself
#   makes, asked for from a connection of this process.
proc bench::checkpoint {po} {
    foreach path [glob -nocomplain -types f -directory $po *] {
        set f [open $path rb]
        set magic [read $f 16]
        close $f
        if {$magic ne "SQLite format 3\0"} {
            continue
        }
        sqlite3 ::bench::checkpointDb $path
        set result [::bench::checkpointDb eval {PRAGMA wal_checkpoint(TRUNCATE)}]
        ::bench::checkpointDb close
        if {[lindex $result 0] != 0} {
            error "checkpoint of $path was blocked: $result"
        }
    }
}

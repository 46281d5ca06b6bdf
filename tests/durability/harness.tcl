# The parent side of the crash and power-loss suites: a post office for the
# workload, the kill loop, and the checks run after every kill.
#
# After each kill the post office must open and pass `postrix-po check`;
# every message the workload saw answered "ok." must be where the last
# acknowledged operation left it, exactly once, with its content intact;
# and of the one operation in flight, all or nothing may have landed.
source [file join [file dirname [info script]] .. tcl helpers.tcl]
source [file join [file dirname [info script]] workload.tcl]

set ::suiteFailures 0

proc note {text} {
    puts $text
    flush stdout
}

proc fail {text} {
    puts "FAIL: $text"
    flush stdout
    incr ::suiteFailures
    if {$::suiteFailures >= 10} {
        finish
    }
}

proc finish {} {
    removeOwnFolders
    if {$::suiteFailures} {
        puts "$::suiteFailures failure(s)"
        exit 1
    }
    exit 0
}

# An environment setting as an integer, or default.
proc setting {name default} {
    if {[info exists ::env($name)] && $::env($name) ne ""} {
        return $::env($name)
    }
    return $default
}

proc soak {} {
    return [expr {[setting POSTRIX_SOAK 0] ne "0"}]
}

proc sanitized {} {
    return [expr {[setting POSTRIX_SANITIZED 0] ne "0"}]
}

# The post office of the workload: its users and public lists.
proc makeWorkloadPostOffice {} {
    global workloadUsers workloadLists
    set pairs {}
    foreach user $workloadUsers {
        lappend pairs $user [userPassword $user]
    }
    set po [makePostOffice postmaster pm-pw {*}$pairs]
    set admin [prx_Open $po postmaster pm-pw]
    foreach {list members} $workloadLists {
        prx_GrpAdd $admin $list
    }
    foreach {list members} $workloadLists {
        foreach member $members {
            prx_GrpAddUsr $admin $list $member
        }
    }
    prx_Close $admin
    return $po
}

# --- What the post office holds ------------------------------------------

# Every message of every workload user: a dict from "user token" to a list
# of {place id}, place "inbox", "log" or a folder name. The numbers of
# forwards, which only their text tells, are kept in ::forwardIds by
# "user id" (ids are never reused).
proc collectMailboxes {sessions} {
    set found {}
    dict for {user session} $sessions {
        set places [list inbox {} log log]
        foreach folder [prx_MsgListFolder $session] {
            lappend places $folder [list folder $folder]
        }
        foreach {place form} $places {
            foreach {id date sender subject} [prx_MsgScan $session {*}$form] {
                set t [tokenOf $subject]
                if {$t eq ""} {
                    if {![info exists ::forwardIds($user,$id)]} {
                        set ::forwardIds($user,$id) [messageToken $session $id $subject]
                    }
                    set t $::forwardIds($user,$id)
                }
                dict lappend found "$user $t" [list $place $id]
            }
        }
    }
    return $found
}

# What message t holds: {items texts attachment}, the items as prx_MsgItems
# lists them (after the id), the texts as prx_MsgText answers them, and the
# number of the message whose attachment it carries ("" for none). A
# forward (::forwardOf) holds its original's items and then its own text.
proc expectedContent {t} {
    if {[info exists ::forwardOf($t)]} {
        set original $::forwardOf($t)
        lassign [expectedContent $original] items texts attachment
        set text [forwardText $t $original]
        lappend items NOTE Text_Item [string length $text]
        lappend texts Text_Item $text
        return [list $items $texts $attachment]
    }
    set items [list NOTE Text_Item [string length [messageText $t]]]
    set attachment ""
    if {[attachmentSize $t] >= 0} {
        lappend items ATTACHMENT [attachmentName $t] [attachmentSize $t]
        set attachment $t
    }
    return [list $items [list Text_Item [messageText $t]] $attachment]
}

# Checks the content of message t as user's message id shows it; answers
# nothing or the first difference.
proc contentProblem {session id t scratch} {
    lassign [expectedContent $t] items texts attachment
    if {[set got [lrange [prx_MsgItems $session $id] 1 end]] ne $items} {
        return "items are {$got}, not {$items}"
    }
    if {[prx_MsgText $session $id] ne $texts} {
        return "its text differs"
    }
    if {$attachment ne "" && [attachmentSize $attachment] > 0} {
        set name [attachmentName $attachment]
        set here [pwd]
        cd $scratch
        try {
            set saved [prx_MsgFile $session $id]
            set file [file join $scratch $name]
            if {[lrange $saved end-1 end] ne [list $name ok.]} {
                return "saving its attachment answered {[lrange $saved 1 end]}"
            }
            set channel [open $file rb]
            set bytes [read $channel]
            close $channel
            file delete $file
            if {$bytes ne [attachmentBytes $attachment]} {
                return "its attachment's [string length $bytes] bytes differ from those sent"
            }
        } finally {
            cd $here
        }
    }
    return ""
}

# --- The kill loop ----------------------------------------------------------

# Runs the workload in a child and kills it with SIGKILL at a random moment
# after it is ready; answers the lines it printed. childCommand is the
# command line of the child without its arguments.
proc runUntilKilled {childCommand env arguments maxDelay} {
    set saved [array get ::env]
    array set ::env $env
    set channel [open |[list {*}$childCommand {*}$arguments 2>@1] r]
    array unset ::env
    array set ::env $saved
    fconfigure $channel -blocking 0 -buffering line
    set ::childLines {}
    set ::childState running
    fileevent $channel readable [list readChild $channel]
    set timer [after 60000 {set ::childState timeout}]
    while {$::childState eq "running" && "ready" ni $::childLines} {
        vwait ::childState
    }
    after cancel $timer
    if {$::childState eq "running"} {
        after [expr {int(rand() * $maxDelay)}] {set ::childState kill}
        vwait ::childState
    }
    if {$::childState in {kill timeout}} {
        # The shell's own kill: no procps needed.
        exec /bin/sh -c "kill -KILL [pid $channel]"
    }
    fconfigure $channel -blocking 1
    fileevent $channel readable {}
    while {[gets $channel line] >= 0} {
        lappend ::childLines $line
    }
    catch {close $channel}
    return $::childLines
}

proc readChild {channel} {
    while {[gets $channel line] >= 0} {
        lappend ::childLines $line
        if {$line eq "ready"} {
            set ::childState running
        }
    }
    if {[eof $channel]} {
        set ::childState ended
    }
}

# Undoes what a power cut loses of the engine's own files, from the ledger
# the fault layer kept: a file or folder made inside po whose folder was not
# synced after it was made goes; a file keeps only the bytes it had at its
# last sync.
proc applyPowerLoss {ledger po} {
    if {![file exists $ledger]} return
    set channel [open $ledger r]
    set lines [split [read $channel] \n]
    close $channel
    file delete $ledger
    set po [file normalize $po]
    set made {}
    set synced {}
    foreach line $lines {
        if {[llength $line] < 2} continue
        set path [lindex $line 1]
        if {$path ne $po && [string first $po/ $path] != 0} continue
        switch [lindex $line 0] {
            create - mkdir {
                dict set made $path 0
                dict unset synced $path
            }
            sync {
                dict set synced $path [lindex $line 2]
            }
            dirsync {
                dict for {made_path durable} $made {
                    if {[file dirname $made_path] eq $path} {
                        dict set made $made_path 1
                    }
                }
            }
        }
    }
    set lost 0
    dict for {path durable} $made {
        if {![file exists $path]} continue
        if {!$durable} {
            file delete -force $path
            incr lost
        } elseif {[file isfile $path]} {
            set keep [expr {[dict exists $synced $path] ? [dict get $synced $path] : 0}]
            if {[file size $path] > $keep} {
                set channel [open $path r+]
                chan truncate $channel $keep
                close $channel
                incr lost
            }
        }
    }
    return $lost
}

# What an operation does to the messages it touches: a list of
# {"user token" add PLACE}, {"user token" remove PLACE} and
# {"user token" move FROM TO}; places are "inbox", "log" and folder names.
proc effectsOf {operation} {
    set effects {}
    switch [lindex $operation 0] {
        send - fwd {
            if {[lindex $operation 0] eq "send"} {
                lassign $operation - t from to
            } else {
                lassign $operation - from original t to
            }
            foreach user [expandRecipient $to] {
                lappend effects [list "$user $t" add inbox]
            }
            lappend effects [list "$from $t" add log]
        }
        move {
            lassign $operation - user t from to
            lappend effects [list "$user $t" move $from $to]
        }
        del {
            lassign $operation - user t from
            lappend effects [list "$user $t" remove $from]
        }
    }
    return $effects
}

# Applies effects to the model: the dict from "user token" to the list of
# places that message is held in.
proc applyEffects {modelVar effects} {
    upvar 1 $modelVar model
    foreach effect $effects {
        lassign $effect key action place to
        set places [expr {[dict exists $model $key] ? [dict get $model $key] : {}}]
        set i [lsearch -exact $places $place]
        switch $action {
            add {
                lappend places $place
            }
            remove {
                set places [lreplace $places $i $i]
            }
            move {
                set places [lreplace $places $i $i $to]
            }
        }
        if {[llength $places]} {
            dict set model $key $places
        } else {
            dict unset model $key
        }
    }
}

# The number of the message an operation makes, or "".
proc newMessage {operation} {
    switch [lindex $operation 0] {
        send { return [lindex $operation 1] }
        fwd { return [lindex $operation 3] }
    }
    return ""
}

# The places of the messages of the model and of what was found, compared
# as sorted lists per key.
proc placesOf {found key} {
    set places {}
    if {[dict exists $found $key]} {
        foreach entry [dict get $found $key] {
            lappend places [lindex $entry 0]
        }
    }
    return [lsort $places]
}

proc modelPlaces {model key} {
    return [expr {[dict exists $model $key] ? [lsort [dict get $model $key]] : {}}]
}

# The kill loop of a suite: rounds times, run workload.tcl in childCommand
# (with childEnv added to its environment), kill it, call recover with the
# post office if set (power loss), and check. Prints the figures; the caller
# ends with finish.
proc killLoop {suite rounds childCommand {childEnv {}} {recover {}}} {
    set po [makeWorkloadPostOffice]
    set work [makeFolder]
    set scratch [makeFolder]
    set maxDelay [setting POSTRIX_KILL_WINDOW_MS 250]
    set seed [setting POSTRIX_SEED [expr {[clock milliseconds] % 100000}]]
    note "$suite: $rounds kills, seed $seed, post office $po"
    expr {srand($seed)}
    set model {}
    set next 1
    array set figure {
        acknowledged 0 sends 0 forwards 0 moves 0 deletes 0 inflight 0 landed 0 checked 0
    }
    set started [clock milliseconds]
    for {set round 1} {$round <= $rounds} {incr round} {
        set lines [runUntilKilled $childCommand $childEnv \
                       [list [file join [file dirname [info script]] workload.tcl] \
                            $po $work $next [expr {int(rand() * 1e9)}]] $maxDelay]
        if {$recover ne ""} {
            {*}$recover $po
        }
        # What was acknowledged, and the one operation in flight.
        set inflight {}
        set added {}
        foreach line $lines {
            switch -glob -- $line {
                "begin *" {
                    set inflight [lrange $line 1 end]
                    switch [lindex $inflight 0] {
                        send {
                            set next [expr {[lindex $inflight 1] + 1}]
                        }
                        fwd {
                            set next [expr {[lindex $inflight 3] + 1}]
                            set ::forwardOf([lindex $inflight 3]) [lindex $inflight 2]
                        }
                    }
                }
                ok {
                    applyEffects model [effectsOf $inflight]
                    incr figure(acknowledged)
                    incr figure([dict get {send sends fwd forwards move moves del deletes} \
                                     [lindex $inflight 0]])
                    if {[set t [newMessage $inflight]] ne ""} {
                        lappend added $t
                    }
                    set inflight {}
                }
                ready {}
                default {
                    fail "round $round: the workload said: $line"
                }
            }
        }
        lassign [runTool "" check $po] code output
        if {$code} {
            fail "round $round: postrix-po check failed:\n$output"
        }
        set sessions {}
        foreach user $::workloadUsers {
            if {[catch {prx_Open $po $user [userPassword $user]} session]} {
                fail "round $round: the post office does not open: $session"
                finish
            }
            dict set sessions $user $session
        }
        set found [collectMailboxes $sessions]
        # The operation in flight: its effects landed wholly or not at all.
        if {$inflight ne ""} {
            incr figure(inflight)
            set effects [effectsOf $inflight]
            set after $model
            applyEffects after $effects
            set landed {}
            foreach key [lsort -unique [lmap effect $effects {lindex $effect 0}]] {
                set now [placesOf $found $key]
                if {$now eq [modelPlaces $after $key]} {
                    lappend landed 1
                } elseif {$now eq [modelPlaces $model $key]} {
                    lappend landed 0
                } else {
                    lappend landed ?
                }
            }
            set landed [lsort -unique $landed]
            if {$landed eq "1"} {
                set model $after
                incr figure(landed)
                if {[set t [newMessage $inflight]] ne ""} {
                    lappend added $t
                }
            } elseif {$landed ne "0"} {
                fail "round $round: the operation in flight ($inflight) landed in part"
            }
        }
        # Every message exactly where the model has it.
        foreach key [lsort -unique [list {*}[dict keys $model] {*}[dict keys $found]]] {
            set want [modelPlaces $model $key]
            set have [placesOf $found $key]
            if {$want ne $have} {
                fail "round $round: message [lindex $key 1] of [lindex $key 0] is in\
                      {$have}, not in {$want}"
            }
        }
        # The content of the messages sent this round and of a few others.
        set sample {}
        for {set i 0} {$i < 8 && [llength $added]} {incr i} {
            lappend sample [randomElement $added]
        }
        if {[set t [newMessage $inflight]] ne ""} {
            lappend sample $t
        }
        set all [dict keys $found]
        for {set i 0} {$i < 3 && [llength $all]} {incr i} {
            lappend sample [lindex [randomElement $all] 1]
        }
        foreach t [lsort -unique $sample] {
            foreach key [dict keys $found "* $t"] {
                set user [lindex $key 0]
                set id [lindex [dict get $found $key] 0 1]
                set problem [contentProblem [dict get $sessions $user] $id $t $scratch]
                if {$problem ne ""} {
                    fail "round $round: message $t of $user: $problem"
                }
                incr figure(checked)
                break
            }
        }
        dict for {user session} $sessions {
            prx_Close $session
        }
    }
    set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
    set held 0
    dict for {key places} $model {
        incr held [llength $places]
    }
    note [format "%s: %d kills in %.0f s; %d operations acknowledged (%d sends, %d forwards,\
                  %d moves, %d deletes); %d kills mid-operation, %d of those operations had landed;\
                  %d messages held at the end, %d contents checked; %d failures" \
              $suite $rounds $seconds $figure(acknowledged) $figure(sends) $figure(forwards) \
              $figure(moves) $figure(deletes) $figure(inflight) $figure(landed) $held $figure(checked) \
              $::suiteFailures]
    removePostOffice $po
    removeFolder $work
    removeFolder $scratch
}

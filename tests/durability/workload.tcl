# The workload of the crash and power-loss suites, and the content of its
# messages.
#
# Sourced, it defines what message number t holds, so the parent can check
# what it finds. Run as a script,
#
#   workload.tcl PO WORK FIRST SEED
#
# it signs on as every user of the post office (see workloadUsers) and then
# sends (plain, with attachments of every size, to users and to lists),
# moves and deletes mail, forever, until it is killed. Before each operation
# it prints "begin ..." and the moment the operation answers "ok." it prints
# "ok", one line each, flushed, so the parent knows what was acknowledged
# and what was in flight when the kill came:
#
#   begin send T FROM TO        message number T, FROM a user, TO a user or list
#   begin fwd USER T NEW TO     USER forwards message T to TO as message NEW
#   begin move USER T FROM TO   FROM and TO: "inbox" or a folder name
#   begin del USER T FROM       FROM: "inbox", "log" or a folder name
#
# Any other answer is printed as "fail TEXT" and ends the workload.

set workloadUsers {u1 u2 u3 u4}
set workloadFolders {archive work old}
# Public mailing lists: name, members. "nest" holds a list and itself.
set workloadLists {
    all {u1 u2 u3 u4}
    pair {u2 u3}
    nest {pair u4 nest}
}

proc userPassword {user} {
    return "pw-$user"
}

# The users a message to name reaches, each once.
proc expandRecipient {name {seen {}}} {
    global workloadLists
    if {![dict exists $workloadLists $name]} {
        return [list $name]
    }
    set reached {}
    dict set seen $name 1
    foreach member [dict get $workloadLists $name] {
        if {[dict exists $seen $member]} continue
        foreach user [expandRecipient $member $seen] {
            if {$user ni $reached} {
                lappend reached $user
            }
        }
    }
    return $reached
}

proc messageSubject {t} {
    return "T$t subject of message $t"
}

proc messageText {t} {
    set filler [string repeat "line $t of the body; " [expr {($t * 37) % 150}]]
    return "Message $t.\n$filler"
}

# The attachment of message t: its size (-1 for none) and its bytes. Sizes
# cover empty, small (held in the database) and large (held in a blob file,
# sometimes past the 1 MiB copy chunk).
proc attachmentSize {t} {
    switch [expr {$t % 5}] {
        0 { return -1 }
        1 { return [expr {($t * 131) % 6000}] }
        2 { return [expr {70000 + ($t * 977) % 200000}] }
        3 { return [expr {$t % 25 == 3 ? 1100000 + $t : -1}] }
        default { return [expr {($t * 7) % 300}] }
    }
}

proc attachmentName {t} {
    return "att-$t.bin"
}

proc attachmentBytes {t} {
    set size [attachmentSize $t]
    if {$size <= 0} {
        return ""
    }
    set unit [binary format a*c* "<$t>" {0 -1 1 -128 10 13}]
    set bytes [string repeat $unit [expr {$size / [string length $unit] + 1}]]
    return [string range $bytes 0 [expr {$size - 1}]]
}

proc writeAttachment {dir t} {
    set path [file join $dir [attachmentName $t]]
    set channel [open $path wb]
    puts -nonewline $channel [attachmentBytes $t]
    close $channel
    return $path
}

# The text a forward adds: it names the forward's own number, since its
# subject is that of the original.
proc forwardText {t original} {
    return "Forward $t of $original."
}

# The number of a message from its subject, or "" for a forward.
proc tokenOf {subject} {
    if {[regexp {^T(\d+) } $subject -> t]} {
        return $t
    }
    return ""
}

# The number of session's message id with subject: from the subject, or for
# a forward from the text it added, its last text item.
proc messageToken {session id subject} {
    set t [tokenOf $subject]
    if {$t eq "" && [regexp {^Forward (\d+) of } [lindex [prx_MsgText $session $id] end] -> t]} {
        return $t
    }
    return $t
}

proc randomElement {list} {
    return [lindex $list [expr {int(rand() * [llength $list])}]]
}

# --- The workload itself --------------------------------------------------

proc report {line} {
    puts $line
    flush stdout
}

# A random message of user's mailbox: {id token place} or nothing when the
# place looked at is empty. The log is looked at only when withLog is set.
proc pickMessage {session withLog} {
    global workloadFolders
    set places [list inbox inbox {*}$workloadFolders]
    if {$withLog} {
        lappend places log
    }
    set place [randomElement $places]
    if {$place eq "inbox"} {
        set rows [prx_MsgScan $session]
    } elseif {$place eq "log"} {
        set rows [prx_MsgScan $session log]
    } else {
        if {[catch {prx_MsgScan $session folder $place} rows]} {
            # A folder is made by the first move into it.
            return {}
        }
    }
    set count [expr {[llength $rows] / 4}]
    if {$count == 0} {
        return {}
    }
    set i [expr {int(rand() * $count) * 4}]
    set id [lindex $rows $i]
    return [list $id [messageToken $session $id [lindex $rows [expr {$i + 3}]]] $place]
}

proc runWorkload {po work first seed} {
    global workloadUsers workloadLists workloadFolders
    expr {srand($seed)}
    foreach user $workloadUsers {
        set session($user) [prx_Open $po $user [userPassword $user]]
    }
    set recipients [list {*}$workloadUsers {*}[dict keys $workloadLists]]
    set t $first
    set path ""
    report ready
    while 1 {
        set dice [expr {rand()}]
        set user [randomElement $workloadUsers]
        if {$dice < 0.35} {
            set to [randomElement $recipients]
            set arguments [list $session($user) $to [messageSubject $t] [messageText $t]]
            set path ""
            if {[attachmentSize $t] >= 0} {
                set path [writeAttachment $work $t]
                lappend arguments $path
            }
            report "begin send $t $user $to"
            set code [catch {prx_MsgSend {*}$arguments} answer]
            incr t
        } else {
            set delete [expr {$dice >= 0.6}]
            set picked [pickMessage $session($user) $delete]
            if {$picked eq ""} continue
            lassign $picked id token place
            if {$dice < 0.45} {
                set to [randomElement $recipients]
                report "begin fwd $user $token $t $to"
                set code [catch {prx_MsgForward $session($user) $id $to [forwardText $t $token]} \
                              answer]
                incr t
            } elseif {!$delete} {
                set folder [randomElement $workloadFolders]
                if {$folder eq $place} continue
                report "begin move $user $token $place $folder"
                set code [catch {prx_MsgMove $session($user) $id $folder} answer]
            } else {
                report "begin del $user $token $place"
                set code [catch {prx_MsgDel $session($user) $id} answer]
            }
        }
        if {$code || $answer ne "ok."} {
            report "fail [string map {\n { }} $answer]"
            exit 1
        }
        report ok
        if {$path ne ""} {
            file delete $path
            set path ""
        }
    }
}

if {[info exists argv0] && [file tail $argv0] eq [file tail [info script]]} {
    package require Postrix
    runWorkload {*}$argv
}

# One process of the backup suite.
#
#   backup_child.tcl writer PO I STOPFILE MAX
#       signs on as wI and, until STOPFILE exists or MAX rounds are done,
#       sends message K (K = 1, 2, ...) to kI, subjected "BI-K", with an
#       attachment large enough to be a blob file; prints "sent K" once it
#       is acknowledged; then sends the same to churn and deletes its own log
#       entries, so that churn's deletes release blob files.
#   backup_child.tcl churner PO STOPFILE
#       signs on as churn and, until STOPFILE exists, deletes every message
#       of its inbox.
#
# Any failing command prints "error TEXT" and ends the process with status 1.
package require Postrix
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] .. tcl backend.tcl]

# The attachment of writer i's message k: its bytes say whose it is.
proc backupAttachment {i k} {
    return [string range [string repeat "attachment $k of writer $i\n" 4000] 0 99999]
}

proc writer {po i stopFile max} {
    set session [guarded {prx_Open $po w$i pw}]
    set work [file join [workFolder $po] work-w$i]
    file mkdir $work
    for {set k 1} {$k <= $max && ![file exists $stopFile]} {incr k} {
        set path [file join $work a$k.bin]
        set channel [open $path wb]
        puts -nonewline $channel [backupAttachment $i $k]
        close $channel
        guarded {prx_MsgSend $session k$i "B$i-$k" "Message $k of writer $i." $path}
        say "sent $k"
        guarded {prx_MsgSend $session churn "X$i-$k" "To be deleted." $path}
        foreach {id date sender subject} [guarded {prx_MsgScan $session log}] {
            guarded {prx_MsgDel $session $id}
        }
        file delete $path
    }
    file delete -force $work
    guarded {prx_Close $session}
}

proc churner {po stopFile} {
    set session [guarded {prx_Open $po churn pw}]
    while {![file exists $stopFile]} {
        foreach {id date sender subject} [guarded {prx_MsgScan $session}] {
            guarded {prx_MsgDel $session $id}
        }
        after 5
    }
    guarded {prx_Close $session}
}

if {[info script] eq $argv0} {
    [lindex $argv 0] {*}[lrange $argv 1 end]
}

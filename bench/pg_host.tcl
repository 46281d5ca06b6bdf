# One host of the pgsend workload's "8 hosts sending at once": a process of
# its own, with its own connection to the post office, that signs its users
# on and sends its share of the mail each time it is told.
#
#   tclsh pg_host.tcl URI PASSWORD MAILFILE
#
# MAILFILE holds a Tcl list {from to subject body ...}; every from is signed
# on first. Then each line "go" on stdin sends the whole list through
# prx_MsgSend and answers "done SECONDS"; "quit" ends it. "ready" is
# printed once every user is signed on.

package require Postrix
lassign $argv po password mailFile
set f [open $mailFile]
fconfigure $f -encoding utf-8
set mail [read $f]
close $f
set sessions [dict create]
foreach {from to subject body} $mail {
    if {![dict exists $sessions $from]} {
        dict set sessions $from [prx_Open $po $from $password]
    }
}
puts ready
flush stdout
while {[gets stdin line] >= 0} {
    if {$line ne "go"} break
    set start [clock microseconds]
    if {[catch {
        foreach {from to subject body} $mail {
            prx_MsgSend [dict get $sessions $from] $to $subject $body
        }
    } message]} {
        puts "error [string map {\n { }} $message]"
    } else {
        puts [format "done %.6f" [expr {([clock microseconds] - $start) / 1e6}]]
    }
    flush stdout
}
foreach session [dict values $sessions] {
    prx_Close $session
}

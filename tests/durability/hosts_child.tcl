# A sender of the many-hosts suite, run on a host of its own while the
# suite kills it, restarts the server or cuts its host off.
#
#   hosts_child.tcl PO NAME FIRST STOPFILE
#       signs on as NAME and sends message FIRST, FIRST+1, ... to the list
#       sinks (sinkA and sinkB), every third with an attachment of 100 KB
#       (a blob), until STOPFILE exists. Prints "ready" once signed on,
#       "begin K" before each send, "sent K MS" once it is answered ok. (MS
#       the milliseconds it took) and "failed K MS TEXT" when it fails with
#       "cannot be accessed" (the server gone or out of reach; the send may
#       have landed, whole), after which it goes on with K+1. A sign-on that
#       cannot reach the server prints "unreached TEXT" and is tried again.
#       Any other failure prints "error TEXT" and ends the process with
#       status 1.
package require Postrix
source [file join [file dirname [info script]] processes.tcl]

proc reachable {message} {
    return [expr {![string match "*cannot be accessed*" $message]}]
}

proc sender {po name first stopFile} {
    set work [file join $::env(POSTRIX_WORK) work-$name]
    file mkdir $work
    set path [file join $work big.bin]
    set channel [open $path wb]
    puts -nonewline $channel [string repeat "$name " [expr {100000 / ([string length $name] + 1)}]]
    close $channel
    while {[catch {prx_Open $po $name pw} session]} {
        if {[reachable $session]} {
            say "error [string map {\n { }} $session]"
            exit 1
        }
        say "unreached [string map {\n { }} $session]"
        if {[file exists $stopFile]} {
            return
        }
        after 200
    }
    say ready
    for {set k $first} {![file exists $stopFile]} {incr k} {
        set arguments [list $session sinks "$name-$k" "Message $k of $name."]
        if {$k % 3 == 0} {
            lappend arguments $path
        }
        say "begin $k"
        set started [clock milliseconds]
        set failed [catch {prx_MsgSend {*}$arguments} answer]
        set took [expr {[clock milliseconds] - $started}]
        if {!$failed} {
            say "sent $k $took"
        } elseif {![reachable $answer]} {
            say "failed $k $took [string map {\n { }} $answer]"
            after 100
        } else {
            say "error [string map {\n { }} $answer]"
            exit 1
        }
    }
    catch {prx_Close $session}
    file delete -force $work
}

sender {*}$argv

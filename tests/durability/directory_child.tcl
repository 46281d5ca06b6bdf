# One process of the directory-churn suite.
#
#   directory_child.tcl sender PO I COUNT SEED
#       signs on as sI and sends COUNT messages "DI-K", each to the list
#       churn, to keeper or to one of the churned names t1 .. t6, whichever
#       of them exist at that moment. Prints "sent K TO" for a send answered
#       "ok.", "refused K TO WHEN" for one refused because a recipient was not
#       there, with "resolve" or "commit": when it was resolved, or by the
#       time the message was committed.
#   directory_child.tcl churner PO STOPFILE SEED
#       signs on as the administrator and, until STOPFILE exists, adds a
#       missing churned name to the directory and to the list churn, or
#       removes one that is there (its mailbox goes with it), or takes one
#       out of the list only. Prints "rounds N".
#
# Any other failure prints "error TEXT" and ends the process with status 1.
package require Postrix
source [file join [file dirname [info script]] processes.tcl]

set churned {t1 t2 t3 t4 t5 t6}

# The refusals a send may meet while the directory changes under it: when
# the recipient is resolved, or when the message is committed; "" for any
# other answer.
proc refusal {text} {
    switch -exact -- $text {
        "Error. Setting message recipient. Recipient not found" {return resolve}
        "Error. Sending message. Recipient not found" {return commit}
        default {return ""}
    }
}

proc sender {po i count seed} {
    expr {srand($seed)}
    set session [guarded {prx_Open $po s$i pw}]
    set targets [list churn churn keeper {*}$::churned]
    for {set k 1} {$k <= $count} {incr k} {
        set to [lindex $targets [expr {int(rand() * [llength $targets])}]]
        if {[catch {prx_MsgSend $session $to "D$i-$k" "Message $k of sender $i."} answer]} {
            set when [refusal $answer]
            if {$when eq ""} {
                say "error $to: $answer"
                exit 1
            }
            say "refused $k $to $when"
        } else {
            say "sent $k $to"
        }
    }
    prx_Close $session
}

proc churner {po stopFile seed} {
    expr {srand($seed)}
    set admin [guarded {prx_Open $po postmaster pm-pw}]
    set present {}
    set rounds 0
    while {![file exists $stopFile]} {
        set name [lindex $::churned [expr {int(rand() * [llength $::churned])}]]
        if {$name ni $present} {
            guarded {prx_DirAddUsr $admin $name -L "churned"}
            guarded {prx_GrpAddUsr $admin churn $name}
            lappend present $name
        } elseif {rand() < 0.3} {
            # Out of the list only; its mailbox stays.
            catch {prx_GrpDelUsr $admin churn $name}
        } else {
            guarded {prx_DirDelUsr $admin $name}
            set present [lsearch -all -inline -not -exact $present $name]
        }
        incr rounds
    }
    say "rounds $rounds"
    prx_Close $admin
}

lassign $argv role
switch -- $role {
    sender {
        lassign $argv - po i count seed
        sender $po $i $count $seed
    }
    churner {
        lassign $argv - po stopFile seed
        churner $po $stopFile $seed
    }
    default {
        say "error unknown role $role"
        exit 1
    }
}
exit 0

# A second process of the access suite.
#
#   access_child.tcl hold FILE
#       takes the write lock of the database FILE (BEGIN IMMEDIATE, through
#       Tcl's sqlite3 package, as any other program might) and prints
#       "ready"; at a line on stdin it rolls back and ends.
#   access_child.tcl send PO USER PASSWORD TO SUBJECT
#       signs on, sends SUBJECT to TO and prints "ready", the session still
#       open; at a line on stdin it signs off and ends.
#
# Any failing command prints "error TEXT" and ends the process with status 1.
source [file join [file dirname [info script]] processes.tcl]

proc hold {file} {
    package require sqlite3
    guarded {sqlite3 db $file}
    guarded {db eval {BEGIN IMMEDIATE}}
    say ready
    gets stdin
    db eval {ROLLBACK}
    db close
}

proc send {po user password to subject} {
    package require Postrix
    set session [guarded {prx_Open $po $user $password}]
    guarded {prx_MsgSend $session $to $subject "sent by a process that stays signed on"}
    say ready
    gets stdin
    guarded {prx_Close $session}
}

[lindex $argv 0] {*}[lrange $argv 1 end]

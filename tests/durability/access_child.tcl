# A second process of the access suite.
#
#   access_child.tcl hold FILE
#       takes the write lock of the database FILE (BEGIN IMMEDIATE, through
#       Tcl's sqlite3 package, as any other program might) and prints
#       "ready"; at a line on stdin it rolls back and ends. For a post office
#       in PostgreSQL (FILE its URI) it locks every table of its schema
#       against writes, readers still let in (LOCK TABLE ... IN EXCLUSIVE
#       MODE, through psql), alike.
#   access_child.tcl send PO USER PASSWORD TO SUBJECT
#       signs on, sends SUBJECT to TO and prints "ready", the session still
#       open; at a line on stdin it signs off and ends.
#
# Any failing command prints "error TEXT" and ends the process with status 1.
source [file join [file dirname [info script]] processes.tcl]
source [file join [file dirname [info script]] .. tcl backend.tcl]

proc hold {file} {
    if {[isPgPostOffice $file]} {
        holdTables $file
        return
    }
    package require sqlite3
    guarded {sqlite3 db $file}
    guarded {db eval {BEGIN IMMEDIATE}}
    say ready
    gets stdin
    db eval {ROLLBACK}
    db close
}

proc holdTables {po} {
    if {![regexp {^(.*)\?schema=([a-z0-9_]+)$} $po -> base schema]} {
        say "error no schema in $po"
        exit 1
    }
    set psql [guarded {open |[list psql -X -q -v ON_ERROR_STOP=1 -d $base 2>@1] r+}]
    fconfigure $psql -buffering line
    puts $psql "SET search_path = $schema; BEGIN;"
    puts $psql {DO $$ DECLARE t text; BEGIN
        FOR t IN SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema() LOOP
            EXECUTE format('LOCK TABLE %I IN EXCLUSIVE MODE', t);
        END LOOP; END $$;}
    puts $psql {\echo locked}
    if {[gets $psql line] < 0 || $line ne "locked"} {
        say "error psql said: $line"
        exit 1
    }
    say ready
    gets stdin
    puts $psql "ROLLBACK;"
    puts $psql {\q}
    close $psql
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

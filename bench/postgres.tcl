# The PostgreSQL rows' server and floors: a throwaway cluster of Debian's
# postgresql package (tests/support/pgcluster.py: its own folder, a loopback
# port, one role whose password is in a pgpass file), run durable as a site
# runs it (fsync, synchronous_commit and full_page_writes on, checked), and
# stopped by its PID; and the floor processes (postrix-bench-pgfloor, libpq
# on tables of a plain design in a schema of the same database), each
# answering one request a line.
#
#   pg::start                 starts the cluster; answers its URI
#   pg::postoffice name       makes a post office in the schema name (postrix-po create)
#   pg::floor schema          starts a floor process; answers its handle
#   pg::ask floor request     one request, waited for; answers what follows "ok"
#   pg::stop                  stops every floor process and the cluster

namespace eval pg {
    variable cluster {}     ;# dict: root uri passfile pid port socket
    variable floors {}
    variable script [file join [file dirname [file dirname [file normalize [info script]]]] \
                         tests support pgcluster.py]
}

proc pg::start {} {
    variable cluster
    variable script
    set line [exec /usr/bin/python3 $script start]
    set cluster [dict create script $script]
    foreach key {root uri passfile socket} {
        if {![regexp "\"$key\": \"(\[^\"\]*)\"" $line -> value]} {
            error "pgcluster.py said: $line"
        }
        dict set cluster $key $value
    }
    foreach key {pid port} {
        regexp "\"$key\": (\\d+)" $line -> value
        dict set cluster $key $value
    }
    set ::env(PGPASSFILE) [dict get $cluster passfile]
    # Durable as a site runs it: every commit synced, whole pages logged.
    foreach setting {fsync synchronous_commit full_page_writes} {
        set value [sql "SHOW $setting"]
        if {$value ne "on"} {
            error "the cluster runs with $setting = $value"
        }
    }
    return [dict get $cluster uri]
}

# pg::sql statement ... --
#   Runs each statement in turn (each its own transaction, so VACUUM may be
#   one) as the post office's role with psql, and answers their rows.
proc pg::sql {args} {
    variable cluster
    set psql [lindex [lsort -dictionary [glob /usr/lib/postgresql/*/bin/psql]] end]
    set command [list $psql -X -A -t -q -d [dict get $cluster uri]]
    foreach statement $args {
        lappend command -c $statement
    }
    exec {*}$command
}

proc pg::uri {} {
    variable cluster
    dict get $cluster uri
}

# pg::postoffice name ?admin? --
#   A post office in the schema name of the cluster, made as bench::postoffice
#   makes one in a folder; answers its URI.
proc pg::postoffice {name {admin postmaster}} {
    set uri "[uri]?schema=$name"
    exec [bench::tool] create $uri --admin $admin << $bench::password
    return $uri
}

proc pg::floor {schema} {
    variable floors
    set program [file join $bench::build postrix-bench-pgfloor]
    set chan [open |[list $program [uri] $schema 2>@stderr] r+]
    fconfigure $chan -buffering line
    lappend floors $chan
    return $chan
}

proc pg::send {floor request} {
    puts $floor $request
}

proc pg::answer {floor} {
    if {[gets $floor line] < 0} {
        error "the floor process ended"
    }
    if {![string match "ok*" $line]} {
        error "floor: $line"
    }
    string trim [string range $line 2 end]
}

proc pg::ask {floor request} {
    send $floor $request
    answer $floor
}

proc pg::stop {} {
    variable cluster
    variable floors
    foreach chan $floors {
        catch {puts $chan quit; flush $chan}
        catch {close $chan}
    }
    set floors {}
    if {$cluster ne {}} {
        catch {exec /usr/bin/python3 [dict get $cluster script] stop [dict get $cluster root]}
        set cluster {}
    }
}

# --- Floor rows, in COPY's text form ---------------------------------------

proc pg::field {value} {
    string map [list \\ \\\\ \t \\t \n \\n \r \\r] $value
}

# pg::addMessage chan owner sender subject unread ?body? --
#   One row of a floor's messages table, written to a rows file (the form
#   bench::fillInbox adds its floor rows in).
proc pg::addMessage {chan owner sender subject unread {body ""}} {
    puts $chan [join [list $owner 0 [clock seconds] [field $sender] [field $subject] \
                          [expr {$unread ? "t" : "f"}] [field $body]] \t]
}

# Shared helpers of the Tcl tests: post offices made with postrix-po in
# fresh temporary folders, running postrix-po, and scripts run in a Tcl
# process of their own (for what ends the service, such as prx_Stop).
#
#   set po [makePostOffice admin adminpw alice secret]   ;# first pair: the administrator
#   prx_Open $po alice secret
#   set dir [workFolder $po]       ;# a folder of the test's own beside it
#   removePostOffice $po
#   inOwnProcess {puts [prx_Query]} $::asNobody   ;# as the account nobody
#
# Every test makes its own post office and removes it in its -cleanup.
#
# The post offices live on the backend POSTRIX_TEST_BACKEND names: "sqlite"
# (the default), a folder each; or "postgres", a schema each
# (?schema=t_...) in the cluster that the file POSTRIX_PG_CLUSTER describes
# (the line `pgcluster.py start FILE` wrote), dropped again on removal.
# Tests about SQLite's own files (the database file, its WAL, blob files,
# the folder's permissions, old SQLite files) carry the constraint
# sqliteFiles and run on SQLite only.
package require tcltest 2.5
namespace import -force ::tcltest::*
package require Postrix

set ::postrixTool $::env(POSTRIX_PO)
set ::postrixFolderCount 0

set ::postrixBackend sqlite
if {[info exists ::env(POSTRIX_TEST_BACKEND)] && $::env(POSTRIX_TEST_BACKEND) ne ""} {
    set ::postrixBackend $::env(POSTRIX_TEST_BACKEND)
}
switch -- $::postrixBackend {
    sqlite {}
    postgres {
        if {![info exists ::env(POSTRIX_PG_CLUSTER)]} {
            error "POSTRIX_TEST_BACKEND=postgres needs POSTRIX_PG_CLUSTER, the file of a cluster"
        }
        set channel [open $::env(POSTRIX_PG_CLUSTER)]
        set line [gets $channel]
        close $channel
        # One JSON line whose values hold no quote: root, port, pid, uri, passfile, socket.
        foreach key {uri passfile} {
            if {![regexp "\"$key\": \"(\[^\"\]*)\"" $line -> ::postrixPg($key)]} {
                error "no $key in $::env(POSTRIX_PG_CLUSTER)"
            }
        }
        set ::env(PGPASSFILE) $::postrixPg(passfile)
    }
    default {
        error "POSTRIX_TEST_BACKEND is \"sqlite\" or \"postgres\", not \"$::postrixBackend\""
    }
}
testConstraint sqliteFiles [expr {$::postrixBackend eq "sqlite"}]
# The post offices made in PostgreSQL and not yet dropped: URI -> 1.
set ::postrixPgPostOffices {}
set ::postrixSchemaCount 0

# A new empty folder under $TMPDIR (or /tmp); answers its path.
proc makeFolder {} {
    set base [tempBase]
    while 1 {
        set dir [file join $base \
            postrix-tcl-[pid]-[incr ::postrixFolderCount]-[expr {int(rand() * 1e9)}]]
        if {![file exists $dir]} break
    }
    file mkdir $dir
    return $dir
}

source [file join [file dirname [file normalize [info script]]] backend.tcl]

# A path for a new post office on the backend under test: a folder "po" in
# a fresh folder, or a fresh schema's URI with its fresh workFolder.
proc newPostOfficePath {} {
    if {$::postrixBackend ne "postgres"} {
        return [file join [makeFolder] po]
    }
    while 1 {
        set schema t_[pid]_[incr ::postrixSchemaCount]_[expr {int(rand() * 1e6)}]
        set uri $::postrixPg(uri)?schema=$schema
        if {![file exists [workFolder $uri]]} break
    }
    file mkdir [workFolder $uri]
    dict set ::postrixPgPostOffices $uri 1
    return $uri
}

# Drops the schema of the post office in PostgreSQL that uri names, with
# what it holds (psql, Debian's postgresql-client).
proc dropPgPostOffice {uri} {
    if {![regexp {^(.*)\?schema=([a-z0-9_]+)$} $uri -> base schema]} {
        return -code error "no schema of the tests' own in $uri"
    }
    exec psql -X -q -v ON_ERROR_STOP=1 -d $base -c "SET lock_timeout = '10s'" \
        -c "DROP SCHEMA IF EXISTS $schema CASCADE" 2>@1
    file delete -force [workFolder $uri]
    dict unset ::postrixPgPostOffices $uri
}

# Drops every schema the run made and has not dropped (a test that failed
# before its clean-up).
proc removeLeftPostOffices {} {
    foreach uri [dict keys $::postrixPgPostOffices] {
        catch {dropPgPostOffice $uri}
    }
}

# Removes what this process made and left under $TMPDIR (or /tmp) and in
# PostgreSQL (a test or suite that stopped before its clean-up), unless
# POSTRIX_KEEP_FOLDERS asks to keep it for a look: run as a process ends.
proc removeOwnFolders {} {
    if {[info exists ::env(POSTRIX_KEEP_FOLDERS)]} return
    removeLeftPostOffices
    foreach dir [glob -nocomplain -directory [tempBase] -types d postrix-tcl-[pid]-*] {
        catch {file delete -force $dir}
    }
}

# Removes dir; where dir is the post office inside a folder makeFolder
# made, that folder goes too once it is empty. A post office in
# PostgreSQL goes with its schema.
proc removeFolder {dir} {
    if {[isPgPostOffice $dir]} {
        dropPgPostOffice $dir
        return
    }
    file delete -force $dir
    set parent [file dirname $dir]
    if {[string match postrix-tcl-[pid]-* [file tail $parent]]} {
        catch {file delete $parent} ;# refused while anything is left in it
    }
}

# Runs fixed SQL on the database of post office po, for tests that need a
# state no operation makes: sql on SQLite, or on PostgreSQL pgSql (sql
# itself unless given) in the post office's schema, through psql.
proc storeSql {po sql {pgSql {}}} {
    if {[isPgPostOffice $po]} {
        if {![regexp {^(.*)\?schema=([a-z0-9_]+)$} $po -> base schema]} {
            return -code error "no schema of the tests' own in $po"
        }
        exec psql -X -q -v ON_ERROR_STOP=1 -d $base -c "SET search_path = $schema" \
            -c [expr {$pgSql ne "" ? $pgSql : $sql}] 2>@1
        return
    }
    package require sqlite3
    sqlite3 postrixStoreDb [file join $po postoffice.db]
    try {
        postrixStoreDb eval $sql
    } finally {
        postrixStoreDb close
    }
}

# Whether post office po is there: its folder, or its schema.
proc postOfficeThere {po} {
    if {[isPgPostOffice $po]} {
        regexp {^(.*)\?schema=([a-z0-9_]+)$} $po -> base schema
        return [exec psql -X -q -A -t -d $base \
                    -c "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = '$schema'"]
    }
    return [file exists $po]
}

# How many attachments post office po stores apart from its rows: the
# files in its blobs folder, or in PostgreSQL the rows of its blobs table.
proc storedBlobs {po} {
    if {[isPgPostOffice $po]} {
        regexp {^(.*)\?schema=([a-z0-9_]+)$} $po -> base schema
        return [exec psql -X -q -A -t -d $base -c "SELECT count(*) FROM $schema.blobs"]
    }
    return [llength [glob -nocomplain -directory [file join $po blobs] *]]
}

# Runs postrix-po with args, feeding stdin; answers {exitStatus output},
# stdout and stderr together.
proc runTool {stdin args} {
    return [runToolAs {} $stdin {*}$args]
}

# The command prefix that runs a program as the unprivileged account nobody,
# and whether it can be used: the tests run as root, and a post office that
# root made is one that nobody may not read.
set ::asNobody {setpriv --reuid=nobody --regid=nogroup --clear-groups}
testConstraint asNobody [expr {
    [auto_execok setpriv] ne "" && ![catch {exec id -u} uid] && $uid == 0
    && ![catch {exec id -u nobody}]
}]

# runTool through a command prefix such as $::asNobody.
proc runToolAs {prefix stdin args} {
    set code [catch {exec {*}$prefix $::postrixTool {*}$args << $stdin 2>@1} output options]
    if {!$code} {
        return [list 0 $output]
    }
    set errorCode [dict get $options -errorcode]
    if {[lindex $errorCode 0] eq "CHILDSTATUS"} {
        # exec adds a line of its own to the output of a failing program.
        regsub {\n?child process exited abnormally$} $output {} output
        return [list [lindex $errorCode 2] $output]
    }
    return -code error "postrix-po did not run: $output"
}

# Makes a post office in a fresh folder with postrix-po: the first name and
# password make the administrator, every further pair a local user. Answers
# the post office folder (or URI, see newPostOfficePath).
proc makePostOffice {admin adminPassword args} {
    set dir [newPostOfficePath]
    lassign [runTool $adminPassword\n create $dir --admin $admin] code output
    if {$code} {
        return -code error "postrix-po create failed: $output"
    }
    foreach {name password} $args {
        lassign [runTool $password\n add-user $dir $name] code output
        if {$code} {
            return -code error "postrix-po add-user $name failed: $output"
        }
    }
    return $dir
}

set ::postrixSupportDir [file join [file dirname [file normalize [info script]]] .. support]

# Makes a post office of schema version 1, as that version of the engine
# made it, from tests/support/postoffice-v1.sql (which says what it holds and
# who signs on), in a fresh folder; answers the post office folder. It is
# upgraded when the engine first opens it.
proc makeVersion1PostOffice {} {
    package require sqlite3
    set dir [file join [makeFolder] po]
    file mkdir $dir
    set channel [open [file join $::postrixSupportDir postoffice-v1.sql]]
    fconfigure $channel -encoding utf-8
    set sql [read $channel]
    close $channel
    sqlite3 version1db [file join $dir postoffice.db]
    version1db eval $sql
    version1db close
    return $dir
}

# Removes a post office made by makePostOffice, with its temporary folder.
proc removePostOffice {po} {
    if {[isPgPostOffice $po]} {
        dropPgPostOffice $po
        return
    }
    removeFolder [file dirname $po]
}

# Runs script in a new Tcl process that has loaded the package, through the
# command prefix if one is given (such as $::asNobody); answers what the
# script prints on stdout.
proc inOwnProcess {script {prefix {}}} {
    set dir [makeFolder]
    set file [file join $dir script.tcl]
    set channel [open $file w]
    puts $channel "package require Postrix\n$script"
    close $channel
    try {
        return [exec {*}$prefix [info nameofexecutable] $file 2>@1]
    } finally {
        removeFolder $dir
    }
}

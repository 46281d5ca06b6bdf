# Shared helpers of the Tcl tests: post offices made with postrix-po in
# fresh temporary folders, running postrix-po, and scripts run in a Tcl
# process of their own (for what ends the service, such as prx_Stop).
#
#   set po [makePostOffice admin adminpw alice secret]   ;# first pair: the administrator
#   prx_Open $po alice secret
#   removeFolder $po
#   inOwnProcess {puts [prx_Query]} $::asNobody   ;# as the account nobody
#
# Every test makes its own post office and removes it in its -cleanup.
package require tcltest 2.5
namespace import -force ::tcltest::*
package require Postrix

set ::postrixTool $::env(POSTRIX_PO)
set ::postrixFolderCount 0

# A new empty folder under $TMPDIR (or /tmp); answers its path.
proc makeFolder {} {
    set base [expr {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne "" ? $::env(TMPDIR) : "/tmp"}]
    while 1 {
        set dir [file join $base \
            postrix-tcl-[pid]-[incr ::postrixFolderCount]-[expr {int(rand() * 1e9)}]]
        if {![file exists $dir]} break
    }
    file mkdir $dir
    return $dir
}

# Removes dir; where dir is the post office inside a folder makeFolder
# made, that folder goes too once it is empty.
proc removeFolder {dir} {
    file delete -force $dir
    set parent [file dirname $dir]
    if {[string match postrix-tcl-[pid]-* [file tail $parent]]} {
        catch {file delete $parent} ;# refused while anything is left in it
    }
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
# the post office folder.
proc makePostOffice {admin adminPassword args} {
    set dir [file join [makeFolder] po]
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

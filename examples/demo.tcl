# A tour of Postrix on a post office of its own.
#
#   tclsh examples/demo.tcl PO [WORK]
#
# makes a new post office PO with postrix-po: a folder (which must not exist
# or be empty) or a postgresql:// URI (whose schema must not exist), then
# works it through the prx_* commands and prints what each step answers.
# The attachment it sends is written in the folder WORK, by default "work"
# beside a folder PO, or in the current folder for a URI. `make demo` runs
# it in a fresh temporary folder.
#
# The tool is the one the environment variable POSTRIX_PO names, else
# postrix-po; a name without a "/" is looked up on PATH, as a shell does:
#
#   POSTRIX_PO=build/postrix-po TCLLIBPATH=build tclsh examples/demo.tcl DIR
package require Postrix

if {[llength $argv] ni {1 2}} {
    puts stderr "usage: tclsh demo.tcl PO \[WORK\]"
    exit 2
}
set po [lindex $argv 0]
set isUri [regexp -nocase {^postgres(ql)?://} $po]
set work [expr {[llength $argv] == 2 ? [lindex $argv 1] :
                $isUri ? [file join [pwd] work] : [file join [file dirname $po] work]}]
set tool [expr {[info exists env(POSTRIX_PO)] ? $env(POSTRIX_PO) : "postrix-po"}]
if {[string first / $tool] < 0} {
    set found [auto_execok $tool]
    if {$found eq ""} {
        puts stderr "demo.tcl: $tool is not on PATH; set POSTRIX_PO to its path"
        exit 2
    }
    set tool [lindex $found 0]
}

set tool [file normalize $tool]
if {!$isUri} {
    set po [file normalize $po]
}
# A post office that is not there: a folder inside it, or another schema.
if {!$isUri} {
    set missing $po/missing
} elseif {[regexp {[?&]schema=} $po]} {
    set missing [regsub {([?&])schema=[^&]*} $po {\1schema=missing_here}]
} else {
    set missing $po[expr {[string first ? $po] < 0 ? "?" : "&"}]schema=missing_here
}

# Passwords are made up for this run: nothing secret is written in a script.
proc newPassword {} {
    return [format %08x%08x [expr {int(rand() * 2**32)}] [expr {int(rand() * 2**32)}]]
}
foreach name {postmaster alice bob} {
    set password($name) [newPassword]
}

proc show {script} {
    set code [catch {uplevel 1 $script} result]
    puts [format "%-58s -> %s%s" [string trim $script] [expr {$code ? "error: " : ""}] $result]
    return $result
}

puts "== A new post office in $po"
exec $tool create $po --admin postmaster << $password(postmaster)\n
exec $tool add-user $po alice << $password(alice)\n
exec $tool add-user $po bob << $password(bob)\n
puts [exec $tool check $po]

puts "\n== Signing on"
show {prx_Query}
set admin [show {prx_Open $po postmaster $password(postmaster)}]
set alice [show {prx_Open $po alice $password(alice)}]
show {prx_Open $po alice wrong-password}
show {prx_Open $po nobody x}
show {prx_Open $missing alice $password(alice)}

puts "\n== Running the directory (administrator)"
set password(carol) [newPassword]
show {prx_DirAddUsr $admin carol -L {Carol, kitchen} $password(carol)}
show {prx_DirAddUsr $admin dave -L {Dave, stores} [newPassword]}
show {prx_DirAddUsr $admin partner -apartner@example.org {Our supplier}}
show {prx_DirAddUsr $alice eve}
show {prx_DirList $admin}
show {prx_DirList $admin N}
show {prx_DirInfo $admin partner}
set password(carol) [newPassword]
show {prx_DirSetUsrPW $admin carol $password(carol)}
set carol [show {prx_Open $po carol $password(carol)}]
show {prx_DirDelUsr $admin dave}

puts "\n== Mailing lists"
show {prx_GrpAdd $admin kitchen}
show {prx_GrpAddUsr $admin kitchen bob}
show {prx_GrpAddUsr $admin kitchen carol}
show {prx_GrpAdd $admin everyone}
show {prx_GrpAddUsr $admin everyone kitchen}
show {prx_GrpAddUsr $admin everyone alice}
show {prx_GrpList $admin}
show {prx_GrpListUsr $admin everyone}
show {prx_GrpAdd $alice friends}
show {prx_GrpAddUsr $alice friends bob}
show {prx_GrpList $alice}
show {prx_GrpList $carol}

puts "\n== Sending mail"
file mkdir $work
set report [file join $work menu.txt]
set f [open $report w]
puts $f "Monday: soup. Tuesday: stew."
close $f
show {prx_MsgSend $alice bob "Menu for next week" "Bob, the menu is attached." $report}
show {prx_MsgSend $alice everyone "Staff lunch" "Friday at noon, everyone."}
show {prx_MsgSend $alice friends "Cinema?" "Tonight?"}
show {prx_MsgSend $alice nobody "Lost" "Nobody reads this."}
set bob [show {prx_Open $po bob $password(bob)}]
show {prx_MsgUnread $bob}
set inbox [show {prx_MsgScan $bob inbox}]

puts "\n== Reading mail"
set first [lindex $inbox 0]
show {prx_MsgItems $bob $first}
show {prx_MsgText $bob $first}
cd $work
file delete $report
show {prx_MsgFile $bob $first}
puts "   saved: [string trim [read [set f [open menu.txt]]]][close $f]"

puts "\n== Answering and forwarding"
show {prx_MsgReply $bob $first "Thanks, looks good."}
show {prx_MsgForward $bob $first carol "Carol, for the kitchen."}
show {prx_MsgScan $alice}
show {prx_MsgScan $carol}
show {prx_MsgScan $bob log}

puts "\n== Keeping the mailbox"
show {prx_MsgMarkRead $bob $first}
show {prx_MsgMove $bob [lindex $inbox 5] Staff}
show {prx_MsgListFolder $bob}
show {prx_MsgScan $bob folder Staff}
show {prx_MsgDel $bob [lindex $inbox 10]}
show {prx_MsgScan $bob inbox}
show {prx_MsgUnread $bob}
show {prx_MsgScan $alice inbox}
show {prx_MsgDel $alice $first}

puts "\n== Signing off"
show {prx_Close $alice}
show {prx_Close $alice}
show {prx_Stop}
show {prx_Close $bob}

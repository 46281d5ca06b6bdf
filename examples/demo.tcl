# A tour of Postrix on a post office of its own.
#
#   tclsh examples/demo.tcl DIR
#
# makes a new post office in DIR (which must not exist or be empty) with
# postrix-po, then works it through the prx_* commands and prints what each
# step answers. `make demo` runs it in a fresh temporary folder.
package require Postrix

if {[llength $argv] != 1} {
    puts stderr "usage: tclsh demo.tcl DIR"
    exit 2
}
set po [lindex $argv 0]
set tool [expr {[info exists env(POSTRIX_PO)] ? $env(POSTRIX_PO) : "postrix-po"}]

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
show {prx_Open $po/missing alice $password(alice)}

puts "\n== Signing off"
show {prx_Close $alice}
show {prx_Close $alice}
set bob [show {prx_Open $po bob $password(bob)}]
show {prx_Stop}
show {prx_Close $bob}

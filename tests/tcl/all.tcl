# Runs the Tcl tests: every *.test in this folder, or those named by -file.
# Exits non-zero when any test fails or a test file stops with an error
# before its end, so ctest and CI see the failure.
package require tcltest 2.5
namespace import ::tcltest::*

configure -testdir [file dirname [file normalize [info script]]] -singleproc 1 {*}$argv

set ::postrixFailed 0
proc ::tcltest::cleanupTestsHook {} {
    incr ::postrixFailed $::tcltest::numTests(Failed)
}
set fileFailed [runAllTests]
# Folders the tests made and left (a test that failed before its clean-up)
# go too, unless POSTRIX_KEEP_FOLDERS asks to keep them for a look.
if {![info exists ::env(POSTRIX_KEEP_FOLDERS)]} {
    if {[llength [info commands removeLeftPostOffices]]} {
        removeLeftPostOffices
    }
    set base [expr {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne "" ? $::env(TMPDIR) : "/tmp"}]
    foreach dir [glob -nocomplain -directory $base -types d postrix-tcl-[pid]-*] {
        catch {file delete -force $dir}
    }
}
exit [expr {$fileFailed || $::postrixFailed > 0}]

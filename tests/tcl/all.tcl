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
# go too (helpers.tcl).
if {[llength [info commands removeOwnFolders]]} {
    removeOwnFolders
}
exit [expr {$fileFailed || $::postrixFailed > 0}]

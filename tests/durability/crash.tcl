# The crash suite: a child tclsh runs the workload (sends, with attachments
# and to lists, moves, deletes) and is killed with SIGKILL at random
# moments; after each kill the post office must hold every acknowledged
# message exactly once, intact, and pass its check. 50 kills in the short
# form, 500 under POSTRIX_SOAK, 20 in a sanitizer build.
source [file join [file dirname [info script]] harness.tcl]

set rounds [expr {[soak] ? 500 : [sanitized] ? 20 : 50}]
killLoop crash [setting POSTRIX_ROUNDS $rounds] [list [setting POSTRIX_SHELL [info nameofexecutable]]]
finish

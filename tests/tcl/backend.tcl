# Where a test's post office is, for the tests and for the processes they
# start (which know only its path or URI): helpers.tcl and the durability
# suites' children source this.

# Whether po names a post office in PostgreSQL.
proc isPgPostOffice {po} {
    return [regexp {^postgres(ql)?://} $po]
}

# The folder under $TMPDIR (or /tmp) where the tests' temporary folders are.
proc tempBase {} {
    return [expr {[info exists ::env(TMPDIR)] && $::env(TMPDIR) ne "" ? $::env(TMPDIR) : "/tmp"}]
}

# A folder of the test's own beside post office po, gone with it: the
# folder that holds a post office folder, or for a schema t_PID_... the
# folder postrix-tcl-PID-SCHEMA made with it.
proc workFolder {po} {
    if {[isPgPostOffice $po] && [regexp {\?schema=(t_([0-9]+)_[a-z0-9_]+)$} $po -> schema pid]} {
        return [file join [tempBase] postrix-tcl-$pid-$schema]
    }
    return [file dirname $po]
}

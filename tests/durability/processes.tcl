# Helpers for the suites that run many processes at once on one post office:
# the parent starts children and collects what they print, line by line;
# a child reports one line at a time and ends on the first failure.

# --- Parent side ----------------------------------------------------------

# Collects the lines of the child name into ::output(name); at its end,
# adds "exit TEXT" if it failed and counts it off ::running.
proc readLines {name channel} {
    while {[gets $channel line] >= 0} {
        lappend ::output($name) $line
    }
    if {[eof $channel]} {
        fconfigure $channel -blocking 1
        if {[catch {close $channel} message]} {
            lappend ::output($name) "exit $message"
        }
        incr ::running -1
    }
}

# Starts script (a file beside this one) with args in ::shell as the child
# name, its output collected by readLines.
proc startChild {script name args} {
    set channel [open |[list $::shell [file join $::childFolder $script] {*}$args 2>@1] r]
    fconfigure $channel -blocking 0 -buffering line
    set ::output($name) {}
    fileevent $channel readable [list readLines $name $channel]
    incr ::running
}
set childFolder [file dirname [file normalize [info script]]]

# Waits until every child but one (the one that runs until told) has ended,
# tells that one to stop by making stopFile, and waits for it too. Answers
# the seconds from started (clock milliseconds) to the stop.
proc stopLastChild {stopFile started} {
    while {$::running > 1} {
        vwait ::running
    }
    set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
    close [open $stopFile w]
    while {$::running > 0} {
        vwait ::running
    }
    return $seconds
}

# --- Child side -----------------------------------------------------------

proc say {line} {
    puts $line
    flush stdout
}

# Runs script in the caller; on an error prints "error TEXT" and exits 1.
proc guarded {script} {
    if {[catch {uplevel 1 $script} answer]} {
        say "error [string map {\n { }} $answer]"
        exit 1
    }
    return $answer
}

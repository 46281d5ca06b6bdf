# The import suite: postrix-po import of an mbox, killed with SIGKILL at a
# random moment, then run again, round after round. After each kill the post
# office must pass `postrix-po check`; every message the import reported
# (once its batch committed) must be there; no message may be there twice;
# each one there must be whole, its text and attachment as the mbox has
# them. The last run, not killed, must find every message and take none
# twice. Each round's kill falls within the time a whole import takes
# here, so a round whose import ends first (once most messages are there)
# is not killed. 25 rounds in the short form, 100 under POSTRIX_SOAK, 8 in
# a sanitizer build.
source [file join [file dirname [info script]] harness.tcl]

set rounds [setting POSTRIX_ROUNDS [expr {[soak] ? 100 : [sanitized] ? 8 : 25}]]
set count [expr {[soak] ? 3000 : [sanitized] ? 600 : 1500}]

set po [makePostOffice postmaster pm-pw reader rd-pw]
set base [workFolder $po]
set mbox [file join $base mail.mbox]

# The mbox: message k has the subject "import k" and the text "text of k";
# every seventh an attachment of 96 KiB + k bytes (a blob file of its own).
proc attachmentOf {k} {
    string repeat [format %07d $k] [expr {(98304 + $k) / 7}]
}
proc writeMbox {path count} {
    set f [open $path w]
    fconfigure $f -translation lf
    for {set k 1} {$k <= $count} {incr k} {
        puts $f "From sender@example.org Tue Mar  5 14:07:09 2024"
        puts $f "From: Sender <sender@example.org>\nSubject: import $k\nMessage-ID: <$k@example.org>"
        if {$k % 7} {
            puts $f "Status: RO\n\ntext of $k\n"
            continue
        }
        set encoded [binary encode base64 -maxlen 76 [attachmentOf $k]]
        puts $f "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b"
        puts $f "Content-Type: text/plain\n\ntext of $k\n--b"
        puts $f "Content-Type: application/octet-stream; name=\"file-$k.bin\""
        puts $f "Content-Transfer-Encoding: base64\n\n$encoded\n--b--\n"
    }
    close $f
    # The line of each From_ line, as the import names the message.
    set f [open $path r]
    set line 0
    set k 0
    while {[gets $f text] >= 0} {
        incr line
        if {[string match "From *" $text]} {
            set ::lineOf($line) [incr k]
        }
    }
    close $f
}
writeMbox $mbox $count

# Runs the import, killed after delay ms unless it ends first; answers its
# exit status ("killed" when it was) and the lines it printed.
proc runImport {delay} {
    set channel [open |[list $::postrixTool import $::po reader --verbose --mbox $::mbox 2>@1] r]
    fconfigure $channel -blocking 0
    set ::importOutput ""
    set ::importState running
    fileevent $channel readable [list apply {{channel} {
        append ::importOutput [read $channel]
        if {[eof $channel]} {
            set ::importState ended
        }
    }} $channel]
    set timer [after $delay {set ::importState kill}]
    vwait ::importState
    after cancel $timer
    set status 0
    if {$::importState eq "kill"} {
        exec /bin/sh -c "kill -KILL [pid $channel]"
        set status killed
    }
    fconfigure $channel -blocking 1
    fileevent $channel readable {}
    append ::importOutput [read $channel]
    if {[catch {close $channel}] && $status ne "killed"} {
        set status 1
    }
    list $status [split $::importOutput \n]
}

# The message numbers the import reported, from its "taken" and "there" lines.
proc reported {lines} {
    set numbers {}
    # The last is no whole line: "" or, from an import killed while it
    # wrote, the start of one.
    foreach line [lrange $lines 0 end-1] {
        set fields [split $line \t]
        if {[lindex $fields 0] ni {taken there}} continue
        set origin [lindex $fields 1]
        lappend numbers $::lineOf([string range $origin [string last : $origin]+1 end])
    }
    return $numbers
}

# What the inbox holds: a dict from message number to its ids.
proc inboxNumbers {session} {
    set found {}
    foreach {id date sender subject state} [prx_MsgScan $session inbox] {
        dict lappend found [lindex $subject 1] $id
    }
    return $found
}

# Whether message id is message k whole; answers "" or what differs.
proc wholeProblem {session id k scratch} {
    set items [lrange [prx_MsgItems $session $id] 1 end]
    set text [prx_MsgText $session $id]
    # (In a multipart the line end before a boundary is the boundary's.)
    if {[string map {\r\n \n} [lindex $text 1]] ne "text of $k[expr {$k % 7 ? "\n" : ""}]"} {
        return "its text is {$text}"
    }
    if {$k % 7} {
        return [expr {[llength $items] == 3 ? "" : "its items are {$items}"}]
    }
    set expected [attachmentOf $k]
    if {[lrange $items 3 end] ne [list ATTACHMENT file-$k.bin [string length $expected]]} {
        return "its items are {$items}"
    }
    set here [pwd]
    cd $scratch
    try {
        prx_MsgFile $session $id
        set f [open file-$k.bin rb]
        set bytes [read $f]
        close $f
        file delete file-$k.bin
    } finally {
        cd $here
    }
    return [expr {$bytes eq $expected ? "" : "its attachment differs"}]
}

# How long an import that is not killed takes here, as the range the kills
# fall in.
set probe [makePostOffice postmaster pm-pw reader rd-pw]
set started [clock milliseconds]
exec $::postrixTool import $probe reader --mbox $mbox
set span [expr {max(50, [clock milliseconds] - $started)}]
removePostOffice $probe
note "import: $count messages, $rounds rounds, each killed within ${span} ms"

set scratch [file join $base scratch]
file mkdir $scratch
set checked {}
set kills 0
set finished 0
for {set round 1} {$round <= $rounds} {incr round} {
    lassign [runImport [expr {int(rand() * $span * 1.2)}]] status lines
    if {$status eq "killed"} {
        incr kills
    } elseif {$status != 0} {
        fail "round $round: the import failed: [join $lines \n]"
        break
    } else {
        incr finished
    }
    lassign [runTool {} check $po] code output
    if {$code} {
        fail "round $round: check failed: $output"
    }
    set session [prx_Open $po reader rd-pw]
    set found [inboxNumbers $session]
    foreach k [reported $lines] {
        if {![dict exists $found $k]} {
            fail "round $round: message $k was reported but is not there"
        }
    }
    dict for {k ids} $found {
        if {[llength $ids] != 1} {
            fail "round $round: message $k is there [llength $ids] times"
        }
        if {[dict exists $checked $k]} continue
        set problem [wholeProblem $session [lindex $ids 0] $k $scratch]
        if {$problem ne ""} {
            fail "round $round: message $k is not whole: $problem"
        }
        dict set checked $k 1
    }
    prx_Close $session
}

# The last run goes to the end: every message there, once.
lassign [runImport 600000] status lines
set session [prx_Open $po reader rd-pw]
set found [inboxNumbers $session]
prx_Close $session
if {$status != 0} {
    fail "the last import failed: [join $lines \n]"
}
if {[dict size $found] != $count || [lsort -unique [lmap ids [dict values $found] {llength $ids}]] ne "1"} {
    fail "after the last import the inbox holds [dict size $found] numbers, not $count once each"
}
if {[lindex $lines end-1] ne "Imported 0 messages of $count into 'reader', $count there already." &&
    ![string match "Imported * messages of $count into 'reader'*" [lindex $lines end-1]]} {
    fail "the last import said: [lindex $lines end-1]"
}
lassign [runTool {} check $po] code output
if {$code} {
    fail "the last check failed: $output"
}
note "import: $kills kills, $finished runs to the end, [dict size $checked] messages checked whole"
removePostOffice $po
finish

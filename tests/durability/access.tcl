# The access suite: post offices that may be read but not written, and post
# offices that are only busy.
#
# Read-only: a backup on read-only media (a read-only bind mount made and
# removed here), a post office in use seen through a read-only mount while
# its writer stays signed on, a post office whose files the account may not
# write (as nobody), and a log without its index on read-only media. check
# and queue open read-only and see every committed message; prx_Open and
# add-user refuse, saying the post office is read-only (errorCode
# {POSTRIX STATUS -1245183 read-only}); what cannot be read soundly is
# refused, never shown stale.
#
# Busy: another process holds the write lock past the busy timeout
# (POSTRIX_BUSY_TIMEOUT_MS shortens it to 200 ms here). Every write answers
# "Post office database file cannot be locked " ({POSTRIX STATUS -1310719}),
# not the "cannot be accessed" of a damaged database; reads go on; nothing
# of a refused write lands; once the lock goes every write works.
source [file join [file dirname [info script]] harness.tcl]
source [file join [file dirname [info script]] processes.tcl]

set ::env(POSTRIX_BUSY_TIMEOUT_MS) 200
set shell [setting POSTRIX_SHELL [info nameofexecutable]]
set base [makeFolder]

# Fails unless got matches the glob pattern want.
proc expect {what got want} {
    if {![string match $want $got]} {
        fail "$what: got {$got}, not {$want}"
    }
}

# What a command answers: {code result errorCode}.
proc attempt {script} {
    set code [catch {uplevel 1 $script} result]
    return [list $code $result [expr {$code ? $::errorCode : ""}]]
}

# Starts access_child.tcl with args and waits (60 s at most) for its
# "ready"; answers its channel, or "" having failed.
proc startSecond {args} {
    set channel [open |[list $::shell [file join $::childFolder access_child.tcl] {*}$args \
                            2>@1] r+]
    fconfigure $channel -blocking 0 -buffering line
    set ::secondLine ""
    fileevent $channel readable [list apply {{channel} {
        if {[gets $channel line] >= 0} {
            set ::secondLine $line
        } elseif {[eof $channel]} {
            set ::secondLine eof
        }
    }} $channel]
    set timer [after 60000 {set ::secondLine timeout}]
    vwait ::secondLine
    after cancel $timer
    fileevent $channel readable {}
    if {$::secondLine ne "ready"} {
        fail "access_child.tcl $args said: $::secondLine"
        catch {exec /bin/sh -c "kill -KILL [pid $channel]"}
        catch {close $channel}
        return ""
    }
    return $channel
}

# Tells a second process to end and waits for it.
proc stopSecond {channel} {
    if {$channel eq ""} return
    fconfigure $channel -blocking 1
    puts $channel go
    flush $channel
    while {[gets $channel line] >= 0} {
        fail "a second process said: $line"
    }
    if {[catch {close $channel} message]} {
        fail "a second process ended with: $message"
    }
}

# Mounts source read-only at target (made if missing); answers whether it
# worked and the target is not writable. Every mount is listed in ::mounts
# until unmount removes it; the suite removes those left however it ends.
set mounts {}
proc mountReadOnly {source target} {
    file mkdir $target
    if {[catch {exec mount --bind -o ro $source $target 2>@1}]} {
        if {[catch {exec mount --bind $source $target 2>@1} ::mountError]} {
            return 0
        }
        if {[catch {exec mount -o remount,bind,ro $target 2>@1} ::mountError]} {
            catch {exec umount $target}
            return 0
        }
    }
    lappend ::mounts $target
    if {[file writable $target]} {
        set ::mountError "the mount is writable"
        unmount $target
        return 0
    }
    return 1
}

proc unmount {target} {
    set ::mounts [lsearch -all -inline -not -exact $::mounts $target]
    if {[catch {exec umount $target 2>@1} message]} {
        fail "cannot unmount $target: $message"
        catch {exec umount -l $target}
    }
}

# The harness's finish, which fail calls after ten failures, unmounts first.
rename finish finishSuite
proc finish {} {
    foreach target $::mounts {
        unmount $target
    }
    finishSuite
}

try {
    # The post office: two users, a gateway entry, a message queued for it and
    # one with an attachment large enough to be a blob file.
    set po [makePostOffice postmaster pm-pw alice pw bob pw]
    set admin [prx_Open $po postmaster pm-pw]
    prx_DirAddUsr $admin relay -asmtp:ops@example.org "Outbound relay"
    prx_Close $admin
    set attachment [file join $base report.bin]
    set channel [open $attachment wb]
    puts -nonewline $channel [string repeat "read-only\n" 20000]
    close $channel
    set alice [prx_Open $po alice pw]
    prx_MsgSend $alice relay "queued first" "for the relay"
    prx_MsgSend $alice bob "with a report" "attached" $attachment
    prx_Close $alice

    set queueLine "*\trelay\tsmtp:ops@example.org\talice\tqueued first\tpresent\twaiting\t0\tnow\t"
    set readOnlyOpen [list 1 \
                          {Error. Opening session. Post office database file cannot be accessed} \
                          {POSTRIX STATUS -1245183 read-only}]

    # The read-only checks of one post office seen at path: check passes with
    # its note, queue lists queueLines, prx_Open and add-user refuse. why is the
    # reason the tools give; prefix runs the tools and the process as another
    # account.
    proc readOnlyCase {name path why queueLines {prefix {}}} {
        lassign [runToolAs $prefix {} check $path] code output
        expect "$name: check" [list $code $output] [list 0 "note: the post office is read-only\
            ($why): checked as it stands, nothing removed\n$path: no problems found."]
        lassign [runToolAs $prefix {} queue $path] code output
        expect "$name: queue" [list $code [split $output \n]] [list 0 $queueLines]
        set opened [inOwnProcess [format {
            set code [catch {prx_Open %s alice pw} answer]
            puts [list $code $answer [expr {$code ? $::errorCode : ""}]]
        } [list $path]] $prefix]
        expect "$name: prx_Open" $opened $::readOnlyOpen
        lassign [runToolAs $prefix pw\n add-user $path carol] code output
        expect "$name: add-user" [list $code $output] \
            [list 1 "postrix-po add-user: the post office in '$path' is read-only: $why"]
    }

    set cases 0
    # Read-only media and file modes are those of SQLite's files.
    set sqlite [expr {$::postrixBackend eq "sqlite"}]
    set mountable [expr {$sqlite && [mountReadOnly [makeFolder] [file join $base probe]]}]
    if {!$sqlite} {
        note "access: a post office in PostgreSQL has no files: the read-only cases are skipped"
    } elseif {$mountable} {
        unmount [file join $base probe]

        # A backup on read-only media: no log, no index, and none can be made.
        set copy [file join $base copy]
        lassign [runTool {} backup $po $copy] code output
        expect "backup" $code 0
        set media [file join $base media]
        if {[mountReadOnly $copy $media]} {
            readOnlyCase "a backup on read-only media" $media \
                "its file system is mounted read-only" [list $queueLine]
            # A backup of the backup, from the read-only media.
            set again [file join $base again]
            lassign [runTool {} backup $media $again] code output
            expect "a backup from read-only media" $code 0
            lassign [runTool {} check $again] code output
            expect "a backup from read-only media: check" [list $code $output] \
                [list 0 "$again: no problems found."]
            unmount $media
            incr cases
        }

        # A post office in use, through a read-only mount: its writer stays
        # signed on, so the last message lives only in the log, which the
        # reader finds through the index the writer keeps.
        set writer [startSecond send $po alice pw relay "queued last"]
        set view [file join $base view]
        if {$writer ne "" && [mountReadOnly $po $view]} {
            if {![file exists $po/postoffice.db-wal] || [file size $po/postoffice.db-wal] == 0} {
                fail "a post office in use: the writer left no log to read"
            }
            readOnlyCase "a post office in use, read-only" $view \
                "its file system is mounted read-only" \
                [list $queueLine "*\trelay\tsmtp:ops@example.org\talice\tqueued last\tpresent\twaiting\t0\tnow\t"]
            unmount $view
            incr cases
        }
        stopSecond $writer

        # A log with commits in it but no index, on read-only media: it cannot
        # be read soundly, so it is refused instead of shown without them.
        set writer [startSecond send $po alice pw relay "in the log only"]
        set torn [file join $base torn]
        file mkdir $torn
        file copy $po/postoffice.db $po/postoffice.db-wal $torn
        exec /bin/sh -c "kill -KILL [pid $writer]"
        catch {close $writer}
        set tornMedia [file join $base torn-media]
        if {[mountReadOnly $torn $tornMedia]} {
            foreach verb {check queue} {
                lassign [runTool {} $verb $tornMedia] code output
                expect "a log without its index: $verb" [list $code $output] [list 1 \
                    "postrix-po $verb: database: the write-ahead log\
                     $tornMedia/postoffice.db-wal cannot be read without its index (-shm), which\
                     cannot be made here; copy the post office to writable storage to read it"]
            }
            unmount $tornMedia
            incr cases
        }
    } else {
        note "access: no read-only mount can be made here ($mountError): the cases on read-only\
              media are skipped"
    }

    # Files the account may not write: root's post office, readable by all, as
    # nobody. The tools work read-only; prx_Open refuses.
    if {!$sqlite} {
    } elseif {[testConstraint asNobody]} {
        file attributes $po -permissions 0755
        # The killed writer's last message is in the log still, read through an
        # index that nobody may not write.
        readOnlyCase "files without write permission" $po "its folder is not writable" \
            [list $queueLine "*\trelay\tsmtp:ops@example.org\talice\tqueued last\tpresent\twaiting\t0\tnow\t" \
                 "*\trelay\tsmtp:ops@example.org\talice\tin the log only\tpresent\twaiting\t0\tnow\t"] $::asNobody
        file attributes $po -permissions 0700
        incr cases
    } else {
        note "access: setpriv or the account nobody is missing: the case of files without write\
              permission is skipped"
    }
    lassign [runTool {} check $po] code output
    expect "the post office after the read-only cases: check" [list $code $output] {0 *}
    note "access: $cases read-only cases"

    # --- A busy post office -------------------------------------------------------

    set alice [prx_Open $po alice pw]
    set bob [prx_Open $po bob pw]
    set admin [prx_Open $po postmaster pm-pw]
    set inbox [prx_MsgScan $bob]
    set locked "Post office database file cannot be locked "
    set lockedCode {POSTRIX STATUS -1310719}
    set holder [startSecond hold [expr {$sqlite ? [file join $po postoffice.db] : $po}]]
    if {$holder ne ""} {
        expect "busy: a send" [attempt {prx_MsgSend $alice bob "while busy" "refused"}] \
            [list 1 "Error. Sending message. $locked" $lockedCode]
        expect "busy: a delete" [attempt {prx_MsgDel $bob [lindex $inbox 0]}] \
            [list 1 "Error. Removing message. $locked" $lockedCode]
        expect "busy: adding a user" [attempt {prx_DirAddUsr $admin carol -L "" pw}] \
            [list 1 "Error. Adding user name. $locked" $lockedCode]
        expect "busy: a scan" [attempt {prx_MsgScan $bob}] [list 0 $inbox ""]
        expect "busy: postrix-po add-user" [runTool pw\n add-user $po dave] [expr {$sqlite
            ? {1 {postrix-po add-user: database: database is locked}}
            : {1 {postrix-po add-user: post office database: database is locked (*lock timeout)}}}]
        stopSecond $holder

        expect "no longer busy: the inbox" [prx_MsgScan $bob] $inbox
        expect "no longer busy: a send" [attempt {prx_MsgSend $alice bob "after" "works"}] \
            {0 ok. {}}
        expect "no longer busy: a delete" [attempt {prx_MsgDel $bob [lindex $inbox 0]}] {0 ok. {}}
        expect "no longer busy: adding a user" [attempt {prx_DirAddUsr $admin carol -L "" pw}] \
            {0 ok. {}}
        lassign [runTool {} check $po] code output
        expect "no longer busy: check" [list $code $output] {0 *}
        note "access: writes to a post office busy past the timeout answered \"$locked\""
    }
    foreach session [list $alice $bob $admin] {
        prx_Close $session
    }
} on error {message options} {
    fail "the suite stopped: [dict get $options -errorinfo]"
}
foreach target $mounts {
    unmount $target
}
catch {removePostOffice $po}
removeFolder $base
finish

# The fault suite, run in postrix-faultsh: each operation of a table is run
# with its n-th database write, database sync, SQLite allocation, file write,
# file sync or file read failing, once and from then on, for n = 1, 2, ... until the
# operation runs without meeting the fault. Each time the operation must
# either succeed wholly or fail with "Error. ..." and a status text that
# names the fault, changing nothing; the post office must pass its check;
# no partial saved file may be left; and once the fault is cleared the same
# operation must work. Then a full disk: a small tmpfs where one can be
# mounted, else ENOSPC simulated by the fault layer.
#
# Short form: allocation faults at every n up to 40 (where an operation's
# last steps after its commit fall), then at every 7th; in a sanitizer
# build, every 5th and then every 23rd. POSTRIX_SOAK tries every n.
source [file join [file dirname [info script]] harness.tcl]

set allocStrides [expr {[soak] ? {1 1} : [sanitized] ? {5 23} : {1 7}}]

# The step from the n-th operation to the next one to fail.
proc nextStride {kind n} {
    if {$kind ne "alloc"} {
        return 1
    }
    return [lindex $::allocStrides [expr {$n >= 40}]]
}

# The status texts a failure may end with, per kind of fault.
set allowedTexts {
    write {{Post office database file cannot be accessed}}
    write-full {{Insufficient disk space}}
    sync {{Post office database file cannot be accessed}}
    alloc {{Insufficient memory}}
    filewrite {{Write failure}}
    filewrite-full {{Insufficient disk space}}
    filesync {{Write failure}}
    fileread {{Read failure}}
}

set po [makePostOffice postmaster pm-pw u1 pw u2 pw u3 pw u4 pw]
set work [makeFolder]
set saveDir [makeFolder]
set admin [prx_Open $po postmaster pm-pw]
prx_GrpAdd $admin team
foreach member {u2 u3 u4} {
    prx_GrpAddUsr $admin team $member
}
foreach user {u1 u2 u3 u4} {
    set s($user) [prx_Open $po $user pw]
}

proc makeFile {name size} {
    set path [file join $::work $name]
    set channel [open $path wb]
    puts -nonewline $channel [string range [string repeat "$name-0123456789\0" \
                                                [expr {$size / 10 + 1}]] 0 [expr {$size - 1}]]
    close $channel
    return $path
}
set small [makeFile small.txt 5000]
set large [makeFile large.bin 300000]

# Mail from outside: a short message kept in its row, and one with a large
# base64 attachment spooled into a blob file.
proc makeMessage {name bytes} {
    set path [file join $::work $name]
    set channel [open $path wb]
    puts -nonewline $channel $bytes
    close $channel
    return $path
}
set outsideSmall [makeMessage small.eml \
    "From: Ann <ann@example.net>\nSubject: short\n\nA short message from outside.\n"]
set outsideLarge [makeMessage large.eml [string cat \
    "From: Ann <ann@example.net>\nSubject: large\nContent-Type: multipart/mixed; boundary=b\n\n" \
    "--b\n\nThe file.\n--b\nContent-Type: application/octet-stream; name=large.bin\n" \
    "Content-Transfer-Encoding: base64\n\n" \
    [string repeat "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\n" 2000] \
    "--b--\n"]]

# A message from outside in u4's inbox, taken in with no fault armed.
proc takenInMessage {} {
    return [lindex [postrix_takein $::po u4 $::outsideLarge] 1]
}

# The newest message of user's inbox.
proc newest {user} {
    set rows [prx_MsgScan $::s($user)]
    return [lindex $rows end-3]
}

# A message in u2's inbox with a large attachment, sent with no fault armed.
proc freshMessage {} {
    prx_MsgSend $::s(u1) u2 "fresh" "a message to work on" $::large
    return [newest u2]
}

# A new user holding a message with a large attachment, whose removal
# releases a blob file; answers the name.
proc userWithMail {} {
    set name gone[incr ::userNumber]
    prx_DirAddUsr $::admin $name -L "to be removed" pw
    prx_MsgSend $::s(u1) $name "for $name" "a message to release" $::large
    # Without the sender's log entry the user's copy is the only holder.
    prx_MsgDel $::s(u1) [lindex [prx_MsgScan $::s(u1) log] end-3]
    return $name
}

# The state an operation may change: messages per mailbox and place, unread
# counts, directory entries, list members, and blob files.
proc fingerprint {} {
    set print {}
    foreach user {u1 u2 u3 u4} {
        set session $::s($user)
        lappend print $user [expr {[llength [prx_MsgScan $session]] / 4}] \
            [expr {[llength [prx_MsgScan $session log]] / 4}] [prx_MsgUnread $session]
        foreach folder [prx_MsgListFolder $session] {
            lappend print $folder [expr {[llength [prx_MsgScan $session folder $folder]] / 4}]
        }
    }
    lappend print [llength [prx_DirList $::admin]] [prx_GrpListUsr $::admin team]
    lappend print [llength [glob -nocomplain -directory [file join $::po blobs] *]]
    return $print
}

# Removes every message, so each round of attempts starts from small
# mailboxes.
proc clearMailboxes {} {
    foreach user {u1 u2 u3 u4} {
        set session $::s($user)
        set forms [list {} log]
        foreach folder [prx_MsgListFolder $session] {
            lappend forms [list folder $folder]
        }
        foreach form $forms {
            foreach {id date sender subject} [prx_MsgScan $session {*}$form] {
                prx_MsgDel $session $id
            }
        }
    }
    # A message for the operations that answer or forward one.
    prx_MsgSend $::s(u1) u3 "to answer" "a message to answer" $::large
}

# Operations: name, the kinds of fault that can touch them, the script to
# prepare each attempt (its result is $target), the operation. Reading a
# message answers no error when a fetch fails (the item is left out), so
# there the fault suite shows only that nothing breaks.
set operations {
    send {write sync alloc} {} {prx_MsgSend $s(u1) u2 "plain" "a plain message"}
    send-small-attachment {write sync alloc filewrite} {}
        {prx_MsgSend $s(u1) u3 "small" "with a small attachment" $small}
    send-large-attachment {write sync alloc filewrite filesync fileread} {}
        {prx_MsgSend $s(u1) u3 "large" "with a large attachment" $large}
    send-to-list {write sync alloc filewrite filesync fileread} {}
        {prx_MsgSend $s(u1) team "to the team" "to a list, with an attachment" $large}
    reply {write sync alloc} {newest u3} {prx_MsgReply $s(u3) $target "a reply"}
    forward {write sync alloc} {newest u3} {prx_MsgForward $s(u3) $target u4 "forwarded"}
    mark-read {write sync alloc} {freshMessage} {prx_MsgMarkRead $s(u2) $target}
    move {write sync alloc} {freshMessage} {prx_MsgMove $s(u2) $target kept}
    delete {write sync alloc} {freshMessage} {prx_MsgDel $s(u2) $target}
    scan {alloc} {} {prx_MsgScan $s(u3)}
    read {alloc fileread} {newest u3}
        {prx_MsgItems $s(u3) $target; prx_MsgText $s(u3) $target all}
    add-user {write sync alloc} {incr ::userNumber}
        {prx_DirAddUsr $admin extra$target -L "an added user" pw}
    add-member {write sync alloc} {prx_DirAddUsr $admin member[incr ::userNumber] -L c pw}
        {prx_GrpAddUsr $admin team member$::userNumber}
    remove-user {write sync alloc} {userWithMail}
        {prx_DirDelUsr $admin $target}
    take-in {write sync alloc filewrite filesync fileread} {}
        {postrix_takein $po u4 $outsideSmall $outsideLarge}
    take-in-idempotent {write sync alloc} {}
        {postrix_takein $po u4 -folder imported -idempotent $outsideSmall $outsideLarge}
    read-taken-in {alloc fileread} {takenInMessage}
        {prx_MsgItems $s(u4) $target; prx_MsgText $s(u4) $target all}
    delete-taken-in {write sync alloc} {takenInMessage} {prx_MsgDel $s(u4) $target}
}
set userNumber 0

# Whether text is the failure of an operation with a status text allowed
# for the fault.
proc clearFailure {text kind} {
    if {![string match "Error. *" $text]} {
        return 0
    }
    foreach allowed [dict get $::allowedTexts $kind] {
        if {[string match "*$allowed" $text]} {
            return 1
        }
    }
    return 0
}

array set figure {attempts 0 failed 0 survived 0}
set started [clock milliseconds]
foreach {name kinds prepare operation} $operations {
    foreach kind $kinds {
        foreach mode {once sticky} {
            foreach error [expr {$kind in {write filewrite} ? {io full} : {io}}] {
                clearMailboxes
                set textKind [expr {$error eq "full" ? "$kind-full" : $kind}]
                for {set n 1} {1} {incr n [nextStride $kind $n]} {
                    set target [eval $prepare]
                    set before [fingerprint]
                    postrix_fault arm $kind $n $mode $error
                    set code [catch $operation answer]
                    lassign [postrix_fault disarm] seen fired
                    set after [fingerprint]
                    set where "$name, $mode $textKind fault at $n"
                    incr figure(attempts)
                    if {!$fired} {
                        if {$code} {
                            fail "$where: failed with no fault: $answer"
                        }
                        break
                    }
                    if {$code} {
                        incr figure(failed)
                        if {![clearFailure $answer $textKind]} {
                            fail "$where: the error is \"$answer\""
                        }
                        if {$after ne $before} {
                            fail "$where: the failing operation changed the post office:\
                                  {$before} became {$after}"
                        }
                    } else {
                        incr figure(survived)
                    }
                    set problems [postrix_fault check $po]
                    if {[llength $problems]} {
                        fail "$where: the check found: [join $problems {; }]"
                    }
                    if {$code && [catch $operation answer]} {
                        fail "$where: once the fault cleared it still fails: $answer"
                    }
                }
            }
        }
    }
}
note [format "faults: %d attempts, %d failed cleanly, %d succeeded despite the fault (%.0f s)" \
          $figure(attempts) $figure(failed) $figure(survived) \
          [expr {([clock milliseconds] - $started) / 1000.0}]]

# --- Saving an attachment that fails part-way --------------------------------

# The save of a 3 MiB attachment, whose copy takes several writes and reads,
# failing at each of them, once (the engine may recover: a failed in-kernel
# copy goes on by hand) and from then on (the save fails part-way): the file
# is either whole and answered "ok." or not there at all.
set huge [makeFile huge.bin [expr {3 * 1024 * 1024 + 17}]]
prx_MsgSend $s(u1) u2 "huge" "a huge attachment" $huge
set id [newest u2]
set here [pwd]
cd $saveDir
set saves 0
foreach {kind errors} {filewrite {io full} fileread io} {
    foreach mode {once sticky} {
        foreach error $errors {
            for {set n 1} {1} {incr n} {
                postrix_fault arm $kind $n $mode $error
                set answer [prx_MsgFile $s(u2) $id]
                lassign [postrix_fault disarm] seen fired
                if {!$fired} break
                incr saves
                set where "saving with $kind $n failing ($mode, $error)"
                set ok [expr {[lindex $answer end] eq "ok."}]
                if {$ok && [file size huge.bin] != [file size $huge]} {
                    fail "$where answered ok. for a file of [file size huge.bin] bytes"
                }
                if {!$ok && [file exists huge.bin]} {
                    fail "$where left a partial file of [file size huge.bin] bytes"
                }
                file delete huge.bin
            }
            set answer [prx_MsgFile $s(u2) $id]
            if {[lindex $answer end] ne "ok." || [file size huge.bin] != [file size $huge]} {
                fail "saving once the fault cleared did not work: $answer"
            }
            file delete huge.bin
        }
    }
}
cd $here
note "faults: $saves saves with a failing write or read left no partial file"

# --- Stored content of another length than recorded ----------------------------

# The blob file of the 3 MiB attachment cut short (to nothing, at a chunk
# boundary, by one byte) or grown by one byte, as damage or a bad restore
# leaves it: every read of it fails as a read failure. A save answers no
# "ok." and leaves no file, prx_MsgText leaves the item out, a forward is
# refused; once the file is whole again, the save works.
set blob {}
foreach path [glob -directory [file join $po blobs] *] {
    if {[file size $path] == [file size $huge]} {
        set blob $path
    }
}
set whole [file join $work whole-blob]
file copy $blob $whole
cd $saveDir
set hugeSize [file size $huge]
foreach length [list 0 [expr {1024 * 1024}] [expr {$hugeSize - 1}] [expr {$hugeSize + 1}]] {
    set channel [open $blob r+]
    if {$length < $hugeSize} {
        chan truncate $channel $length
    } else {
        seek $channel 0 end
        puts -nonewline $channel x
    }
    close $channel
    set where "with its blob file at $length of $hugeSize bytes"
    set answer [prx_MsgFile $s(u2) $id]
    if {[lindex $answer end] eq "ok." || [file exists huge.bin]} {
        fail "$where a save answered {$answer} and left\
              [expr {[file exists huge.bin] ? [file size huge.bin] : 0}] bytes"
    }
    file delete huge.bin
    if {"huge.bin" in [prx_MsgText $s(u2) $id all]} {
        fail "$where prx_MsgText answered the item"
    }
    if {![catch {prx_MsgForward $s(u2) $id u3} answer] ||
        ![string match "Error. Sending message. Read failure" $answer]} {
        fail "$where a forward answered \"$answer\""
    }
    file copy -force $whole $blob
}
set answer [prx_MsgFile $s(u2) $id]
if {[lindex $answer end] ne "ok." || [file size huge.bin] != $hugeSize} {
    fail "once its blob file was whole again a save answered {$answer}"
}
file delete huge.bin $whole
cd $here
note "faults: a blob file cut short or grown failed its save, text read and forward"

# --- A full disk ------------------------------------------------------------

# Sends with attachments into a post office on a disk that fills until one
# fails, which must say the disk is full; then the check must pass, and once
# free (a script) has made room again, the next send must work. Answers the
# number of sends that worked.
proc fullDiskCase {po sessions free} {
    set sender [dict get $sessions u1]
    for {set sent 0} {$sent < 1000} {incr sent} {
        if {[catch {prx_MsgSend $sender u2 "fill $sent" "filling" $::large} answer]} break
    }
    if {![string match "Error. *Insufficient disk space" $answer]} {
        fail "on a full disk a send answered \"$answer\""
    }
    set problems [postrix_fault check $po]
    if {[llength $problems]} {
        fail "full disk: the check found: [join $problems {; }]"
    }
    uplevel #0 $free
    if {[catch {prx_MsgSend $sender u2 "after" "space again" $::large} answer]} {
        fail "full disk: once space was freed a send failed: $answer"
    }
    return $sent
}

set tmpfs [file join [makeFolder] disk]
file mkdir $tmpfs
set mounted [expr {![catch {exec mount -t tmpfs -o size=6m tmpfs $tmpfs 2>@1}]}]
if {$mounted} {
    try {
        set fullPo [file join $tmpfs po]
        lassign [runTool pm-pw\n create $fullPo --admin postmaster] code output
        lassign [runTool pw\n add-user $fullPo u1] code output
        lassign [runTool pw\n add-user $fullPo u2] code output
        set sessions [dict create u1 [prx_Open $fullPo u1 pw] u2 [prx_Open $fullPo u2 pw]]
        # Fill all but about a megabyte.
        set filler [file join $tmpfs filler]
        set free [lindex [exec df -B1 --output=avail $tmpfs] end]
        set channel [open $filler wb]
        puts -nonewline $channel [string repeat x [expr {$free - 1024 * 1024}]]
        close $channel
        set sent [fullDiskCase $fullPo $sessions [list file delete $filler]]
        # A save onto the full disk leaves no partial file.
        set channel [open [file join $tmpfs filler] wb]
        catch {puts -nonewline $channel [string repeat x [expr {8 * 1024 * 1024}]]; flush $channel}
        catch {close $channel}
        cd $tmpfs
        set id [lindex [prx_MsgScan [dict get $sessions u2]] end-3]
        set answer [prx_MsgFile [dict get $sessions u2] $id]
        if {[lindex $answer end] eq "ok." || [file exists large.bin]} {
            fail "full disk: a save answered {$answer} and left [expr {[file exists large.bin] ?
                  [file size large.bin] : 0}] bytes"
        }
        cd $here
        dict for {user session} $sessions {
            prx_Close $session
        }
        note "faults: a real 6 MiB tmpfs filled after $sent sends; the post office stayed sound"
    } finally {
        cd $here
        catch {exec umount -l $tmpfs}
    }
} else {
    set sessions [dict create u1 $s(u1) u2 $s(u2)]
    postrix_fault arm write 20 sticky full
    set sent [fullDiskCase $po $sessions {postrix_fault disarm}]
    note "faults: no tmpfs could be mounted; a simulated full disk failed send $sent cleanly"
}

# --- Deleting on a full disk --------------------------------------------------

# On a disk filled to its last block a user must still be able to delete
# mail: in a session opened before the disk filled, and after signing on
# anew once every process had closed the post office (the first opening
# makes the WAL index). The messages deleted free no space of their own
# (the sender's log still holds them), so only the post office's reserve
# can make room for their commits. Each delete must answer ok., and
# `postrix-po check` must pass on the full disk; once deletes that free
# space have run, the reserve must be whole again.
proc fillDisk {path} {
    catch {exec dd if=/dev/zero of=$path bs=4096 2>@1}
}

# Deletes the first count messages of session's inbox, or of its log with
# form "log", failing the suite for each that does not answer ok.
proc deleteOnFullDisk {session form count where} {
    set rows [lrange [prx_MsgScan $session {*}$form] 0 [expr {4 * $count - 1}]]
    foreach {id date sender subject} $rows {
        if {[catch {prx_MsgDel $session $id} answer] || $answer ne "ok."} {
            fail "full disk, $where: deleting \"$subject\" answered \"$answer\""
        }
    }
}

proc allocatedBytes {path} {
    return [lindex [exec du --block-size=1 $path] 0]
}

set disk [file join [makeFolder] disk]
file mkdir $disk
if {[catch {exec mount -t tmpfs -o size=4m tmpfs $disk 2>@1} why]} {
    note "faults: deleting on a full disk not tried: no tmpfs could be mounted ($why)"
} else {
    try {
        set diskPo [file join $disk po]
        runTool pm-pw\n create $diskPo --admin postmaster
        runTool pw\n add-user $diskPo u1
        runTool pw\n add-user $diskPo u2
        set sender [prx_Open $diskPo u1 pw]
        set reader [prx_Open $diskPo u2 pw]
        for {set i 0} {$i < 6} {incr i} {
            prx_MsgSend $sender u2 "large $i" "with an attachment" $large
            prx_MsgSend $sender u2 "plain $i" "text only"
        }
        fillDisk [file join $disk filler1]
        deleteOnFullDisk $reader {} 5 "session open"
        # The sender's copies of those: their attachments go, space returns.
        deleteOnFullDisk $sender log 5 "deleting what frees space"
        set reserve [file join $diskPo postoffice.reserve]
        if {[allocatedBytes $reserve] < 1048576} {
            fail "full disk: once space returned the reserve holds [allocatedBytes $reserve] bytes"
        }
        prx_Close $sender
        prx_Close $reader
        fillDisk [file join $disk filler2]
        if {[catch {prx_Open $diskPo u2 pw} reader]} {
            fail "full disk: signing on anew answered \"$reader\""
        } else {
            deleteOnFullDisk $reader {} 5 "signed on anew"
            prx_Close $reader
        }
        lassign [runTool {} check $diskPo] code output
        if {$code} {
            fail "full disk: postrix-po check answered $code: $output"
        }
        note "faults: on a full 4 MiB tmpfs 10 deletes that freed nothing of their own worked"
    } finally {
        catch {exec umount -l $disk}
    }
}

foreach user {u1 u2 u3 u4} {
    prx_Close $s($user)
}
prx_Close $admin

# --- Opening a post office ----------------------------------------------------

# With no session open, signing on opens the database anew: its connection,
# its schema check, its statements. Failing there must answer a clear error
# and leave nothing open, and the next sign-on must work.
set opens 0
foreach kind {alloc write sync} {
    for {set n 1} {1} {incr n [nextStride $kind $n]} {
        postrix_fault arm $kind $n once
        set code [catch {prx_Open $po u1 pw} answer]
        lassign [postrix_fault disarm] seen fired
        if {!$code} {
            prx_Close $answer
        }
        if {!$fired} break
        incr opens
        if {!$code} continue
        if {![string match "Error. Opening *" $answer]} {
            fail "signing on with $kind $n failing answered \"$answer\""
        }
        if {[catch {prx_Open $po u1 pw} answer]} {
            fail "signing on once $kind $n had failed still fails: $answer"
        } else {
            prx_Close $answer
        }
    }
}
note "faults: $opens sign-ons that opened the post office under a fault"
removePostOffice $po
removeFolder $work
removeFolder $saveDir
removeFolder [file dirname $tmpfs]
removeFolder [file dirname $disk]
finish

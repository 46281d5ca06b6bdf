# postrix-po import of an mbox of 20,000 generated messages (one in ten with
# an attachment, six in ten read), against Dovecot (the reference peer,
# bench/dovecot.tcl) taking the same file in with doveadm import. Each run
# of either imports into a folder of its own, so both store every message
# every time, into a store that grows alike.
#
# Then one message with a 256 MiB base64 attachment (16 MiB under QUICK=1):
# postrix-po import parses and stores it and prx_MsgFile saves the
# attachment, against base64 -d of the same base64 text into a file that is
# then synced. The import's peak memory above that of importing a small
# message, and prx_MsgFile's above the process before it, must stay under
# 64 MiB: the message streams.

namespace eval workload {}

# workload::mbox path n --
#   Writes an mbox of n messages made by the generator, each with a From_
#   line, a Status field for the read ones and its lines quoted as mboxrd
#   quotes them.
proc workload::mbox {path n} {
    set attachments {}
    foreach file [gen::attachmentFiles [file join $bench::work files] 20] {
        set f [open $file rb]
        set bytes [read $f]
        close $f
        lappend attachments [list [file tail $file] [binary encode base64 -maxlen 76 $bytes]]
    }
    set f [open $path w]
    fconfigure $f -translation lf -encoding utf-8 -buffersize 1048576
    set when 1700000000
    for {set i 0} {$i < $n} {incr i} {
        set mail [gen::mail]
        set from [string tolower [gen::pick $gen::firsts]]@example.org
        incr when [expr {1 + [gen::int 600]}]
        set date [clock format $when -format {%a, %d %b %Y %H:%M:%S +0000} -gmt 1]
        puts $f "From $from [clock format $when -format {%a %b %e %H:%M:%S %Y} -gmt 1]"
        puts $f "Message-ID: <$i.$when@example.org>"
        puts $f "Date: $date"
        puts $f "From: [string totitle [gen::pick $gen::firsts]] <$from>"
        puts $f "To: reader@example.org"
        puts $f "Subject: [dict get $mail subject]"
        puts $f "MIME-Version: 1.0"
        set body [regsub -all -line {^(>*From )} [dict get $mail body] {>\1}]
        if {[dict get $mail attach]} {
            lassign [gen::pick $attachments] name base64
            set boundary "=_bench$i"
            puts $f "Content-Type: multipart/mixed; boundary=\"$boundary\""
            if {[dict get $mail read]} {
                puts $f "Status: RO"
            }
            puts $f ""
            puts $f "--$boundary"
            puts $f "Content-Type: text/plain; charset=utf-8"
            puts $f ""
            puts $f $body
            puts $f "--$boundary"
            puts $f "Content-Type: application/octet-stream; name=\"$name\""
            puts $f "Content-Disposition: attachment; filename=\"$name\""
            puts $f "Content-Transfer-Encoding: base64"
            puts $f ""
            puts $f $base64
            puts $f "--$boundary--"
        } else {
            puts $f "Content-Type: text/plain; charset=utf-8"
            if {[dict get $mail read]} {
                puts $f "Status: RO"
            }
            puts $f ""
            puts $f $body
        }
        puts $f ""
    }
    close $f
}

# workload::peakKiB command --
#   Runs command (a list) and answers the peak resident memory of its
#   process in KiB, as the kernel counts it for a child (getrusage).
proc workload::peakKiB {command} {
    set script {import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)}
    exec /usr/bin/python3 -c $script {*}$command
}

proc workload::run {} {
    set n [bench::size 20000 500]
    set po [bench::postoffice po]
    set admin [bench::signOn $po postmaster]
    bench::addUsers $admin {reader} 1
    prx_Close $admin
    set tool [bench::tool]

    set mboxFile [file join $bench::work generated.mbox]
    bench::progress "writing an mbox of $n messages"
    mbox $mboxFile $n
    file attributes $mboxFile -permissions 0o644

    set dv [file join $bench::work dovecot]
    file mkdir $dv
    set dovecot [dovecot::start $dv]
    try {
        set pRun 0
        set dRun 0
        set source "mbox:[file join $bench::work none]:INBOX=$mboxFile:INDEX=MEMORY"
        bench::progress "importing $n messages"
        lassign [bench::compare {
            exec $tool import $po reader --folder run[incr pRun] --mbox $mboxFile
        } {
            dovecot::doveadm $dovecot import -u bench $source run[incr dRun] all
        }] p f r
        set count [lindex [split [dovecot::doveadm $dovecot mailbox status -u bench messages \
                                     run$dRun/INBOX] =] end]
        if {$count != $n} {
            error "Dovecot took $count messages, not $n"
        }
    } finally {
        dovecot::stop $dovecot
    }
    set reader [bench::signOn $po reader]
    set taken [expr {[llength [prx_MsgScan $reader folder run$pRun]] / 4}]
    if {$taken != $n} {
        error "postrix-po import took $taken messages, not $n"
    }
    bench::timeRow "postrix-po import" "[bench::count $n] messages" $p $f 0.5 \
        "against doveadm import of the same mbox" $r

    # One large message.
    set mib [bench::size 256 16]
    set raw [file join $bench::work archive.bin]
    set base64 [file join $bench::work archive.b64]
    set eml [file join $bench::work archive.eml]
    bench::progress "writing a message with a $mib MiB attachment"
    gen::writeFile $raw [expr {$mib * 1048576}] archive
    exec base64 -w 76 $raw > $base64
    set f [open $eml w]
    puts $f "From: Archive <archive@example.org>\nSubject: The archive\nMIME-Version: 1.0"
    puts $f "Content-Type: multipart/mixed; boundary=\"=_b\"\n\n--=_b"
    puts $f "Content-Type: text/plain\n\nThe archive, as promised.\n--=_b"
    puts $f "Content-Type: application/octet-stream; name=\"archive.bin\""
    puts $f "Content-Transfer-Encoding: base64\n"
    close $f
    exec cat $base64 >> $eml
    set f [open $eml a]
    puts $f "--=_b--"
    close $f
    set small [file join $bench::work small.eml]
    set f [open $small w]
    puts $f "From: Archive <archive@example.org>\nSubject: Small\n\nA small message."
    close $f

    set out [file join $bench::work saved]
    file mkdir $out
    set decoded [file join $bench::work decoded.bin]
    set times {}
    set floors {}
    set fileGrowth 0
    # The import's memory, from runs of their own.
    set baseline [peakKiB [list $tool import $po reader --folder small $small]]
    set peak [peakKiB [list $tool import $po reader --folder measured $eml]]
    set importGrowth [expr {($peak - $baseline) / 1024.0}]
    for {set i 0} {$i < $bench::reps} {incr i} {
        set start [clock microseconds]
        exec $tool import $po reader --folder big$i $eml
        set id [lindex [prx_MsgScan $reader folder big$i] 0]
        cd $out
        bench::resetPeak
        set before [bench::rssMiB]
        set saved [prx_MsgFile $reader $id]
        set fileGrowth [expr {max($fileGrowth, [bench::peakMiB] - $before)}]
        cd $bench::work
        lappend times [expr {([clock microseconds] - $start) / 1e6}]
        if {[lindex $saved end] ne "ok." ||
            [file size [file join $out archive.bin]] != $mib * 1048576} {
            error "the attachment was not saved whole: $saved"
        }
        file delete [file join $out archive.bin]
        lappend floors [bench::seconds {
            exec base64 -d $base64 > $decoded
            exec sync $decoded
        }]
        file delete $decoded
    }
    prx_Close $reader
    bench::timeRow "import and save attachment" "$mib MiB" [bench::median $times] \
        [bench::median $floors] 2.0 "against base64 -d of the same data"
    bench::row "import memory" "$mib MiB" $importGrowth - $importGrowth <= 64 MiB \
        "peak of postrix-po import above its peak for a small message"
    bench::row "prx_MsgFile memory" "$mib MiB" $fileGrowth - $fileGrowth <= 64 MiB \
        "peak above the process before the save"
}

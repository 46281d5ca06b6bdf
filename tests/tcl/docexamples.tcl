# The examples of README.md and docs/, found and run (docs.test).
#
# Every fenced block whose language is tcl or sh is an example that runs,
# each in a fresh folder of its own; every other language (toml, cpp, a
# block with none) is shown and never run. The words after the language in
# the info string, which a reader never sees, say how an example runs:
#
#   norun    shown only: a fragment, a config excerpt, a line for a real
#            machine (systemctl, make install)
#   nopo     no post office is made first (the example makes one)
#   folder   about a post office in a folder (its files, its modes, a
#            backup, a path inside it): on the PostgreSQL backend too its
#            post office is a folder, not a schema
#   results  tcl: a line `command ;# text`, or a command with a line
#            `;# text` below it, checks that the command answers text (a
#            leading `->` is dropped; an answer of several lines goes on in
#            comment lines below)
#   server   sh: starts servers in the foreground; passes once each of its
#            --listen and --listen-tls addresses is listening and every
#            line `# postrix-...: text` of it has been logged, then is
#            stopped with SIGTERM
#
# An HTML comment just before the fence, `<!-- example: CODE -->`, holds
# code (of the example's language) run first, unseen by the reader;
# `<!-- example tcl: CODE -->` holds Tcl run first before an sh example, in
# a process of its own; `<!-- examples LANG: CODE -->` holds code run first
# in every later example of that language in the file.
#
# The fresh folder stands for the machine's root: the paths /srv/, /var/lib/,
# /tmp/, /backup/, /media/ and /home/ of an example lie inside it, and the
# folder's own path is taken out of what the example prints again. Unless
# nopo, it holds the post office /srv/mail/po (the same one at /srv/po,
# /var/lib/postrix/po and /tmp/po) of the domain example.org, with the
# administrator postmaster and the local users alice and bob, every password
# `secret`. On the PostgreSQL backend (POSTRIX_TEST_BACKEND=postgres) that
# post office is a schema of the run's cluster unless the example is marked
# folder: the example's paths of it are its URI, and the URI reads as the
# path again in what the example prints. Tcl examples find it in $po and the password in $password; sh
# examples read `secret` lines on standard input (as postrix-po does its
# passwords) and find it in $PASSWORD, $ADMIN_PASSWORD and $ALICE_PASSWORD.
# The build's postrix-po, servers and tools come first on PATH, `tclsh` is the
# shell of the test, and build/, examples/, dist/ and tests/ name the build
# and the source tree. Loopback ports are replaced by free ones, the local
# time zone is UTC+1, and a server an sh example starts in the background
# is waited for until it listens, and stopped when the example ends. Hidden Tcl code may call exampleMessage (below) for
# a message of a given id in alice's inbox.
#
# An sh example with lines starting `$ ` is a transcript: each such command
# runs in one shell in turn, and what it prints (stdout and stderr) must be
# the lines below it; a line `...` stands for any further lines.

namespace eval docexamples {
    variable sourceDir [file normalize [file join [file dirname [info script]] .. ..]]
    variable roots {/srv/ /var/lib/ /tmp/ /backup/ /media/ /home/}
    variable password secret
    # The current example's post office in PostgreSQL, and the path it is
    # shown as (prepare, localize).
    variable pgPo {}
    variable pgShownAs {}
}

# The Markdown files whose examples run.
proc docexamples::files {} {
    variable sourceDir
    set files [list [file join $sourceDir README.md]]
    foreach pattern {docs/*.md docs/*/*.md} {
        lappend files {*}[lsort [glob -nocomplain -directory $sourceDir $pattern]]
    }
    return $files
}

# Every fenced block of a file, as dicts: file (relative), line, lang, flags,
# code, setup (hidden code run first).
proc docexamples::blocks {path} {
    variable sourceDir
    set channel [open $path]
    fconfigure $channel -encoding utf-8
    set lines [split [read $channel] \n]
    close $channel
    set name [string range $path [string length $sourceDir/] end]
    set blocks {}
    set fileSetup [dict create]
    set comment {}
    set pending {}
    set inFence 0
    set inComment 0
    set number 0
    foreach line $lines {
        incr number
        if {$inFence} {
            if {[regexp {^\s*```\s*$} $line]} {
                set inFence 0
                dict set block code [join $body \n]
                lappend blocks $block
            } else {
                lappend body [string range $line [string length $indent] end]
            }
            continue
        }
        if {$inComment} {
            append comment \n$line
            if {[string match *-->* $line]} {
                set inComment 0
                set pending [docexamples::takeComment $comment fileSetup]
            }
            continue
        }
        if {[regexp {^\s*<!--} $line]} {
            set comment $line
            if {[string match *-->* $line]} {
                set pending [docexamples::takeComment $comment fileSetup]
            } else {
                set inComment 1
            }
            continue
        }
        if {[regexp {^(\s*)```\s*(\S*)\s*(.*)$} $line -> indent lang flags]} {
            set inFence 1
            set body {}
            set setup [expr {[dict exists $fileSetup $lang] ? [dict get $fileSetup $lang] : ""}]
            set tclSetup {}
            lassign $pending setupLang code
            if {$setupLang eq "tcl" && $lang ne "tcl"} {
                set tclSetup $code
            } elseif {$pending ne ""} {
                append setup \n$code
            }
            set block [dict create file $name line $number lang $lang flags $flags \
                           setup $setup tclSetup $tclSetup]
            set pending {}
            continue
        }
        if {[string trim $line] ne ""} {
            set pending {}
        }
    }
    return $blocks
}

# The language ("" for the example's own) and code of an `example:` or
# `example tcl:` comment, or "" for an `examples LANG:` one (kept in
# fileSetup for its language).
proc docexamples::takeComment {comment fileSetupVar} {
    upvar 1 $fileSetupVar fileSetup
    if {[regexp {^\s*<!--\s*example:(.*?)-->} $comment -> code]} {
        return [list {} $code]
    }
    if {[regexp {^\s*<!--\s*example\s+tcl:(.*?)-->} $comment -> code]} {
        return [list tcl $code]
    }
    if {[regexp {^\s*<!--\s*examples\s+(\S+):(.*?)-->} $comment -> lang code]} {
        dict set fileSetup $lang $code
    }
    return {}
}

# The blocks of every file that run.
proc docexamples::runnable {} {
    set examples {}
    foreach path [docexamples::files] {
        foreach block [docexamples::blocks $path] {
            if {[dict get $block lang] in {tcl sh} && "norun" ni [dict get $block flags]} {
                lappend examples $block
            }
        }
    }
    return $examples
}

# A free loopback port.
proc docexamples::freePort {} {
    set listener [socket -server {apply {args {}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $listener -sockname] 2]
    close $listener
    return $port
}

# The example's code with the fresh folder dir for the machine's root, the
# build and source tree for build/ and the others, free ports for its ports.
# Sets portsVar to the map back from free ports to the example's; one
# example's port stands for the same free port throughout its run.
proc docexamples::localize {code dir portsVar} {
    variable roots
    variable sourceDir
    upvar 1 $portsVar portsBack
    # The example's own paths first, so that the build's and the sources'
    # (which may lie under /tmp/ themselves) are not taken for them.
    set pattern "(^|\[\\s'\"=(\\\[\{\])([join [lmap root $roots {string map {/ \\/} $root}] |])"
    regsub -all $pattern $code "\\1$dir\\2" code
    set build $::env(POSTRIX_BUILD)
    set code [string map [list {$PWD/build} $build] $code]
    regsub -all {(^|[\s'"=(\[\{])build/} $code "\\1$build/" code
    regsub -all {(^|[\s'"=(\[\{])(examples|dist|tests)/} $code "\\1$sourceDir/\\2/" code
    variable ports
    foreach {- port} [regexp -all -inline {127\.0\.0\.1:(\d+)} $code] {
        if {![dict exists $ports $port]} {
            dict set ports $port [docexamples::freePort]
        }
    }
    set portsBack {}
    dict for {port free} $ports {
        lappend portsBack 127.0.0.1:$free 127.0.0.1:$port
    }
    dict for {port free} $ports {
        regsub -all "127\\.0\\.0\\.1:$port\\M" $code 127.0.0.1:$free code
        regsub -all -- "--port $port\\M" $code "--port $free" code
    }
    # The post office's paths, on PostgreSQL: its URI (read back as the
    # path the example names it by first), whose port is no example's.
    variable pgPo
    variable pgShownAs
    if {$pgPo ne ""} {
        set quotedDir [regsub -all {[][*+?{}()|\\^$.]} $dir {\\&}]
        foreach path $docexamples::poPaths {
            set pattern "$quotedDir/[string map {/ \\/} $path](?=\[\\s'\"\\\]\}\);:,\]|\$)"
            if {$pgShownAs eq "" && [regexp $pattern $code]} {
                set pgShownAs /$path
            }
            regsub -all $pattern $code [string map {& \\& \\ \\\\} $pgPo] code
        }
    }
    return $code
}

# The paths an example names its post office by, under the machine's root.
set docexamples::poPaths {srv/mail/po srv/po var/lib/postrix/po tmp/po}

# The fresh folder of one example, holding the post office unless nopo
# (or, on the PostgreSQL backend, a fresh schema holding it, in pgPo).
proc docexamples::prepare {dir block} {
    variable pgPo
    foreach sub {srv/mail var/lib/postrix tmp backup media home/alice} {
        file mkdir [file join $dir $sub]
    }
    if {"nopo" in [dict get $block flags]} {
        return
    }
    if {$::postrixBackend eq "postgres" && "folder" ni [dict get $block flags]} {
        variable pgTemplate
        set pw $docexamples::password
        if {![info exists pgTemplate]} {
            set pgTemplate [newPostOfficePath]
            ::exec $::postrixTool create $pgTemplate --admin postmaster --domain example.org \
                << $pw\n
            foreach user {alice bob} {
                ::exec $::postrixTool add-user $pgTemplate $user << $pw\n
            }
        }
        set pgPo [newPostOfficePath]
        ::exec $::postrixTool copy $pgTemplate $pgPo 2>@1
        return
    }
    variable template
    if {![info exists template]} {
        set template [file join [makeFolder] po]
        set pw $docexamples::password
        ::exec $::postrixTool create $template --admin postmaster --domain example.org << $pw\n
        foreach user {alice bob} {
            ::exec $::postrixTool add-user $template $user << $pw\n
        }
    }
    set po [file join $dir srv mail po]
    file copy $template $po
    foreach link {srv/po var/lib/postrix/po tmp/po} {
        file link -symbolic [file join $dir $link] $po
    }
}

# The folder of tool shims: tclsh as the test's own shell, and connect.tcl.
proc docexamples::shims {} {
    variable shimDir
    if {![info exists shimDir]} {
        set shimDir [makeFolder]
        set channel [open [file join $shimDir tclsh] w]
        puts $channel "#!/bin/sh\nexec '[info nameofexecutable]' \"\$@\""
        close $channel
        file attributes [file join $shimDir tclsh] -permissions 0755
        # Exits 0 when host port takes a connection, 1 otherwise.
        docexamples::writeFile [file join $shimDir connect.tcl] \
            "close \[socket \[lindex \$argv 0\] \[lindex \$argv 1\]\]\n"
    }
    return $shimDir
}

proc docexamples::environment {} {
    set pw $docexamples::password
    set path [docexamples::shims]:$::env(POSTRIX_BUILD):$::env(PATH)
    return [list PATH $path PASSWORD $pw ADMIN_PASSWORD $pw ALICE_PASSWORD $pw TZ UTC-1 \
                DOCEXAMPLE_SHIMS [docexamples::shims]]
}

# Runs a program with the environment entries env added, for a minute at
# most; answers {status output}.
proc docexamples::runProgram {env stdin args} {
    set assignments [lmap {name value} $env {string cat $name = $value}]
    set code [catch {::exec env {*}$assignments timeout 60 {*}$args << $stdin 2>@1} \
                  output options]
    if {!$code} {
        return [list 0 $output]
    }
    set errorCode [dict get $options -errorcode]
    regsub {\n?child process exited abnormally$} $output {} output
    if {[lindex $errorCode 0] eq "CHILDSTATUS"} {
        return [list [lindex $errorCode 2] $output]
    }
    return [list 1 $output]
}

proc docexamples::writeFile {path text} {
    set channel [open $path w]
    fconfigure $channel -encoding utf-8
    puts -nonewline $channel $text
    close $channel
}

# What the example printed, as it would read on the machine of the docs.
proc docexamples::unlocalize {text dir portsBack} {
    return [string map [list {*}[docexamples::pgBack] $dir/ / $dir {} {*}$portsBack] $text]
}

# The map from the example's PostgreSQL post office back to its path.
proc docexamples::pgBack {} {
    variable pgPo
    variable pgShownAs
    if {$pgPo eq ""} {
        return {}
    }
    set shown [expr {$pgShownAs ne "" ? $pgShownAs : "/srv/mail/po"}]
    return [list $pgPo $shown]
}

# Runs one example; answers "" when it ran as shown, else what went wrong.
proc docexamples::run {block} {
    variable ports {}
    variable pgPo {}
    variable pgShownAs {}
    set dir [file normalize [makeFolder]]
    try {
        docexamples::prepare $dir $block
        if {[dict get $block tclSetup] ne ""} {
            set problem [docexamples::runTcl $dir [dict create code [dict get $block tclSetup] \
                setup {} flags {}]]
            if {$problem ne ""} {
                return "its hidden Tcl code failed: $problem"
            }
        }
        switch [dict get $block lang] {
            tcl {return [docexamples::runTcl $dir $block]}
            sh {
                if {"server" in [dict get $block flags]} {
                    return [docexamples::runServer $dir $block]
                }
                if {[regexp -line {^\$ } [dict get $block code]]} {
                    return [docexamples::runTranscript $dir $block]
                }
                return [docexamples::runShell $dir $block]
            }
        }
    } finally {
        removeFolder $dir
        if {$pgPo ne ""} {
            removeFolder $pgPo
        }
    }
}

proc docexamples::runTcl {dir block} {
    set code [docexamples::localize [dict get $block code] $dir portsBack]
    set setup [docexamples::localize [dict get $block setup] $dir -]
    if {"results" in [dict get $block flags]} {
        set code [docexamples::withChecks $code]
    }
    variable pgPo
    set script [string cat \
        [list cd $dir] \n \
        [list set po [expr {$pgPo ne "" ? $pgPo : [file join $dir srv mail po]}]] \n \
        [list set password $docexamples::password] \n \
        [list set ::docexampleDir $dir] \n [list set ::docexamplePgBack [docexamples::pgBack]] \n \
        {proc docexampleCheck {line command expected} {
            set result [uplevel 1 $command]
            set back [list {*}$::docexamplePgBack $::docexampleDir/ / $::docexampleDir {}]
            set shown [string map $back $result]
            set expected [string map $back $expected]
            if {$shown ne $expected} {
                puts stderr "line $line: `$command` answered {$shown}, the example shows {$expected}"
                exit 3
            }
            return $result
        }} \n \
        "package require Postrix\n$docexamples::tclHelpers\n$setup\n$code\n"]
    set file [file join $dir example.tcl]
    docexamples::writeFile $file $script
    lassign [docexamples::runProgram [docexamples::environment] {} [info nameofexecutable] $file] \
        status output
    if {$status} {
        return "exit status $status: [docexamples::unlocalize $output $dir $portsBack]"
    }
    return {}
}

# Procs the hidden code of Tcl examples may use.
#   exampleMessage id ?subject? ?text? ?path?   bob sends alice a message that
#       gets the message id given (fillers are sent and removed first)
set docexamples::tclHelpers {
    proc exampleMessage {id {subject Report} {text "Here it is."} {path {}}} {
        set bob [prx_Open $::po bob $::password]
        set alice [prx_Open $::po alice $::password]
        set ids {0}
        foreach session [list $alice $bob] place {inbox log} {
            foreach {seen - - -} [prx_MsgScan $session $place] { lappend ids $seen }
        }
        set next [expr {[tcl::mathfunc::max {*}$ids] + 1}]
        prx_GrpAdd $bob exampleFiller
        prx_GrpAddUsr $bob exampleFiller alice
        prx_GrpAddUsr $bob exampleFiller bob
        while {$next < $id} {
            if {($id - $next) % 2} {
                prx_MsgSend $bob exampleFiller filler
                incr next 3
            } else {
                prx_MsgSend $bob alice filler
                incr next 2
            }
        }
        if {$next != $id} { error "message id $id cannot be made after id [expr {$next - 1}]" }
        prx_GrpDel $bob exampleFiller
        foreach session [list $alice $bob] place {inbox inbox} {
            foreach {seen - - subject_} [prx_MsgScan $session $place] {
                if {$subject_ eq "filler"} { prx_MsgDel $session $seen }
            }
        }
        if {$path ne ""} {
            prx_MsgSend $bob alice $subject $text $path
        } else {
            prx_MsgSend $bob alice $subject $text
        }
        prx_Close $bob
        prx_Close $alice
        return $id
    }
}

# The code with each line `command ;# text` made to check its result.
proc docexamples::withChecks {code} {
    set lines {}
    set number 0
    set previous {}
    set open {}
    foreach line [split $code \n] {
        incr number
        if {$open ne "" && [regexp {^\s*#\s*(.*?)\s*$} $line -> more]} {
            # An answer of several lines, its lines below it as comments.
            lassign $open at command expected
            append expected \n $more
            lset lines $at [list docexampleCheck [expr {$at + 1}] $command $expected]
            set open [expr {[info complete $expected] ? "" : [list $at $command $expected]}]
            lappend lines {}
            continue
        }
        set open {}
        if {[regexp {^\s*;#\s*(.*?)\s*$} $line -> expected] && $previous ne ""} {
            # The answer of the line before, on a line of its own.
            regsub {^->\s*} $expected {} expected
            lset lines end [list docexampleCheck [expr {$number - 1}] $previous $expected]
            set previous {}
        } elseif {[regexp {^(\s*)(.*?)\s*;#\s*(.*?)\s*$} $line -> indent command expected]
                && $command ne "" && ![string match #* $command] && [info complete $command]} {
            regsub {^->\s*} $expected {} expected
            set line "$indent[list docexampleCheck $number $command $expected]"
            if {![info complete $expected]} {
                set open [list [llength $lines] $command $expected]
            }
            set previous {}
        } elseif {[string trim $line] ne "" && ![string match #* [string trim $line]]
                  && [info complete $line]} {
            set previous [string trim $line]
        } else {
            set previous {}
        }
        lappend lines $line
    }
    return [join $lines \n]
}

proc docexamples::stdin {} {
    return [string repeat $docexamples::password\n 50]
}

# Shell code that, after each server started in the background, waits until
# its addresses take connections, as one typing the lines by hand would.
proc docexamples::awaitServers {code} {
    set lines {}
    set command {}
    foreach line [split $code \n] {
        lappend lines $line
        append command $line \n
        if {[string match {*\\} $line]} continue
        if {[regexp {(^|\s)(\S*/)?postrix-\S+d\s.*[^&]&\s*$} $command]} {
            set addresses [lmap {- address} \
                [regexp -all -inline -- {--listen(?:-tls)?\s+(\S+)} $command] {set address}]
            foreach {- path} [regexp -all -inline -- {--socket\s+(\S+)} $command] {
                lappend addresses socket:$path
            }
            lappend lines "docexampleListening $addresses"
        }
        set command {}
    }
    return [join $lines \n]
}

# The shell function awaitServers calls: up to 10 s for each ADDR:PORT, or
# for each socket:PATH to be there.
set docexamples::shellHelpers {
docexampleListening() {
    for address in "$@"; do
        tries=0
        until case "$address" in
                socket:*) [ -S "${address#socket:}" ] ;;
                *) tclsh "$DOCEXAMPLE_SHIMS/connect.tcl" "${address%:*}" "${address##*:}" 2>/dev/null ;;
              esac
        do
            tries=$((tries + 1))
            if [ $tries -ge 100 ]; then echo "nothing listens on $address" >&2; return 1; fi
            sleep 0.1
        done
    done
}
}

proc docexamples::runShell {dir block} {
    set code [docexamples::localize [dict get $block code] $dir portsBack]
    set setup [docexamples::localize [dict get $block setup] $dir -]
    set file [file join $dir example.sh]
    docexamples::writeFile $file [string cat \
        "set -e\ntrap 'status=\$?; set +e; kill \$(ps -o pid= --ppid \$\$) 2>/dev/null; wait; exit \$status' EXIT\n" \
        $docexamples::shellHelpers [list cd $dir] \n [docexamples::awaitServers $setup] \n \
        [docexamples::awaitServers $code] \n]
    lassign [docexamples::runProgram [docexamples::environment] [docexamples::stdin] sh $file] \
        status output
    if {$status} {
        return "exit status $status: [docexamples::unlocalize $output $dir $portsBack]"
    }
    return {}
}

# A transcript: each `$ command` run in turn in one shell, its output
# compared with the lines shown below it.
proc docexamples::runTranscript {dir block} {
    set commands {}
    set expected {}
    foreach line [split [dict get $block code] \n] {
        if {[string match {$ *} $line]} {
            lappend commands [string range $line 2 end]
            lappend expected {}
        } elseif {[llength $commands]} {
            lset expected end [list {*}[lindex $expected end] $line]
        }
    }
    set script "[list cd $dir]\n[docexamples::localize [dict get $block setup] $dir -]\n"
    set portsBack {}
    set index 0
    foreach command $commands {
        set local [docexamples::localize $command $dir back]
        lappend portsBack {*}$back
        append script "echo '@@@ [incr index]'\n" "{ $local\n} 2>&1\n"
    }
    set file [file join $dir example.sh]
    docexamples::writeFile $file $script
    lassign [docexamples::runProgram [docexamples::environment] [docexamples::stdin] sh $file] \
        status output
    set output [docexamples::unlocalize $output $dir $portsBack]
    set parts [lrange [regexp -all -inline -line -indices {^@@@ \d+$} $output] 0 end]
    set problems {}
    set starts [lmap part $parts {lindex $part 0}]
    lappend starts [string length $output]
    for {set i 0} {$i < [llength $commands]} {incr i} {
        if {$i >= [llength $parts]} {
            lappend problems "`[lindex $commands $i]` did not run: $output"
            break
        }
        set from [expr {[lindex $parts $i 1] + 2}]
        set to [expr {[lindex $starts [expr {$i + 1}]] - 1}]
        set got [split [string trimright [string range $output $from $to] \n] \n]
        set want [lindex $expected $i]
        if {[lindex $want end] eq "..."} {
            set want [lrange $want 0 end-1]
            set got [lrange $got 0 [llength $want]-1]
        }
        if {$got ne $want} {
            lappend problems "`[lindex $commands $i]` printed\n[join $got \n]\nthe example shows\n[join $want \n]"
        }
    }
    return [join $problems \n]
}

# Servers in the foreground: started, seen listening on each address, stopped.
proc docexamples::runServer {dir block} {
    set code [docexamples::localize [dict get $block code] $dir portsBack]
    set setup [docexamples::localize [dict get $block setup] $dir -]
    set listeners [llength [regexp -all -inline -- {--listen(?:-tls)?\s} $code]]
    set file [file join $dir example.sh]
    set log [file join $dir example.log]
    docexamples::writeFile $file "[list cd $dir]\n$setup\n$code\n"
    set assignments [lmap {name value} [docexamples::environment] {string cat $name = $value}]
    set pid [::exec setsid env {*}$assignments sh $file < /dev/null > $log 2>@1 &]
    set output {}
    set problem {}
    for {set waited 0} {$waited < 200} {incr waited} {
        after 50
        set channel [open $log]
        set output [read $channel]
        close $channel
        if {[llength [regexp -all -inline {listening on} $output]] >= $listeners} break
        if {[catch {::exec kill -0 $pid}]} {
            set problem "stopped before listening"
            break
        }
    }
    if {$problem eq "" && $waited == 200} {
        set problem "not listening on its $listeners addresses after 10 s"
    }
    catch {::exec kill -TERM -- -$pid}
    for {set waited 0} {$waited < 200 && ![catch {::exec kill -0 $pid}]} {incr waited} {
        after 50
    }
    catch {::exec kill -KILL -- -$pid}
    set output [docexamples::unlocalize $output $dir $portsBack]
    if {$problem ne ""} {
        return "$problem: $output"
    }
    foreach {- line} [regexp -all -inline -line {^# (postrix-\S+: .*)$} [dict get $block code]] {
        if {[string first $line $output] < 0} {
            return "it did not log `$line`: $output"
        }
    }
    return {}
}

# Removes the post office template and the shims.
proc docexamples::cleanup {} {
    variable template
    variable pgTemplate
    variable shimDir
    if {[info exists pgTemplate]} {
        removeFolder $pgTemplate
        unset pgTemplate
    }
    if {[info exists template]} {
        removeFolder [file dirname $template]
        unset template
    }
    if {[info exists shimDir]} {
        removeFolder $shimDir
        unset shimDir
    }
}

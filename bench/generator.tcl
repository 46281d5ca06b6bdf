# Realistic mail for the workloads: people's names, subjects of 10 to 60
# characters, bodies of a few sentences, a share of messages with a small
# attachment, a share left unread. Everything comes from one seeded
# generator, so every run of the suite works on the same mail.

namespace eval gen {
    variable seed 20261222
    variable firsts {
        alice bruno carla david elena felix greta hugo irene jonas karin lukas
        marta nils olga pavel quinn rosa stefan tanja ulrich vera walter xenia
        yusuf zoe anna ben clara dirk emma frank gina henrik ida jan lena max
    }
    variable lasts {
        adler becker conrad dietz engel fischer graf hahn imhof jung keller
        lang mayer neumann otto peters quast richter schmidt thiel ulmer vogel
        wagner xander young zimmer berg koch wolf roth baum stein brandt kraus
    }
    variable words {
        budget meeting report quarterly review draft proposal invoice update
        schedule project release notes agenda minutes lunch travel plan
        contract offer customer support ticket server backup outage weekly
        status team offsite hiring interview feedback design launch sales
        figures forecast printer office keys holiday request approval urgent
        reminder follow-up question answer slides workshop training audit
    }
    variable sentences {
        "Please find the latest figures below."
        "Could you have a look before Friday?"
        "We agreed to move the meeting to next week."
        "Thanks for the quick answer yesterday."
        "The server will be down for maintenance tonight."
        "Let me know if anything is missing."
        "I have attached the draft for your comments."
        "The customer asked for a second offer."
        "Lunch is at noon in the usual place."
        "Remember to send your travel expenses by the end of the month."
        "The printer on the second floor is out of toner again."
        "Here are the minutes of this morning's call."
    }
}

# gen::reset ?seed? --
#   Starts the sequence again, so two builds of one workload see the same
#   mail.
proc gen::reset {{start ""}} {
    variable seed
    if {$start ne ""} {
        set seed $start
    }
    expr {srand($seed)}
    return
}

proc gen::int {n} {
    expr {int(rand() * $n)}
}

proc gen::pick {list} {
    lindex $list [int [llength $list]]
}

# gen::chance p --
#   True with probability p.
proc gen::chance {p} {
    expr {rand() < $p}
}

# gen::userNames n ?prefix? --
#   n distinct user names such as "greta.hahn" or "greta.hahn7", unique
#   without regard to case as the directory wants them.
proc gen::userNames {n {prefix ""}} {
    variable firsts
    variable lasts
    set names {}
    set i 0
    set pairs [expr {[llength $firsts] * [llength $lasts]}]
    while {[llength $names] < $n} {
        set first [lindex $firsts [expr {$i % [llength $firsts]}]]
        set last [lindex $lasts [expr {($i / [llength $firsts]) % [llength $lasts]}]]
        set round [expr {$i / $pairs}]
        set name $prefix$first.$last[expr {$round ? $round : ""}]
        lappend names $name
        incr i
    }
    return $names
}

# gen::subject --
#   A subject of 10 to 60 characters, sometimes a reply.
proc gen::subject {} {
    variable words
    set length [expr {10 + [int 51]}]
    set text [expr {[chance 0.2] ? "Re: " : ""}]
    append text [string totitle [pick $words]]
    while {[string length $text] < $length} {
        append text " " [pick $words]
    }
    set text [string trimright [string range $text 0 [expr {$length - 1}]]]
    if {[string length $text] < 10} {
        append text " [pick $words]"
    }
    return [string range $text 0 59]
}

# gen::body --
#   A text body of one to eight sentences with a greeting and a name.
proc gen::body {} {
    variable sentences
    variable firsts
    set text "Hello [string totitle [pick $firsts]],\n\n"
    set n [expr {1 + [int 8]}]
    for {set i 0} {$i < $n} {incr i} {
        append text [pick $sentences] " "
    }
    append text "\n\nRegards,\n[string totitle [pick $firsts]]\n"
}

# gen::bigText bytes --
#   A text of exactly bytes bytes made of sentences and line breaks.
proc gen::bigText {bytes} {
    variable sentences
    set text ""
    set length 0
    while {$length < $bytes} {
        set sentence "[pick $sentences][expr {[chance 0.15] ? "\n" : " "}]"
        append text $sentence
        incr length [string length $sentence]
    }
    string range $text 0 [expr {$bytes - 1}]
}

# gen::attachmentFiles dir n --
#   Writes n attachment files of 1 to 64 KiB with distinct contents into dir
#   and answers their paths.
proc gen::attachmentFiles {dir n} {
    file mkdir $dir
    set kinds {report.pdf minutes.txt photo.jpg figures.xlsx slides.odp scan.png}
    set paths {}
    for {set i 0} {$i < $n} {incr i} {
        set path [file join $dir "$i-[pick $kinds]"]
        writeFile $path [expr {1024 * (1 + [int 64])}] $i
        lappend paths $path
    }
    return $paths
}

# gen::writeFile path bytes tag --
#   Writes a binary file of exactly bytes bytes whose content depends on tag,
#   in blocks of 1 MiB, each block numbered so none repeats, so large files
#   cost little memory and no store can fold their blocks together.
proc gen::writeFile {path bytes tag} {
    set ints {}
    for {set i 0} {$i < 262144} {incr i} {
        lappend ints [int 4294967295]
    }
    set block [binary format Iu* $ints]
    set f [open $path wb]
    fconfigure $f -translation binary -buffersize 1048576
    set left $bytes
    set index 0
    while {$left > 0} {
        set n [expr {min($left, 1048576)}]
        set head [binary format a32 "$tag:[incr index]"]
        puts -nonewline $f [string range $head$block 0 [expr {$n - 1}]]
        incr left -$n
    }
    close $f
    return $path
}

# gen::mail --
#   One message as a dict: subject, body, whether it is to carry an
#   attachment (one in ten) and whether its reader has read it (six in ten).
proc gen::mail {} {
    dict create subject [subject] body [body] attach [chance 0.1] read [chance 0.6]
}

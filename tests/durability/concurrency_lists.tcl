# The public mailing lists of the concurrency suite's post office for a
# given number of writers: name, members (users or other lists).
proc concurrencyLists {writers} {
    set all {}
    set odd {}
    set even {reader}
    for {set i 1} {$i <= $writers} {incr i} {
        lappend all w$i
        if {$i % 2} {
            lappend odd w$i
        } else {
            lappend even w$i
        }
    }
    return [list writers $all odd $odd even $even everyone {writers reader}]
}

# The users a message to name reaches, each once.
proc concurrencyReach {lists name} {
    if {![dict exists $lists $name]} {
        return [list $name]
    }
    set reached {}
    foreach member [dict get $lists $name] {
        foreach user [concurrencyReach $lists $member] {
            if {$user ni $reached} {
                lappend reached $user
            }
        }
    }
    return $reached
}

# Dovecot as the benchmarks' reference mail store: a private instance in a
# folder of the workload's own, run as the unprivileged account nobody (Dovecot
# refuses to serve mail as root). By default no protocol listens and only
# doveadm talks to it, through the instance's own sockets; with -lmtp PORT
# its LMTP server listens on 127.0.0.1:PORT. Started and stopped by PID;
# nothing of the system's Dovecot is used.
#
#   set dv [dovecot::start $folder]     ;# mail of user "bench" under $folder/home
#   dovecot::doveadm $dv fetch -u bench text all > out
#   dovecot::stop $dv
#
#   set dv [dovecot::start $folder -lmtp 24001]   ;# each user's mail under $folder/home/USER
#
# With -imap PORT, Dovecot's imap listens on 127.0.0.1 there too, every
# user name signing in to the one mailbox with the password "unused", with
# room for a few thousand connections (bench/workloads/idle.tcl); with
# -password too, only user "bench" signs in, with that password:
#
#   set dv [dovecot::start $folder -imap $port -password $password]

namespace eval dovecot {}

# dovecot::start folder ?-lmtp port? ?-imap port ?-password password?? --
#   Writes the instance's configuration into folder, starts it in the
#   foreground of a child process, waits for its authentication socket
#   (10 s at most) and answers a handle for doveadm and stop. Its user
#   "bench" keeps Maildir mail in folder/home/Maildir. With -lmtp, its LMTP
#   server listens on 127.0.0.1:port and takes mail for any user, each with
#   a Maildir of its own in folder/home/USER/Maildir; mail_fsync stays at
#   its default, so a message is answered 250 once its file is synced.
#   With -password, "bench" signs in to IMAP with it, kept as an Argon2id
#   hash (doveadm pw), as Postrix keeps its users' passwords.
proc dovecot::start {folder args} {
    set opts [dict merge [dict create -lmtp "" -imap "" -password ""] $args]
    set lmtp [dict get $opts -lmtp]
    set imapPort [dict get $opts -imap]
    set binary [auto_execok dovecot]
    if {$binary eq ""} {
        error "dovecot is not installed (make bench installs dovecot-core)"
    }
    if {$imapPort ne "" && ![file executable /usr/lib/dovecot/imap]} {
        error "dovecot's IMAP server is not installed (make bench installs dovecot-imapd)"
    }
    file mkdir [file join $folder run] [file join $folder home Maildir]
    set passdb {
passdb {
  driver = static
  args = password=unused
}}
    if {[dict get $opts -password] ne ""} {
        set hash [exec doveadm pw -s ARGON2ID -p [dict get $opts -password]]
        set f [open [file join $folder passwd] w]
        puts $f "bench:$hash"
        close $f
        set passdb [string map [list @FOLDER@ $folder] {
passdb {
  driver = passwd-file
  args = @FOLDER@/passwd
}}]
    }
    set conf [file join $folder dovecot.conf]
    if {$lmtp eq ""} {
        set protocols ""
        set location maildir:@FOLDER@/home/Maildir
        set home @FOLDER@/home
    } else {
        set protocols lmtp
        set location maildir:~/Maildir
        set home @FOLDER@/home/%n
    }
    set f [open $conf w]
    puts $f [string map [list @FOLDER@ $folder] [string map [list @PROTOCOLS@ $protocols \
        @LOCATION@ $location @HOME@ $home @PASSDB@ $passdb] {
protocols = @PROTOCOLS@
base_dir = @FOLDER@/run
log_path = @FOLDER@/dovecot.log
mail_location = @LOCATION@
mail_fsync = optimized
ssl = no
namespace inbox {
  inbox = yes
  separator = /
}
@PASSDB@
userdb {
  driver = static
  args = uid=65534 gid=65534 home=@HOME@
}
}]]
    if {$lmtp ne ""} {
        puts $f [string map [list @PORT@ $lmtp] {
service lmtp {
  inet_listener lmtp {
    address = 127.0.0.1
    port = @PORT@
  }
}
}]
    }
    if {$imapPort ne ""} {
        puts $f [string map [list @PORT@ $imapPort {$protocols} $protocols] {
protocols = $protocols imap
listen = 127.0.0.1
disable_plaintext_auth = no
mail_max_userip_connections = 5000
default_process_limit = 5000
default_client_limit = 10000
service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = @PORT@
  }
  inet_listener imaps {
    port = 0
  }
}
service anvil {
  client_limit = 10000
}
service auth {
  client_limit = 10000
}
}]
    }
    close $f
    exec chown -R 65534:65534 [file join $folder home]
    # Dovecot's processes drop to nobody: the folders above must be passable.
    for {set dir $folder} {$dir ne "/"} {set dir [file dirname $dir]} {
        file attributes $dir -permissions [expr {[file attributes $dir -permissions] | 0o011}]
    }
    set pid [exec {*}$binary -F -c $conf >& [file join $folder dovecot.out] &]
    set socket [file join $folder run auth-userdb]
    for {set i 0} {$i < 100 && ![file exists $socket]} {incr i} {
        after 100
    }
    if {![file exists $socket]} {
        catch {exec kill $pid}
        error "dovecot did not start: [exec cat [file join $folder dovecot.out]]"
    }
    if {$imapPort ne ""} {
        set up 0
        for {set i 0} {$i < 100 && !$up} {incr i} {
            if {![catch {socket 127.0.0.1 $imapPort} channel]} {
                close $channel
                set up 1
            } else {
                after 100
            }
        }
        if {!$up} {
            catch {exec kill $pid}
            error "dovecot's IMAP did not start: [exec cat [file join $folder dovecot.out]]"
        }
    }
    dict create pid $pid conf $conf folder $folder imap $imapPort
}

# dovecot::processes handle --
#   The instance's processes: its master and everything below it.
proc dovecot::processes {handle} {
    set found [list [dict get $handle pid]]
    for {set i 0} {$i < [llength $found]} {incr i} {
        if {[catch {exec ps -o pid= --ppid [lindex $found $i]} children]} {
            continue   ;# ps fails when there are none
        }
        lappend found {*}$children
    }
    return $found
}

# dovecot::doveadm handle args --
#   Runs doveadm against the instance; args as exec takes them (redirections
#   included). Answers its output.
proc dovecot::doveadm {handle args} {
    exec doveadm -c [dict get $handle conf] {*}$args
}

# dovecot::stop handle --
#   Stops the instance by its PID and waits (10 s at most) until it is gone.
proc dovecot::stop {handle} {
    set pid [dict get $handle pid]
    catch {exec kill $pid}
    # Each exec lets Tcl reap the children it started in the background.
    for {set i 0} {$i < 100 && [file exists /proc/$pid]} {incr i} {
        after 100
        exec true
    }
}

# The floors: what each workload would cost done directly with Tcl's own
# sqlite3 package on a database holding the same rows, with the pragmas a
# post office uses (WAL, synchronous=FULL, a checkpoint every 4,000 pages), or
# with cp and sync for attachment files. Each floor database lives in the
# workload's folder, on the same disk as its post office.

package require sqlite3

namespace eval floor {
    variable count 0
}

# floor::open name --
#   Opens a new floor database and answers its command. Its tables are those
#   a plain design of the same data would have: one table per kind of row,
#   keyed and indexed for the query the workload makes.
proc floor::open {name} {
    variable count
    set path [file join $bench::work $name.db]
    set db ::floor::db[incr count]
    sqlite3 $db $path
    $db eval {
        PRAGMA journal_mode = WAL;
        PRAGMA synchronous = FULL;
        PRAGMA wal_autocheckpoint = 4000;
        PRAGMA busy_timeout = 5000;
        CREATE TABLE IF NOT EXISTS entries (
            id INTEGER PRIMARY KEY,
            name TEXT NOT NULL UNIQUE COLLATE NOCASE,
            type INTEGER NOT NULL,
            address TEXT NOT NULL DEFAULT '',
            comment TEXT NOT NULL DEFAULT ''
        );
        CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            owner INTEGER NOT NULL,
            folder INTEGER NOT NULL DEFAULT 0,
            sent_at INTEGER NOT NULL,
            sender TEXT NOT NULL,
            subject TEXT NOT NULL,
            unread INTEGER NOT NULL,
            body TEXT
        );
        CREATE INDEX IF NOT EXISTS messages_listing ON messages(owner, folder, id);
        CREATE TABLE IF NOT EXISTS members (
            list_id INTEGER NOT NULL,
            entry_id INTEGER NOT NULL,
            PRIMARY KEY (list_id, entry_id)
        ) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS blobs (
            id INTEGER PRIMARY KEY,
            data BLOB NOT NULL
        );
    }
    return $db
}

# floor::checkpoint db --
#   Moves the WAL into the database file, as the post office is measured.
proc floor::checkpoint {db} {
    $db eval {PRAGMA wal_checkpoint(TRUNCATE)}
}

# floor::addMessage db owner sender subject unread ?body? --
#   One message row, in its own durable commit.
proc floor::addMessage {db owner sender subject unread {body ""}} {
    set now [clock seconds]
    $db eval {INSERT INTO messages (owner, sent_at, sender, subject, unread, body)
              VALUES ($owner, $now, $sender, $subject, $unread, $body)}
}

# floor::addEntry db name type ?address? ?comment? --
proc floor::addEntry {db name type {address ""} {comment ""}} {
    $db eval {INSERT INTO entries (name, type, address, comment)
              VALUES ($name, $type, $address, $comment)}
}

# floor::scan db owner --
#   The floor of prx_MsgScan: id, date, sender, subject and read state of an
#   inbox in arrival order, as one flat list.
proc floor::scan {db owner} {
    $db eval {SELECT id, sent_at, sender, subject, unread FROM messages
              WHERE owner = $owner AND folder = 0 ORDER BY id}
}

# floor::cpSync from to --
#   The floor of an attachment file: copy it and force it to the disk.
proc floor::cpSync {from to} {
    exec cp $from $to
    exec sync $to
}

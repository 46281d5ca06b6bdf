// The tables of a post office, version 8.
//
// Directory: entries (users and other addresses), the post office's settings
// (which entry is the administrator), mailing lists and their members.
// Mail store: a sent message's content is stored once (contents and its
// items; small item contents inline, large ones as files beside the database
// named by blobs); each mailbox row is one user's copy of it (inbox, log or a
// folder) and is the message id scripts see; outbound holds messages for
// entries that are not local users.
//
// Every row that is looked up by name keeps beside the name as typed its key
// (name_key, see Names.h): entries, lists, members and folders. The engine
// computes the key and keeps names unique by it; the tables hold no unique
// index on it, since a post office of version 1 may hold two names that
// fold alike (it compared ASCII letters alone without regard to case), and
// its upgrade keeps them for `postrix-po check` to report.
//
// Reference counting is the schema's own: triggers keep contents.holders and
// blobs.holders and release a content with its last holder and a blob with
// its last item, and foreign keys cascade an entry's mailbox and folder rows
// away with the entry. Deleting an entries row therefore releases everything
// only that entry held. Mail queued in outbound stays when its entry goes
// (its entry_id becomes NULL): its address and recipient were fixed when it
// was sent.
//
// Version 1 had no name keys, its outbound rows went with their entry, and
// its mailbox ids came from AUTOINCREMENT. Version 2 had no mail domain and
// no addresses. Version 3 kept only the mail the commands composed.
// Version 4 had no UIDs, IMAP flags or subscriptions. Version 5 had no
// modification sequences, version 6 no delivery state of queued mail
// (attempts, next attempt, last error), and version 7 no posting setting
// on its lists.
// upgradeSchema brings a post office of any of them to version 8, one step
// after the other.
#include "postoffice/sqlite/Schema.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/Address.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Types.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/store/ImapStore.h"

namespace postrix::sqlite {

using engine::EngineError;
using engine::Errc;
using engine::foldName;

namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value
);

CREATE TABLE entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  type INTEGER NOT NULL DEFAULT 45,
  tag_number INTEGER NOT NULL DEFAULT 0,
  tag_text TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  password_hash TEXT,
  name_key TEXT NOT NULL DEFAULT ''
);

-- owner 0: the post office's public lists; otherwise the entries.id of the
-- user whose private lists they are.
CREATE TABLE lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
  name_key TEXT NOT NULL DEFAULT '',
  UNIQUE (owner, name)
);

-- A member is a directory entry or another list of the same address book,
-- exactly one of the two. name is the member's name as stored (entries and
-- lists are never renamed), so a list's members page in name order by key;
-- (name, id) orders them, since an entry and a list may share a name.
CREATE TABLE members (
  id INTEGER PRIMARY KEY,
  list_id INTEGER NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  entry_id INTEGER REFERENCES entries(id) ON DELETE CASCADE,
  sublist_id INTEGER REFERENCES lists(id) ON DELETE CASCADE,
  name_key TEXT NOT NULL DEFAULT '',
  CHECK ((entry_id IS NULL) <> (sublist_id IS NULL))
);
CREATE INDEX members_listing ON members(list_id, name);
CREATE UNIQUE INDEX members_entry ON members(list_id, entry_id) WHERE entry_id IS NOT NULL;
CREATE UNIQUE INDEX members_sublist ON members(list_id, sublist_id) WHERE sublist_id IS NOT NULL;
CREATE INDEX members_by_entry ON members(entry_id) WHERE entry_id IS NOT NULL;
CREATE INDEX members_by_sublist ON members(sublist_id) WHERE sublist_id IS NOT NULL;

-- A sent message's content, stored once however many mailboxes hold it;
-- holders counts the mailbox and outbound rows that hold it. sender_id is
-- the entries.id the sender had (0: unknown); it is no reference, since the
-- sender may leave the directory while the mail stays.
CREATE TABLE contents (
  id INTEGER PRIMARY KEY,
  sender_id INTEGER NOT NULL DEFAULT 0,
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  sent_at INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
  holders INTEGER NOT NULL DEFAULT 0
);

-- Large item contents live in files of the post office's blobs/ folder,
-- named here; holders counts the items that share the blob (a forward shares
-- its original's).
CREATE TABLE blobs (
  id INTEGER PRIMARY KEY,
  size INTEGER NOT NULL,
  file TEXT NOT NULL UNIQUE,
  holders INTEGER NOT NULL DEFAULT 0
);

-- Files of released blobs, removed from blobs/ once the release committed.
CREATE TABLE released_files (
  name TEXT PRIMARY KEY
);

CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  name_key TEXT NOT NULL DEFAULT '',
  UNIQUE (owner, name)
);

-- Reference counting: a content goes with the last mailbox or outbound row
-- that holds it, its items with it (cascade), a blob with the last item
-- that holds it, and a blob's file is then listed for removal. Counts live
-- in the rows a send writes anyway, so holding costs no index of its own.
-- (The items', the mailbox's and the outbound table's triggers are made
-- with them, below.)
CREATE TRIGGER blob_releases_file AFTER DELETE ON blobs
BEGIN
  INSERT OR IGNORE INTO released_files(name) VALUES (OLD.file);
END;
)sql";

// Small contents are held in data; larger ones by a blob, never both. A
// content's first item, when small, is in first_items instead (below).
// A table with rowids, found by content and seq through its index (version
// 14): the index's entries are a few bytes, so a seek compares short keys.
// Before, the table was keyed by (content_id, seq) WITHOUT ROWID, so its
// key tree held the bytes of attachments up to 64 KiB on 1 KiB pages, and
// every key compared on the way down a seek was read whole from its
// overflow pages.
constexpr const char* kCreateItemsTable = R"sql(
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  class INTEGER NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB,
  blob_id INTEGER,
  CHECK ((data IS NULL) <> (blob_id IS NULL))
);
)sql";
// Made once the rows are in, so that an upgrade copying them counts no
// blob holder twice.
constexpr const char* kCreateItemsIndexAndTriggers = R"sql(
CREATE UNIQUE INDEX items_by_content ON items(content_id, seq);

CREATE TRIGGER item_holds_blob AFTER INSERT ON items WHEN NEW.blob_id IS NOT NULL
BEGIN
  UPDATE blobs SET holders = holders + 1 WHERE id = NEW.blob_id;
END;

CREATE TRIGGER item_releases_blob AFTER DELETE ON items WHEN OLD.blob_id IS NOT NULL
BEGIN
  UPDATE blobs SET holders = holders - 1 WHERE id = OLD.blob_id;
  DELETE FROM blobs WHERE id = OLD.blob_id AND holders <= 0;
END;

CREATE TRIGGER item_keeps_blob BEFORE UPDATE OF blob_id ON items
BEGIN
  SELECT RAISE(ABORT, 'an item keeps its blob');
END;
)sql";

// A content's first item (seq 0) when its bytes are held inline: most mail
// is one short text. Keyed by the content's id, its row goes at the end of
// a table with rowids, which holds a row of up to nearly a page in place
// and grows by a new page when the last is full. In items as it was before
// version 14 (WITHOUT ROWID, keeping at most about a quarter of a 1 KiB
// page of a row in place) such a text took an overflow page beyond some
// 230 bytes, and its last page split every few sends. An item is held in one of the two tables,
// never both; version 1's first items stay in items, and a forward's copy
// of an item goes to items.
constexpr const char* kCreateFirstItems = R"sql(
CREATE TABLE first_items (
  content_id INTEGER PRIMARY KEY REFERENCES contents(id) ON DELETE CASCADE,
  class INTEGER NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB NOT NULL
);
)sql";

// id is the message id; category 58 inbox, 83 log, 256 the folder
// folder_id (which goes only with its owner, and so with these rows). The
// id of a new row is one above the highest the table ever held (kDeliver in
// MailStore.cpp): its highest row's, or the one kept in settings as
// last_message_id when the newest message went. So ids are never reused,
// without the AUTOINCREMENT that rewrote the sqlite_sequence page in every
// send.
constexpr const char* kCreateMailbox = R"sql(
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  category INTEGER NOT NULL,
  folder_id INTEGER,
  content_id INTEGER NOT NULL,
  unread INTEGER NOT NULL
);
)sql";

// Made once the rows are in, so that an upgrade copying them counts no
// holder twice. Only the removal of the newest message writes settings.
// (Version 4 makes mailbox_listing again, with the UIDs and flags.)
constexpr const char* kCreateMailboxIndexAndTriggers = R"sql(
-- Covers a listing in arrival order and the unread count.
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, content_id);

CREATE TRIGGER mailbox_holds_content AFTER INSERT ON mailbox
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;

CREATE TRIGGER mailbox_releases_content AFTER DELETE ON mailbox
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;

CREATE TRIGGER message_keeps_content BEFORE UPDATE OF content_id ON mailbox
BEGIN
  SELECT RAISE(ABORT, 'a message keeps its content');
END;

CREATE TRIGGER mailbox_keeps_last_id AFTER DELETE ON mailbox
WHEN OLD.id > coalesce((SELECT max(id) FROM mailbox), 0)
BEGIN
  INSERT INTO settings(key, value) VALUES ('last_message_id', OLD.id)
  ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value);
END;
)sql";

// Outbound mail. recipient is the name the entry had when the mail was
// queued, address where it goes; entry_id is the entry while it exists and
// NULL once it is removed, and the mail stays queued all the same.
constexpr const char* kCreateOutbound = R"sql(
CREATE TABLE outbound (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER REFERENCES entries(id) ON DELETE SET NULL,
  recipient TEXT NOT NULL,
  address TEXT NOT NULL,
  content_id INTEGER NOT NULL,
  queued_at INTEGER NOT NULL
);
)sql";

// Made once the rows are in, so that an upgrade copying them counts no
// holder twice.
constexpr const char* kCreateOutboundIndexAndTriggers = R"sql(
CREATE INDEX outbound_by_entry ON outbound(entry_id);

CREATE TRIGGER outbound_holds_content AFTER INSERT ON outbound
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;

CREATE TRIGGER outbound_releases_content AFTER DELETE ON outbound
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;

CREATE TRIGGER outbound_keeps_content BEFORE UPDATE OF content_id ON outbound
BEGIN
  SELECT RAISE(ABORT, 'a queued message keeps its content');
END;
)sql";

// Lookups by name key. lists_by_key serves both the lookup in one address
// book and the search of every book that a new name makes.
constexpr const char* kCreateKeyIndexes = R"sql(
CREATE INDEX entries_by_key ON entries(name_key);
CREATE INDEX lists_by_key ON lists(name_key, owner);
CREATE INDEX members_by_key ON members(list_id, name_key);
CREATE INDEX folders_by_key ON folders(owner, name_key);
)sql";

// The directory in name order with every field a listing gives, so that a
// listing reads this index alone instead of looking each entry up in the
// table as well: that lookup grows with the directory, the walk does not.
// Post offices of version 1 made before it existed get it when next opened
// (an engine that does not know it keeps it up to date all the same).
constexpr const char* kCreateListingIndex =
    "CREATE INDEX IF NOT EXISTS entries_listing "
    "ON entries(name, id, type, tag_number, tag_text, comment)";
constexpr const char* kHasListingIndex =
    "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = 'entries_listing'";

// --- Version 3: mail addresses ---------------------------------------------

// The local addresses of local users and public lists, kept as local parts
// (the domain is the setting mail_domain, one for all). local_part collates
// NOCASE, which folds ASCII letters alone, as addresses are compared; its
// unique index keeps them unique so. kind 0 is the holder's one primary
// address, 1 an alias. An address goes with its entry or list.
constexpr const char* kCreateAddresses = R"sql(
CREATE TABLE addresses (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_part TEXT NOT NULL UNIQUE COLLATE NOCASE,
  kind INTEGER NOT NULL DEFAULT 0,
  entry_id INTEGER REFERENCES entries(id) ON DELETE CASCADE,
  list_id INTEGER REFERENCES lists(id) ON DELETE CASCADE,
  CHECK ((entry_id IS NULL) <> (list_id IS NULL))
);
CREATE INDEX addresses_by_entry ON addresses(entry_id, kind) WHERE entry_id IS NOT NULL;
CREATE INDEX addresses_by_list ON addresses(list_id, kind) WHERE list_id IS NOT NULL;
CREATE UNIQUE INDEX addresses_primary_of_entry ON addresses(entry_id)
  WHERE kind = 0 AND entry_id IS NOT NULL;
CREATE UNIQUE INDEX addresses_primary_of_list ON addresses(list_id)
  WHERE kind = 0 AND list_id IS NOT NULL;
)sql";

// --- Version 3: the standard form of each message ---------------------------

// Each content's standard form, fixed when it is stored and never changed:
// its Message-ID, the message ids of its References field (blank
// separated, oldest first: what a reply to it continues), its skeleton
// (message::encodeSkeleton: header block, part headers, encodings and
// sizes) and the size of the whole standard message. Contents stored before
// standard mail get theirs once, from the engine, right after the upgrade
// (standard_size stays NULL until then; contents_without_form finds them).
// answered is the mailbox row's answered flag (a reply was sent to it).
struct AddedColumn {
  const char* table;
  const char* column;
  const char* add;
};
// The relay's state of each queued message (version 7): how often it was
// tried, when it was last tried and is next due (0: at once), and the
// reply or fault of its last attempt. queued_at stays the time it was
// first queued, which its expiry counts from.
constexpr AddedColumn kOutboundDeliveryColumns[] = {
    {"outbound", "attempts", "ALTER TABLE outbound ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0"},
    {"outbound", "last_attempt_at",
     "ALTER TABLE outbound ADD COLUMN last_attempt_at INTEGER NOT NULL DEFAULT 0"},
    {"outbound", "next_attempt_at",
     "ALTER TABLE outbound ADD COLUMN next_attempt_at INTEGER NOT NULL DEFAULT 0"},
    {"outbound", "last_error",
     "ALTER TABLE outbound ADD COLUMN last_error TEXT NOT NULL DEFAULT ''"},
};
constexpr const char* kCreateOutboundDueIndex =
    "CREATE INDEX IF NOT EXISTS outbound_by_next_attempt ON outbound(next_attempt_at)";

constexpr AddedColumn kStandardFormColumns[] = {
    {"contents", "message_id", "ALTER TABLE contents ADD COLUMN message_id TEXT"},
    {"contents", "thread_references",
     "ALTER TABLE contents ADD COLUMN thread_references TEXT NOT NULL DEFAULT ''"},
    {"contents", "skeleton", "ALTER TABLE contents ADD COLUMN skeleton BLOB"},
    {"contents", "standard_size", "ALTER TABLE contents ADD COLUMN standard_size INTEGER"},
    {"mailbox", "answered", "ALTER TABLE mailbox ADD COLUMN answered INTEGER NOT NULL DEFAULT 0"},
};
constexpr const char* kCreateStandardFormIndex =
    "CREATE INDEX IF NOT EXISTS contents_without_form ON contents(id) "
    "WHERE standard_size IS NULL";
constexpr const char* kHasColumn = "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2";
// The post office's own id, random, made once: the part of the Message-IDs
// that the upgrade gives old contents which tells this post office's apart.
constexpr const char* kSetPostOfficeId =
    "INSERT OR IGNORE INTO settings(key, value) VALUES (?1, lower(hex(randomblob(8))))";

// --- Version 4: mail taken in ----------------------------------------------

// A message taken in from outside (LMTP, submission, IMAP APPEND, import)
// is a content like any other, held by its mailbox rows, whose one item
// (seq 0) holds its exact bytes: inline when small, else one blob file,
// stored once however many mailboxes hold it. Its standard form IS those
// bytes: standard_size is their size, message_id and thread_references
// come from its header, and skeleton stays NULL. part_map marks it taken
// in: the part map message::parseMessage made once at intake
// (message::encodePartMap: every part's offsets, type, encoding, charset
// and name, the envelopes and GMime's warnings); view is what the commands
// show of it (its text and attachments with their names and decoded sizes,
// engine-encoded), made at intake too; received_at is its arrival (IMAP's
// internal date), while sent_at is its Date (or the arrival when it has
// none), and sender and subject are the sender shown and the subject
// decoded. Composed contents leave the three NULL.
//
// digest is the SHA-256 of the stored bytes of a mailbox row whose content
// was taken in (NULL for composed mail): its partial index finds a message
// by its bytes in one folder, so taking in the same bytes twice can be
// skipped, and costs composed mail nothing.
constexpr AddedColumn kTakenInColumns[] = {
    {"contents", "part_map", "ALTER TABLE contents ADD COLUMN part_map BLOB"},
    {"contents", "view", "ALTER TABLE contents ADD COLUMN view BLOB"},
    {"contents", "received_at", "ALTER TABLE contents ADD COLUMN received_at INTEGER"},
    {"mailbox", "digest", "ALTER TABLE mailbox ADD COLUMN digest BLOB"},
};
constexpr const char* kCreateDigestIndex =
    "CREATE INDEX IF NOT EXISTS mailbox_by_digest ON mailbox(owner, category, folder_id, digest) "
    "WHERE digest IS NOT NULL";

// --- Version 5: the IMAP view ----------------------------------------------

// Each mailbox row's UID in its place (inbox, log or folder), ascending by
// arrival there: a new row (a delivery, a log entry, a COPY or an APPEND)
// and a row moved in take one above the highest the place ever gave. That
// is the UID of the place's row of highest id (the rightmost entry of the
// place in mailbox_listing, which the new row's insert writes beside
// anyway) or, where a higher one was given, the place's last_uid in
// uid_places: a row moved in (its id is older) writes it, and so does the
// removal (or moving out) of the row that held the highest UID, through
// the triggers below. So no UID repeats, and a send writes nothing more.
// flags: \Answered 2 (the answered column again, so that the index covers
// a SELECT), \Flagged 4, \Deleted 8, \Draft 16 and 256 while keywords (the
// row's keywords, blank separated) holds any; \Seen is unread = 0.
//
// uid_places keeps, per place, its UIDVALIDITY (given from the counter
// kUidValidityCounter the first time the IMAP view opens it; never the
// same twice in a post office) and last_uid. Its rows name their owner and
// folder by id without a reference: a row left by a removed entry is
// harmless (its UIDs only start higher), and a folder's row goes with the
// folder when IMAP removes it, or when its id is taken again.
// subscriptions: the IMAP names a user subscribed to.
constexpr AddedColumn kImapColumns[] = {
    {"mailbox", "uid", "ALTER TABLE mailbox ADD COLUMN uid INTEGER NOT NULL DEFAULT 0"},
    {"mailbox", "flags", "ALTER TABLE mailbox ADD COLUMN flags INTEGER NOT NULL DEFAULT 0"},
    {"mailbox", "keywords", "ALTER TABLE mailbox ADD COLUMN keywords TEXT"},
};
constexpr const char* kCreateImapTables = R"sql(
CREATE TABLE IF NOT EXISTS uid_places (
  owner INTEGER NOT NULL,
  category INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,  -- 0 for the inbox and the log
  uid_validity INTEGER,
  last_uid INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner, category, folder_id)
) WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS subscriptions (
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY (owner, name)
) WITHOUT ROWID;

-- The listing index again, now also covering what a SELECT reads.
DROP INDEX IF EXISTS mailbox_listing;
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, content_id, uid, flags);

-- A row added without its UID (by hand, or by a path of an older engine)
-- gets one as if it had arrived; the engine's own inserts give it, so the
-- body never runs for them.
CREATE TRIGGER IF NOT EXISTS mailbox_gives_uid AFTER INSERT ON mailbox WHEN NEW.uid = 0
BEGIN
  UPDATE mailbox SET uid = 1 + max(coalesce((SELECT uid FROM mailbox WHERE owner = NEW.owner
    AND category = NEW.category AND folder_id IS NEW.folder_id AND id <> NEW.id
    ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT last_uid FROM uid_places
    WHERE owner = NEW.owner AND category = NEW.category
    AND folder_id = coalesce(NEW.folder_id, 0)), 0)) WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS mailbox_keeps_last_uid AFTER DELETE ON mailbox
WHEN OLD.uid > coalesce((SELECT uid FROM mailbox WHERE owner = OLD.owner
  AND category = OLD.category AND folder_id IS OLD.folder_id ORDER BY id DESC LIMIT 1), 0)
BEGIN
  INSERT INTO uid_places(owner, category, folder_id, last_uid)
  VALUES (OLD.owner, OLD.category, coalesce(OLD.folder_id, 0), OLD.uid)
  ON CONFLICT(owner, category, folder_id) DO UPDATE SET last_uid = max(last_uid, excluded.last_uid);
END;

CREATE TRIGGER IF NOT EXISTS mailbox_move_keeps_last_uid AFTER UPDATE OF category, folder_id ON mailbox
WHEN OLD.uid > coalesce((SELECT uid FROM mailbox WHERE owner = OLD.owner
  AND category = OLD.category AND folder_id IS OLD.folder_id ORDER BY id DESC LIMIT 1), 0)
BEGIN
  INSERT INTO uid_places(owner, category, folder_id, last_uid)
  VALUES (OLD.owner, OLD.category, coalesce(OLD.folder_id, 0), OLD.uid)
  ON CONFLICT(owner, category, folder_id) DO UPDATE SET last_uid = max(last_uid, excluded.last_uid);
END;
)sql";
// --- Version 8: who may post to a list from outside --------------------------

// lists.posting: engine::ListPosting, 0 (the default) for local senders and
// the list's members only, 1 for anyone.
constexpr AddedColumn kListPostingColumn = {
    "lists", "posting", "ALTER TABLE lists ADD COLUMN posting INTEGER NOT NULL DEFAULT 0"};
static_assert(static_cast<int>(engine::ListPosting::kMembers) == 0 &&
              static_cast<int>(engine::ListPosting::kOpen) == 1);

// The rows of an earlier version numbered in each place in id order, the
// order they arrived in.
constexpr const char* kNumberUids = R"sql(
CREATE TEMP TABLE new_uids (id INTEGER PRIMARY KEY, uid INTEGER NOT NULL);
INSERT INTO new_uids(id, uid)
  SELECT id, row_number() OVER (PARTITION BY owner, category, folder_id ORDER BY id) FROM mailbox;
UPDATE mailbox SET uid = new_uids.uid FROM new_uids WHERE new_uids.id = mailbox.id;
DROP TABLE new_uids;
UPDATE mailbox SET flags = flags | 2 WHERE answered <> 0;
)sql";

// --- Version 6: modification sequences -------------------------------------

// Each place (inbox, log, folder) counts its changes (RFC 7162): a row's
// modseq is the value its place had when it arrived there, changed_modseq
// that of its latest change since (its flags, keywords or read state, or
// its arrival by a move; NULL while it has none), and a row that leaves
// its place (removed, or moved away) leaves its UID in vanished with the
// next value of that place. The place's highest value is the largest of
// its newest row's (highest id: rows that arrived by insert have ascending
// ids and values, and that one arrived or changed last of them), the
// largest changed_modseq (the partial index mailbox_changes, which holds
// only rows changed since they arrived) and the largest in vanished, and
// at least 1 (an empty place has HIGHESTMODSEQ 1, which IMAP's grammar
// needs, so its first arrival gets 2). So a send writes no row, index entry
// or counter beyond the rows it writes anyway: a new row's value is read
// from the index entries beside it.
// Every value is given inside the transaction that writes it, which
// SQLite runs one at a time, so none becomes visible after a higher one.
//
// The triggers give the values for every path that writes mailbox rows:
// the 27 commands, the IMAP view, mail taken in and the tools alike; the
// engine's inserts give theirs in the insert (kDeliver, MailStore.cpp).
// vanished keeps the UIDs of a place for as long as the place exists
// (QRESYNC's VANISHED); they go with a folder IMAP removes and with their
// entry.
constexpr AddedColumn kModseqColumns[] = {
    {"mailbox", "modseq", "ALTER TABLE mailbox ADD COLUMN modseq INTEGER NOT NULL DEFAULT 0"},
    {"mailbox", "changed_modseq", "ALTER TABLE mailbox ADD COLUMN changed_modseq INTEGER"},
};

// The highest value of the place of row R (NEW or OLD) in a trigger.
#define PRX_HIGHEST_MODSEQ(R)                                                                    \
  "max(coalesce((SELECT coalesce(changed_modseq, modseq) FROM mailbox WHERE owner = " R          \
  ".owner AND category = " R ".category AND folder_id IS " R                                     \
  ".folder_id ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT max(changed_modseq) FROM mailbox " \
  "WHERE owner = " R ".owner AND category = " R ".category AND folder_id IS " R                  \
  ".folder_id AND changed_modseq IS NOT NULL), 0), coalesce((SELECT max(modseq) FROM vanished "  \
  "WHERE owner = " R ".owner AND category = " R ".category AND folder_id = coalesce(" R          \
  ".folder_id, 0)), 0), 1)"

constexpr const char* kCreateModseqTables =
    R"sql(
CREATE TABLE IF NOT EXISTS vanished (
  owner INTEGER NOT NULL,
  category INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,  -- 0 for the inbox and the log
  modseq INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  PRIMARY KEY (owner, category, folder_id, modseq, uid)
) WITHOUT ROWID;

-- The listing index again, now also covering each row's values.
DROP INDEX IF EXISTS mailbox_listing;
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, content_id, uid,
  flags, modseq, changed_modseq);
CREATE INDEX IF NOT EXISTS mailbox_changes ON mailbox(owner, category, folder_id, changed_modseq)
  WHERE changed_modseq IS NOT NULL;

CREATE TRIGGER IF NOT EXISTS mailbox_gives_modseq AFTER INSERT ON mailbox WHEN NEW.modseq = 0
BEGIN
  UPDATE mailbox SET modseq = 1 + )sql" PRX_HIGHEST_MODSEQ("NEW") R"sql( WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS mailbox_flags_modseq AFTER UPDATE OF unread, flags, keywords ON mailbox
WHEN (OLD.unread IS NOT NEW.unread OR OLD.flags IS NOT NEW.flags
  OR OLD.keywords IS NOT NEW.keywords)
  AND OLD.category IS NEW.category AND OLD.folder_id IS NEW.folder_id
BEGIN
  UPDATE mailbox SET changed_modseq = 1 + )sql" PRX_HIGHEST_MODSEQ("NEW") R"sql( WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS mailbox_move_modseq AFTER UPDATE OF category, folder_id ON mailbox
WHEN OLD.category IS NOT NEW.category OR OLD.folder_id IS NOT NEW.folder_id
BEGIN
  INSERT OR IGNORE INTO vanished(owner, category, folder_id, modseq, uid)
  VALUES (OLD.owner, OLD.category, coalesce(OLD.folder_id, 0),
    1 + max(coalesce(OLD.changed_modseq, OLD.modseq), )sql" PRX_HIGHEST_MODSEQ(
        "OLD") R"sql(), OLD.uid);
  UPDATE mailbox SET changed_modseq = 1 + )sql" PRX_HIGHEST_MODSEQ("NEW") R"sql( WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS mailbox_removal_modseq AFTER DELETE ON mailbox
WHEN EXISTS (SELECT 1 FROM entries WHERE id = OLD.owner)
BEGIN
  INSERT OR IGNORE INTO vanished(owner, category, folder_id, modseq, uid)
  VALUES (OLD.owner, OLD.category, coalesce(OLD.folder_id, 0),
    1 + max(coalesce(OLD.changed_modseq, OLD.modseq), )sql" PRX_HIGHEST_MODSEQ("OLD") R"sql(), OLD.uid);
END;

CREATE TRIGGER IF NOT EXISTS entry_forgets_vanished AFTER DELETE ON entries
BEGIN
  DELETE FROM vanished WHERE owner = OLD.id;
END;
)sql";
#undef PRX_HIGHEST_MODSEQ
// Rows of an earlier version: each place starts at 1.
constexpr const char* kFirstModseqs = "UPDATE mailbox SET modseq = 1 WHERE modseq = 0";

// --- Version 12: the UIDs that left, kept within a span --------------------

// vanished keeps, of each place, the UIDs that left it within the last
// span of modseqs (store::kVanishedSpanSetting; store::kDefaultVanishedSpan
// while it is not set): each removal forgets those that left span or more
// modseqs before it and raises the place's floor in vanished_floors to the
// highest modseq it forgot. Each removal has a modseq of its own, so a
// place keeps at most span UIDs, and what left since any modseq at or above
// its floor is still known exactly (store/ImapStore.h). The newest removal
// is never forgotten, so the place's highest modseq stays what it was. The
// floors go with their folder (ImapStore::removeFolder) and their entry.
#define PRX_VANISHED_SPAN                                                                   \
  "coalesce((SELECT CAST(value AS INTEGER) FROM settings WHERE key = 'imap_vanished_span' " \
  "AND CAST(value AS INTEGER) > 0), 10000)"
static_assert(std::string_view(store::kVanishedSpanSetting) == "imap_vanished_span" &&
              store::kDefaultVanishedSpan == 10000);

constexpr const char* kCreateVanishedFloors = R"sql(
CREATE TABLE IF NOT EXISTS vanished_floors (
  owner INTEGER NOT NULL,
  category INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,  -- 0 for the inbox and the log
  modseq INTEGER NOT NULL,
  PRIMARY KEY (owner, category, folder_id)
) WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS vanished_keeps_span AFTER INSERT ON vanished
WHEN NEW.modseq > )sql" PRX_VANISHED_SPAN R"sql(
BEGIN
  INSERT INTO vanished_floors(owner, category, folder_id, modseq)
    SELECT NEW.owner, NEW.category, NEW.folder_id, forgotten FROM (SELECT max(modseq) AS forgotten
      FROM vanished WHERE owner = NEW.owner AND category = NEW.category
      AND folder_id = NEW.folder_id AND modseq <= NEW.modseq - )sql" PRX_VANISHED_SPAN R"sql()
    WHERE forgotten IS NOT NULL
    ON CONFLICT(owner, category, folder_id) DO UPDATE SET modseq = max(modseq, excluded.modseq);
  DELETE FROM vanished WHERE owner = NEW.owner AND category = NEW.category
    AND folder_id = NEW.folder_id AND modseq <= NEW.modseq - )sql" PRX_VANISHED_SPAN R"sql(;
END;

CREATE TRIGGER IF NOT EXISTS entry_forgets_vanished_floors AFTER DELETE ON entries
BEGIN
  DELETE FROM vanished_floors WHERE owner = OLD.id;
END;
)sql";

// What an earlier version kept beyond the span, forgotten once.
constexpr const char* kForgetBeyondSpan = R"sql(
INSERT INTO vanished_floors(owner, category, folder_id, modseq)
  SELECT v.owner, v.category, v.folder_id, max(v.modseq) FROM vanished v
  JOIN (SELECT owner, category, folder_id, max(modseq) AS newest FROM vanished
    GROUP BY owner, category, folder_id) n
  ON n.owner = v.owner AND n.category = v.category AND n.folder_id = v.folder_id
  WHERE v.modseq <= n.newest - )sql" PRX_VANISHED_SPAN R"sql(
  GROUP BY v.owner, v.category, v.folder_id;
DELETE FROM vanished WHERE modseq <= (SELECT f.modseq FROM vanished_floors f
  WHERE f.owner = vanished.owner AND f.category = vanished.category
  AND f.folder_id = vanished.folder_id);
)sql";
#undef PRX_VANISHED_SPAN

// --- Version 13: rows numbered only when they lack their numbers -------------

// SQLite runs each trigger as a program of its own, for every row: it
// allocates and clears the program's registers, as many as its whole body
// needs, and only then tests the trigger's WHEN. Up to version 12 each
// arriving mailbox row ran, besides mailbox_holds_content, the programs of
// mailbox_gives_uid and mailbox_gives_modseq, each an UPDATE of the mailbox
// with its subqueries, although neither does anything for the engine's own
// inserts, which give the UID and modseq themselves (kDeliver in
// MailStore.cpp): a third of what a row's insert cost. Now a row that
// lacks either (added by hand, or by a tool writing the table directly)
// puts its id into the view mailbox_unnumbered, whose INSTEAD OF trigger
// gives it what it lacks as if it had just arrived: one above the highest
// its place gave, read from the place's newest other row, uid_places,
// mailbox_changes and vanished (version 6 above). The trigger every row
// runs, mailbox_arrives_unnumbered, is one short INSERT; the UPDATE and its
// subqueries run only for such a row. (Version 12 read a new row's own
// modseq of 0 as its place's newest, so such a row could get a modseq below
// the newest row's; the newest row is now another than the row itself.)
constexpr const char* kCreateNumbering = R"sql(
DROP TRIGGER IF EXISTS mailbox_gives_uid;
DROP TRIGGER IF EXISTS mailbox_gives_modseq;

-- The mailbox rows without their UID or modseq: none once a statement has
-- ended. Putting a row's id in gives it what it lacks.
CREATE VIEW IF NOT EXISTS mailbox_unnumbered(id) AS
  SELECT id FROM mailbox WHERE uid = 0 OR modseq = 0;

CREATE TRIGGER IF NOT EXISTS mailbox_numbers_row INSTEAD OF INSERT ON mailbox_unnumbered
BEGIN
  UPDATE mailbox SET
    uid = CASE WHEN uid = 0 THEN 1 + max(coalesce((SELECT o.uid FROM mailbox o
      WHERE o.owner = mailbox.owner AND o.category = mailbox.category
      AND o.folder_id IS mailbox.folder_id AND o.id <> mailbox.id ORDER BY o.id DESC LIMIT 1), 0),
      coalesce((SELECT p.last_uid FROM uid_places p WHERE p.owner = mailbox.owner
      AND p.category = mailbox.category AND p.folder_id = coalesce(mailbox.folder_id, 0)), 0))
      ELSE uid END,
    modseq = CASE WHEN modseq = 0 THEN 1 + max(coalesce((SELECT
      coalesce(o.changed_modseq, o.modseq) FROM mailbox o WHERE o.owner = mailbox.owner
      AND o.category = mailbox.category AND o.folder_id IS mailbox.folder_id
      AND o.id <> mailbox.id ORDER BY o.id DESC LIMIT 1), 0), coalesce((SELECT
      max(o.changed_modseq) FROM mailbox o WHERE o.owner = mailbox.owner
      AND o.category = mailbox.category AND o.folder_id IS mailbox.folder_id
      AND o.changed_modseq IS NOT NULL), 0), coalesce((SELECT max(v.modseq) FROM vanished v
      WHERE v.owner = mailbox.owner AND v.category = mailbox.category
      AND v.folder_id = coalesce(mailbox.folder_id, 0)), 0), 1) ELSE modseq END
  WHERE id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS mailbox_arrives_unnumbered AFTER INSERT ON mailbox
WHEN NEW.uid = 0 OR NEW.modseq = 0
BEGIN
  INSERT INTO mailbox_unnumbered(id) VALUES (NEW.id);
END;
)sql";
// How many items each content holds (version 14), written with its row
// (MailStore.cpp, in the INSERT a send makes anyway): a reader of many
// messages whose first item, in first_items, is all there is seeks no
// further into items, whose keys sit among the bytes of small attachments.
// NULL: not known (a content added by one who did not say); readers then
// look.
constexpr AddedColumn kItemCountColumn = {"contents", "item_count",
                                          "ALTER TABLE contents ADD COLUMN item_count INTEGER"};
// The count of each content that has none recorded.
constexpr const char* kCountItems =
    "UPDATE contents SET item_count = "
    "(SELECT count(*) FROM first_items f WHERE f.content_id = contents.id) + "
    "(SELECT count(*) FROM items i WHERE i.content_id = contents.id) "
    "WHERE item_count IS NULL";

// --- From version 1 to 2 ---------------------------------------------------

// The columns take the definitions that a new post office's tables have, at
// the same places (last), so both are alike.
constexpr const char* kAddKeyColumns = R"sql(
ALTER TABLE entries ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
ALTER TABLE lists ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
ALTER TABLE members ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
ALTER TABLE folders ADD COLUMN name_key TEXT NOT NULL DEFAULT '';
)sql";
constexpr const char* kSelectEntryNames = "SELECT id, name FROM entries";
constexpr const char* kSetEntryKey = "UPDATE entries SET name_key = ?2 WHERE id = ?1";
constexpr const char* kSelectListNames = "SELECT id, name FROM lists";
constexpr const char* kSetListKey = "UPDATE lists SET name_key = ?2 WHERE id = ?1";
constexpr const char* kSelectMemberNames = "SELECT id, name FROM members";
constexpr const char* kSetMemberKey = "UPDATE members SET name_key = ?2 WHERE id = ?1";
constexpr const char* kSelectFolderNames = "SELECT id, name FROM folders";
constexpr const char* kSetFolderKey = "UPDATE folders SET name_key = ?2 WHERE id = ?1";

// Changing a foreign key takes a new table (SQLite's ALTER TABLE cannot):
// the old one is set aside, the new one made and filled, the old one
// dropped with its index and triggers, and the new one's made. No other
// table, trigger or view refers to outbound, so setting it aside by a rename
// changes nothing else. A row whose entry is gone already keeps no entry.
constexpr const char* kSelectOutboundSequence =
    "SELECT seq FROM sqlite_sequence WHERE name = 'outbound'";
constexpr const char* kSetOutboundAside = "ALTER TABLE outbound RENAME TO outbound_v1";
constexpr const char* kCopyOutbound =
    "INSERT INTO outbound(id, entry_id, recipient, address, content_id, queued_at) "
    "SELECT o.id, e.id, coalesce(e.name, ''), o.address, o.content_id, o.queued_at "
    "FROM outbound_v1 o LEFT JOIN entries e ON e.id = o.entry_id ORDER BY o.id";
constexpr const char* kDropOldOutbound = "DROP TABLE outbound_v1";
// AUTOINCREMENT: ids of queued mail removed before the upgrade stay unused.
constexpr const char* kKeepOutboundSequence =
    "UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'outbound'";
constexpr const char* kAddOutboundSequence =
    "INSERT INTO sqlite_sequence(name, seq) VALUES ('outbound', ?1)";
constexpr const char* kCheckOutboundKeys = "PRAGMA foreign_key_check(outbound)";

// The mailbox is rebuilt the same way, without AUTOINCREMENT; the highest
// id it ever gave, which sqlite_sequence kept, goes to settings where the
// removal of a newest message is kept from now on.
constexpr const char* kSelectMailboxSequence =
    "SELECT seq FROM sqlite_sequence WHERE name = 'mailbox'";
constexpr const char* kSetMailboxAside = "ALTER TABLE mailbox RENAME TO mailbox_v1";
constexpr const char* kCopyMailbox =
    "INSERT INTO mailbox(id, owner, category, folder_id, content_id, unread) "
    "SELECT id, owner, category, folder_id, content_id, unread FROM mailbox_v1 ORDER BY id";
constexpr const char* kDropOldMailbox = "DROP TABLE mailbox_v1";
constexpr const char* kKeepLastMessageId =
    "INSERT INTO settings(key, value) SELECT 'last_message_id', ?1 "
    "WHERE ?1 > coalesce((SELECT max(id) FROM mailbox), 0) "
    "ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value)";
constexpr const char* kForgetMailboxSequence = "DELETE FROM sqlite_sequence WHERE name = 'mailbox'";

// --- From version 2 to 3 ---------------------------------------------------

// Who gets an address, in the order clashes are numbered: local users, then
// public lists, each oldest first.
constexpr const char* kSelectLocalUsers =
    "SELECT id, name FROM entries WHERE type = 45 ORDER BY id";
constexpr const char* kSelectPublicLists = "SELECT id, name FROM lists WHERE owner = 0 ORDER BY id";
constexpr const char* kSelectLocalPartTaken = "SELECT 1 FROM addresses WHERE local_part = ?1";
constexpr const char* kInsertEntryAddress =
    "INSERT INTO addresses(local_part, kind, entry_id) VALUES (?1, 0, ?2)";
constexpr const char* kInsertListAddress =
    "INSERT INTO addresses(local_part, kind, list_id) VALUES (?1, 0, ?2)";
constexpr const char* kSetMailDomain = "INSERT INTO settings(key, value) VALUES (?1, ?2)";
// The administrator receives postmaster@ and abuse@, as in a new post office.
constexpr const char* kSetPostmaster =
    "INSERT OR IGNORE INTO settings(key, value) "
    "SELECT ?1, CAST(e.id AS TEXT) FROM settings s JOIN entries e ON e.name = s.value "
    "WHERE s.key = 'administrator'";
static_assert(engine::kEntryTypeLocalUser == 45 && engine::kPublicListOwner == 0);

// Foreign keys are switched off for a table's rebuild, and only outside a
// transaction: the pragma does nothing inside one.
constexpr const char* kForeignKeysOff = "PRAGMA foreign_keys = OFF";
constexpr const char* kForeignKeysOn = "PRAGMA foreign_keys = ON";

// The pragmas must hold literal numbers; they match the constants above.
constexpr const char* kMarkDatabase =
    "PRAGMA application_id = 1347573840; PRAGMA user_version = 14;";
constexpr const char* kMarkVersion2 = "PRAGMA user_version = 2";
constexpr const char* kMarkVersion3 = "PRAGMA user_version = 3";
constexpr const char* kMarkVersion4 = "PRAGMA user_version = 4";
constexpr const char* kMarkVersion5 = "PRAGMA user_version = 5";
constexpr const char* kMarkVersion6 = "PRAGMA user_version = 6";
constexpr const char* kMarkVersion7 = "PRAGMA user_version = 7";
constexpr const char* kMarkVersion8 = "PRAGMA user_version = 8";
constexpr const char* kMarkVersion12 = "PRAGMA user_version = 12";
constexpr const char* kMarkVersion13 = "PRAGMA user_version = 13";
constexpr const char* kMarkVersion14 = "PRAGMA user_version = 14";
static_assert(kApplicationId == 1347573840 && kSchemaVersion == 14);

constexpr const char* kSelectApplicationId = "PRAGMA application_id";
constexpr const char* kSelectUserVersion = "PRAGMA user_version";
constexpr const char* kSetWal = "PRAGMA journal_mode = WAL";
// Small pages: a send writes a few short rows into several tables, and a
// durable commit costs about what it writes; attachments live in files.
constexpr const char* kSetPageSize = "PRAGMA page_size = 1024";

int64_t pragmaValue(Connection& db, const char* sql) {
  Statement pragma(db, sql);
  return pragma.step() ? pragma.columnInt(0) : 0;
}

using NamedRows = std::vector<std::pair<int64_t, std::string>>;

NamedRows readNames(Connection& db, const char* sql) {
  Statement select(db, sql);
  NamedRows rows;
  while (select.step()) rows.emplace_back(select.columnInt(0), select.columnText(1));
  return rows;
}

void writeKeys(Connection& db, const char* sql, const NamedRows& rows) {
  Statement update(db, sql);
  for (const auto& [id, name] : rows) {
    update.bindInt(1, id).bindText(2, foldName(name)).run();
    update.reset();
  }
}

// Switches foreign keys off for its lifetime. Declared before the
// transaction it covers, so that they are back on only once it has ended.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& db) : db_(db) { db_.execute(kForeignKeysOff); }
  ~ForeignKeysOff() {
    try {
      db_.execute(kForeignKeysOn);
    } catch (...) {
      // Switching a flag outside a transaction fails only for want of
      // memory; the connection is then of no further use anyway.
    }
  }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& db_;
};

void upgradeToVersion2(Connection& db) {
  db.execute(kAddKeyColumns);
  writeKeys(db, kSetEntryKey, readNames(db, kSelectEntryNames));
  writeKeys(db, kSetListKey, readNames(db, kSelectListNames));
  writeKeys(db, kSetMemberKey, readNames(db, kSelectMemberNames));
  writeKeys(db, kSetFolderKey, readNames(db, kSelectFolderNames));
  db.execute(kCreateKeyIndexes);

  const int64_t sequence = pragmaValue(db, kSelectOutboundSequence);
  db.execute(kSetOutboundAside);
  db.execute(kCreateOutbound);
  db.execute(kCopyOutbound);
  db.execute(kDropOldOutbound);
  db.execute(kCreateOutboundIndexAndTriggers);
  if (sequence > 0) {
    Statement keep(db, kKeepOutboundSequence);
    keep.bindInt(1, sequence).run();
    if (db.changes() == 0) {
      Statement add(db, kAddOutboundSequence);
      add.bindInt(1, sequence).run();
    }
  }

  const int64_t lastMessageId = pragmaValue(db, kSelectMailboxSequence);
  db.execute(kSetMailboxAside);
  db.execute(kCreateMailbox);
  db.execute(kCopyMailbox);
  db.execute(kDropOldMailbox);
  db.execute(kCreateMailboxIndexAndTriggers);
  db.execute(kCreateFirstItems);
  {
    Statement keep(db, kKeepLastMessageId);
    keep.bindInt(1, lastMessageId).run();
  }
  db.execute(kForgetMailboxSequence);
  {
    Statement check(db, kCheckOutboundKeys);
    if (check.step()) {
      throw EngineError(Errc::kDatabaseInaccessible,
                        "database: upgrading the outbound queue broke its references");
    }
  }
  db.execute(kMarkVersion2);
}

// Gives each of rows (id, name) the first local part derived from its name
// that no address holds yet.
void addDerivedAddresses(Connection& db, const char* sql, const NamedRows& rows) {
  for (const auto& [id, name] : rows) {
    std::string localPart;
    for (int attempt = 1;; ++attempt) {
      localPart = message::deriveLocalPart(name, attempt);
      Statement taken(db, kSelectLocalPartTaken);
      taken.bindText(1, localPart);
      if (!taken.step()) break;
    }
    Statement insert(db, sql);
    insert.bindText(1, localPart).bindInt(2, id).run();
  }
}

// Adds the columns of the standard form that a table lacks: a database of
// version 2 may hold them already (the columns come last, so they are
// alike either way), and then they stay as they are.
void addColumnIfMissing(Connection& db, const char* table, const char* column, const char* sql) {
  {
    Statement has(db, kHasColumn);
    has.bindText(1, table).bindText(2, column);
    if (has.step()) return;
  }
  db.execute(sql);
}

void addStandardForm(Connection& db) {
  for (const AddedColumn& added : kStandardFormColumns) {
    addColumnIfMissing(db, added.table, added.column, added.add);
  }
  db.execute(kCreateStandardFormIndex);
  Statement id(db, kSetPostOfficeId);
  id.bindText(1, kPostOfficeIdSetting).run();
}

void addImapView(Connection& db) {
  for (const AddedColumn& added : kImapColumns) {
    addColumnIfMissing(db, added.table, added.column, added.add);
  }
  db.execute(kCreateImapTables);
}

void upgradeToVersion5(Connection& db) {
  addImapView(db);
  db.execute(kNumberUids);
  db.execute(kMarkVersion5);
}

void addModseqs(Connection& db) {
  for (const AddedColumn& added : kModseqColumns) {
    addColumnIfMissing(db, added.table, added.column, added.add);
  }
  db.execute(kCreateModseqTables);
}

void upgradeToVersion6(Connection& db) {
  addModseqs(db);
  db.execute(kFirstModseqs);
  db.execute(kMarkVersion6);
}

void addOutboundDelivery(Connection& db) {
  for (const AddedColumn& added : kOutboundDeliveryColumns) {
    addColumnIfMissing(db, added.table, added.column, added.add);
  }
  db.execute(kCreateOutboundDueIndex);
}

void upgradeToVersion7(Connection& db) {
  addOutboundDelivery(db);
  db.execute(kMarkVersion7);
}

void addListPosting(Connection& db) {
  addColumnIfMissing(db, kListPostingColumn.table, kListPostingColumn.column,
                     kListPostingColumn.add);
}

void upgradeToVersion8(Connection& db) {
  addListPosting(db);
  db.execute(kMarkVersion8);
}

void addVanishedFloors(Connection& db) { db.execute(kCreateVanishedFloors); }

void upgradeToVersion12(Connection& db) {
  addVanishedFloors(db);
  db.execute(kForgetBeyondSpan);
  db.execute(kMarkVersion12);
}

void addNumbering(Connection& db) { db.execute(kCreateNumbering); }

// The rows stay as they are: only what an insert runs changes.
void upgradeToVersion13(Connection& db) {
  addNumbering(db);
  db.execute(kMarkVersion13);
}

constexpr const char* kSetItemsAside = "ALTER TABLE items RENAME TO items_old";
constexpr const char* kCopyItems =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) "
    "SELECT content_id, seq, class, type_name, name, size, data, blob_id FROM items_old "
    "ORDER BY content_id, seq";
constexpr const char* kDropOldItems = "DROP TABLE items_old";

void addItemCounts(Connection& db) {
  addColumnIfMissing(db, kItemCountColumn.table, kItemCountColumn.column, kItemCountColumn.add);
}

// The items of an earlier version go over to the table with rowids, in
// their key order; the old table's triggers go with it.
void rebuildItems(Connection& db) {
  db.execute(kSetItemsAside);
  db.execute(kCreateItemsTable);
  db.execute(kCopyItems);
  db.execute(kDropOldItems);
  db.execute(kCreateItemsIndexAndTriggers);
}

void upgradeToVersion14(Connection& db) {
  rebuildItems(db);
  addItemCounts(db);
  db.execute(kCountItems);
  db.execute(kMarkVersion14);
}

void upgradeToVersion3(Connection& db) {
  db.execute(kCreateAddresses);
  addStandardForm(db);
  // The host's name, as a new post office gets it by default; a host whose
  // name is no domain leaves none, for `postrix-po check` to report.
  const std::string host = message::hostName();
  if (message::isValidDomain(host)) {
    Statement set(db, kSetMailDomain);
    set.bindText(1, kMailDomainSetting).bindText(2, host).run();
  }
  {
    Statement set(db, kSetPostmaster);
    set.bindText(1, engine::kPostmasterSetting).run();
  }
  addDerivedAddresses(db, kInsertEntryAddress, readNames(db, kSelectLocalUsers));
  addDerivedAddresses(db, kInsertListAddress, readNames(db, kSelectPublicLists));
  db.execute(kMarkVersion3);
}

void addTakenIn(Connection& db) {
  for (const AddedColumn& added : kTakenInColumns) {
    addColumnIfMissing(db, added.table, added.column, added.add);
  }
  db.execute(kCreateDigestIndex);
}

void upgradeToVersion4(Connection& db) {
  addTakenIn(db);
  db.execute(kMarkVersion4);
}

}  // namespace

void createSchema(Connection& db) {
  // Before the first table, while the file is empty.
  db.execute(kSetPageSize);
  {
    Transaction tx(db);
    db.execute(kCreateTables);
    db.execute(kCreateItemsTable);
    db.execute(kCreateItemsIndexAndTriggers);
    db.execute(kCreateMailbox);
    db.execute(kCreateMailboxIndexAndTriggers);
    db.execute(kCreateFirstItems);
    db.execute(kCreateOutbound);
    db.execute(kCreateOutboundIndexAndTriggers);
    db.execute(kCreateKeyIndexes);
    db.execute(kCreateListingIndex);
    db.execute(kCreateAddresses);
    addStandardForm(db);
    addTakenIn(db);
    addImapView(db);
    addModseqs(db);
    addOutboundDelivery(db);
    addListPosting(db);
    addVanishedFloors(db);
    addNumbering(db);
    addItemCounts(db);
    db.execute(kMarkDatabase);
    tx.commit();
  }
  Statement wal(db, kSetWal);
  if (!wal.step() || wal.columnText(0) != "wal") {
    throw EngineError(Errc::kDatabaseInaccessible, "database: cannot switch to WAL journaling");
  }
}

int64_t schemaVersion(Connection& db) { return pragmaValue(db, kSelectUserVersion); }

void recordItemCounts(Connection& db) { db.execute(kCountItems); }

void checkSchema(Connection& db) {
  if (pragmaValue(db, kSelectApplicationId) != kApplicationId) {
    throw EngineError(Errc::kDatabaseInaccessible, "database: not a post office database");
  }
  int64_t version = schemaVersion(db);
  if (version > kSchemaVersion) {
    throw EngineError(Errc::kIncompatibleVersion,
                      "database: made by a newer version (schema " + std::to_string(version) + ")");
  }
  if (version < 1) throw EngineError(Errc::kDatabaseInaccessible, "database: no schema version");
}

bool schemaNeedsUpgrade(Connection& db) {
  if (schemaVersion(db) < kSchemaVersion) return true;
  Statement has(db, kHasListingIndex);
  return !has.step();
}

void upgradeSchema(Connection& db) {
  if (schemaVersion(db) < kSchemaVersion) {
    ForeignKeysOff foreignKeysOff(db);
    Transaction tx(db);
    // Read again under the write lock: another process may have upgraded
    // the post office since.
    if (schemaVersion(db) < 2) upgradeToVersion2(db);
    if (schemaVersion(db) < 3) upgradeToVersion3(db);
    if (schemaVersion(db) < 4) upgradeToVersion4(db);
    if (schemaVersion(db) < 5) upgradeToVersion5(db);
    if (schemaVersion(db) < 6) upgradeToVersion6(db);
    if (schemaVersion(db) < 7) upgradeToVersion7(db);
    if (schemaVersion(db) < 8) upgradeToVersion8(db);
    if (schemaVersion(db) < 12) upgradeToVersion12(db);
    if (schemaVersion(db) < 13) upgradeToVersion13(db);
    if (schemaVersion(db) < 14) upgradeToVersion14(db);
    tx.commit();
  }
  {
    Statement has(db, kHasListingIndex);
    if (has.step()) return;
  }
  Transaction tx(db);
  db.execute(kCreateListingIndex);
  tx.commit();
}

}  // namespace postrix::sqlite

// The tables of a post office, version 1.
//
// Directory: entries (users and other addresses), the post office's settings
// (which entry is the administrator), mailing lists and their members.
// Mail store: a sent message's content is stored once (contents and its
// items; small item contents inline, large ones as files beside the database
// named by blobs); each mailbox row is one user's copy of it (inbox, log or a
// folder) and is the message id scripts see; outbound holds messages for
// entries that are not local users.
//
// Reference counting is the schema's own: triggers keep contents.holders and
// blobs.holders and release a content with its last holder and a blob with
// its last item, and foreign keys cascade an entry's mailbox, folder and
// outbound rows away with the entry. Deleting an entries row therefore
// releases everything only that entry held.
#include "postoffice/sqlite/Schema.h"

#include <string>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/Database.h"

namespace postrix::sqlite {
using engine::EngineError;
using engine::Errc;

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
  password_hash TEXT
);

-- owner 0: the post office's public lists; otherwise the entries.id of the
-- user whose private lists they are.
CREATE TABLE lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL,
  name TEXT NOT NULL COLLATE NOCASE,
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

-- Small contents are held in data; larger ones by a blob, never both.
CREATE TABLE items (
  content_id INTEGER NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  class INTEGER NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB,
  blob_id INTEGER,
  PRIMARY KEY (content_id, seq),
  CHECK ((data IS NULL) <> (blob_id IS NULL))
) WITHOUT ROWID;

-- Files of released blobs, removed from blobs/ once the release committed.
CREATE TABLE released_files (
  name TEXT PRIMARY KEY
);

CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (owner, name)
);

-- id is the message id; category 58 inbox, 83 log, 256 the folder
-- folder_id (which goes only with its owner, and so with these rows).
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  category INTEGER NOT NULL,
  folder_id INTEGER,
  content_id INTEGER NOT NULL,
  unread INTEGER NOT NULL
);
-- Covers a listing in arrival order and the unread count.
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, content_id);

CREATE TABLE outbound (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  address TEXT NOT NULL,
  content_id INTEGER NOT NULL,
  queued_at INTEGER NOT NULL
);
CREATE INDEX outbound_by_entry ON outbound(entry_id);

-- Reference counting: a content goes with the last mailbox or outbound row
-- that holds it, its items with it (cascade), a blob with the last item
-- that holds it, and a blob's file is then listed for removal. Counts live
-- in the rows a send writes anyway, so holding costs no index of its own.
CREATE TRIGGER mailbox_holds_content AFTER INSERT ON mailbox
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;

CREATE TRIGGER mailbox_releases_content AFTER DELETE ON mailbox
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;

CREATE TRIGGER outbound_holds_content AFTER INSERT ON outbound
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
END;

CREATE TRIGGER outbound_releases_content AFTER DELETE ON outbound
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
END;

CREATE TRIGGER message_keeps_content BEFORE UPDATE OF content_id ON mailbox
BEGIN
  SELECT RAISE(ABORT, 'a message keeps its content');
END;

CREATE TRIGGER outbound_keeps_content BEFORE UPDATE OF content_id ON outbound
BEGIN
  SELECT RAISE(ABORT, 'a queued message keeps its content');
END;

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

CREATE TRIGGER blob_releases_file AFTER DELETE ON blobs
BEGIN
  INSERT OR IGNORE INTO released_files(name) VALUES (OLD.file);
END;
)sql";

// The directory in name order with every field a listing gives, so that a
// listing reads this index alone instead of looking each entry up in the
// table as well: that lookup grows with the directory, the walk does not.
// Post offices made before it existed get it when next opened; an engine
// that does not know it keeps it up to date all the same, so the schema
// version stays 1.
constexpr const char* kCreateListingIndex =
    "CREATE INDEX IF NOT EXISTS entries_listing "
    "ON entries(name, id, type, tag_number, tag_text, comment)";
constexpr const char* kHasListingIndex =
    "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = 'entries_listing'";

// Both pragmas must hold literal numbers; they match the constants above.
constexpr const char* kMarkDatabase =
    "PRAGMA application_id = 1347573840; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1347573840 && kSchemaVersion == 1);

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

}  // namespace

void createSchema(Connection& db) {
  // Before the first table, while the file is empty.
  db.execute(kSetPageSize);
  {
    Transaction tx(db);
    db.execute(kCreateTables);
    db.execute(kCreateListingIndex);
    db.execute(kMarkDatabase);
    tx.commit();
  }
  Statement wal(db, kSetWal);
  if (!wal.step() || wal.columnText(0) != "wal") {
    throw EngineError(Errc::kDatabaseInaccessible, "database: cannot switch to WAL journaling");
  }
}

void checkSchema(Connection& db) {
  if (pragmaValue(db, kSelectApplicationId) != kApplicationId) {
    throw EngineError(Errc::kDatabaseInaccessible, "database: not a post office database");
  }
  int64_t version = pragmaValue(db, kSelectUserVersion);
  if (version > kSchemaVersion) {
    throw EngineError(Errc::kIncompatibleVersion,
                      "database: made by a newer version (schema " + std::to_string(version) + ")");
  }
  if (version < 1) throw EngineError(Errc::kDatabaseInaccessible, "database: no schema version");
}

void completeSchema(Connection& db) {
  {
    Statement has(db, kHasListingIndex);
    if (has.step()) return;
  }
  Transaction tx(db);
  db.execute(kCreateListingIndex);
  tx.commit();
}

}  // namespace postrix::sqlite

// The tables of a post office, version 1.
//
// Directory: entries (users and other addresses), the post office's settings
// (which entry is the administrator), mailing lists and their members.
// Mail store: a sent message's content is stored once (contents, its items,
// attachment bytes as chunked blobs); each mailbox row is one user's copy of
// it (inbox, log or a folder) and is the message id scripts see; outbound
// holds messages for entries that are not local users.
//
// Reference counts: contents.holders counts the mailbox and outbound rows
// that refer to the content; blobs.holders counts the items that refer to the
// blob (a forward shares its original's blobs). A content or blob goes when
// its count reaches 0.
#include "postoffice/Schema.h"

#include <string>

#include "postoffice/Database.h"
#include "postoffice/EngineError.h"

namespace postrix {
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

CREATE TABLE contents (
  id INTEGER PRIMARY KEY,
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  sent_at INTEGER NOT NULL,  -- seconds since 1970-01-01 UTC
  holders INTEGER NOT NULL
);

CREATE TABLE blobs (
  id INTEGER PRIMARY KEY,
  size INTEGER NOT NULL,
  holders INTEGER NOT NULL
);

CREATE TABLE chunks (
  blob_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (blob_id, seq)
) WITHOUT ROWID;

CREATE TABLE items (
  content_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  class INTEGER NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  blob_id INTEGER,
  PRIMARY KEY (content_id, seq)
) WITHOUT ROWID;
CREATE INDEX items_by_blob ON items(blob_id) WHERE blob_id IS NOT NULL;

CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (owner, name)
);

-- id is the message id; category 58 inbox, 83 log, 256 a folder.
CREATE TABLE mailbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner INTEGER NOT NULL,
  category INTEGER NOT NULL,
  folder_id INTEGER,
  content_id INTEGER NOT NULL,
  unread INTEGER NOT NULL
);
CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id);
CREATE INDEX mailbox_by_content ON mailbox(content_id);

CREATE TABLE outbound (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  entry_id INTEGER NOT NULL,
  address TEXT NOT NULL,
  content_id INTEGER NOT NULL,
  queued_at INTEGER NOT NULL
);
CREATE INDEX outbound_by_content ON outbound(content_id);
)sql";

// Both pragmas must hold literal numbers; they match the constants above.
constexpr const char* kMarkDatabase =
    "PRAGMA application_id = 1347573840; PRAGMA user_version = 1;";
static_assert(kApplicationId == 1347573840 && kSchemaVersion == 1);

constexpr const char* kSelectApplicationId = "PRAGMA application_id";
constexpr const char* kSelectUserVersion = "PRAGMA user_version";
constexpr const char* kSetWal = "PRAGMA journal_mode = WAL";

int64_t pragmaValue(Connection& db, const char* sql) {
  Statement pragma(db, sql);
  return pragma.step() ? pragma.columnInt(0) : 0;
}

}  // namespace

void createSchema(Connection& db) {
  {
    Transaction tx(db);
    db.execute(kCreateTables);
    db.execute(kMarkDatabase);
    tx.commit();
  }
  Statement wal(db, kSetWal);
  if (!wal.step() || wal.columnText(0) != "wal") {
    throw EngineError(kDatabaseInaccessible, "database: cannot switch to WAL journaling");
  }
}

void checkSchema(Connection& db) {
  if (pragmaValue(db, kSelectApplicationId) != kApplicationId) {
    throw EngineError(kDatabaseInaccessible, "database: not a post office database");
  }
  int64_t version = pragmaValue(db, kSelectUserVersion);
  if (version > kSchemaVersion) {
    throw EngineError(kIncompatibleVersion,
                      "database: made by a newer version (schema " + std::to_string(version) + ")");
  }
  if (version < 1) throw EngineError(kDatabaseInaccessible, "database: no schema version");
}

}  // namespace postrix

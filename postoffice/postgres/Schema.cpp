// The tables of a post office in PostgreSQL (Schema.h).
//
// Directory: settings (which entry is the administrator, the mail domain,
// the post office's id and its named settings), entries (users and other
// addresses), mailing lists and their members, and the local addresses.
// Ids come from identity columns: they ascend in the order rows are made
// and are never reused. Foreign keys cascade what goes with an entry or a
// list.
#include "postoffice/postgres/Schema.h"

#include <string>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Connection.h"

namespace postrix::postgres {
namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE settings (
  key TEXT COLLATE "C" PRIMARY KEY,
  value TEXT
);

CREATE TABLE entries (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  name TEXT COLLATE "C" NOT NULL,
  name_key TEXT COLLATE "C" NOT NULL UNIQUE,
  type INTEGER NOT NULL DEFAULT 45,
  tag_number BIGINT NOT NULL DEFAULT 0,
  tag_text TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  password_hash TEXT
);
CREATE INDEX entries_listing ON entries ((lower(name)), id);

-- owner 0: the post office's public lists; otherwise the entries.id of the
-- user whose private lists they are (removed with the user by the engine).
CREATE TABLE lists (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner BIGINT NOT NULL,
  name TEXT COLLATE "C" NOT NULL,
  name_key TEXT COLLATE "C" NOT NULL,
  posting INTEGER NOT NULL DEFAULT 0,  -- engine::ListPosting: 0 members, 1 open
  UNIQUE (owner, name_key)
);
CREATE INDEX lists_by_key ON lists (name_key, owner);
CREATE INDEX lists_listing ON lists (owner, (lower(name)));

-- A member is a directory entry or another list of the same address book,
-- exactly one of the two, under its name as stored.
CREATE TABLE members (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  list_id BIGINT NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  name_key TEXT COLLATE "C" NOT NULL,
  entry_id BIGINT REFERENCES entries(id) ON DELETE CASCADE,
  sublist_id BIGINT REFERENCES lists(id) ON DELETE CASCADE,
  CHECK ((entry_id IS NULL) <> (sublist_id IS NULL))
);
CREATE INDEX members_listing ON members (list_id, (lower(name)), id);
CREATE INDEX members_by_key ON members (list_id, name_key);
CREATE UNIQUE INDEX members_entry ON members (list_id, entry_id) WHERE entry_id IS NOT NULL;
CREATE UNIQUE INDEX members_sublist ON members (list_id, sublist_id) WHERE sublist_id IS NOT NULL;
CREATE INDEX members_by_entry ON members (entry_id) WHERE entry_id IS NOT NULL;
CREATE INDEX members_by_sublist ON members (sublist_id) WHERE sublist_id IS NOT NULL;

-- Local parts are unique and found without regard to ASCII letter case.
-- kind 0 is the holder's one primary address, 1 an alias.
CREATE TABLE addresses (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  local_part TEXT COLLATE "C" NOT NULL,
  kind INTEGER NOT NULL DEFAULT 0,
  entry_id BIGINT REFERENCES entries(id) ON DELETE CASCADE,
  list_id BIGINT REFERENCES lists(id) ON DELETE CASCADE,
  CHECK ((entry_id IS NULL) <> (list_id IS NULL))
);
CREATE UNIQUE INDEX addresses_by_local_part ON addresses ((lower(local_part)));
CREATE INDEX addresses_by_entry ON addresses (entry_id, kind) WHERE entry_id IS NOT NULL;
CREATE INDEX addresses_by_list ON addresses (list_id, kind) WHERE list_id IS NOT NULL;
CREATE UNIQUE INDEX addresses_primary_of_entry ON addresses (entry_id)
  WHERE kind = 0 AND entry_id IS NOT NULL;
CREATE UNIQUE INDEX addresses_primary_of_list ON addresses (list_id)
  WHERE kind = 0 AND list_id IS NOT NULL;
)sql";

// The schema is made by name as a bound value: a function of the session's
// own (pg_temp) quotes it as an identifier.
constexpr const char* kMakeSchemaFunction =
    "CREATE OR REPLACE FUNCTION pg_temp.postrix_make_schema(name text) RETURNS void "
    "LANGUAGE plpgsql AS $$ BEGIN EXECUTE format('CREATE SCHEMA %I', name); END $$";
constexpr const char* kMakeSchema = "SELECT pg_temp.postrix_make_schema($1)";
constexpr const char* kSetVersion =
    "INSERT INTO settings(key, value) VALUES ('schema_version', $1)";
// The post office's own id: random, made once, a dot-atom.
constexpr const char* kSetPostOfficeId =
    "INSERT INTO settings(key, value) "
    "VALUES ('post_office_id', substr(replace(gen_random_uuid()::text, '-', ''), 1, 16))";
constexpr const char* kSelectVersion =
    "SELECT s.value FROM pg_catalog.pg_namespace n, settings s "
    "WHERE n.nspname = $1 AND s.key = 'schema_version'";
constexpr const char* kHasSchema =
    "SELECT to_regclass(pg_catalog.quote_ident($1) || '.settings') IS NOT NULL";

}  // namespace

void createSchema(Connection& db) {
  if (db.query("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1",
               {Param(db.location().schema)})
          .rows() > 0) {
    throw engine::EngineError(
        engine::Errc::kNameAlreadyPresent,
        "the schema " + db.location().schema + " of " + db.location().shown + " is there already");
  }
  db.execute(kMakeSchemaFunction);
  db.query(kMakeSchema, {Param(db.location().schema)});
  db.execute(kCreateTables);
  db.query(kSetVersion, {Param(kSchemaVersion)});
  db.execute(kSetPostOfficeId);
}

int64_t schemaVersion(Connection& db) {
  if (!db.query(kHasSchema, {Param(db.location().schema)}).boolean(0, 0)) return 0;
  const Result version = db.query(kSelectVersion, {Param(db.location().schema)});
  return version.rows() == 0 ? 0 : std::stoll(version.text(0, 0));
}

}  // namespace postrix::postgres

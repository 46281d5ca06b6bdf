// The tables of a post office in PostgreSQL (Schema.h).
//
// Directory: settings (which entry is the administrator, the mail domain,
// the post office's id and its named settings), entries (users and other
// addresses), mailing lists and their members, and the local addresses.
// Mail store: contents, their items and blobs, folders, mailboxes, the
// outbound queue and the IMAP view (kCreateMailTables).
// Ids come from identity columns: they ascend in the order rows are made
// and are never reused. Foreign keys cascade what goes with an entry or a
// list.
#include "postoffice/postgres/Schema.h"

#include <string>
#include <string_view>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/store/ImapStore.h"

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

// The mail store.
//
// A sent message's content is stored once however many mailboxes hold it;
// holders counts the mailbox and outbound rows that hold it. Its items hold
// small bytes in data and large ones in a blob, never both. A blob's bytes
// are chunk rows of kBlobChunkBytes (the last one shorter), written before
// the transaction that names the blob, each in a short transaction of its
// own; holders counts the items that name it (a forward shares its
// original's). A blob held by nothing is removed by sweepReleased (named:
// its last item went) or collected by checkContents (never named: its
// writer died), unless a connection holds the advisory lock of its id
// (Blobs.h): a writer still writing it, or a reader still reading it.
//
// The mailbox is keyed by (owner, category, folder_id, id), so a listing
// reads one range of the primary key, however sparse the mailbox is in the
// table; category 58 inbox, 83 log, 256 the folder folder_id (0 for the
// inbox and the log). UIDs come from the place's last_uid in uid_places,
// raised inside the writing transaction, so that none becomes visible
// after a higher one. Message ids come from the sequence message_ids,
// taken once the place's last_uid is raised: the transaction holds that
// row until it ends, so within a place no id becomes visible after a
// higher one either, while sends to different places take ids without
// waiting for each other (across places ids may become visible out of
// order). last_uid is the highest UID the place ever gave; uid_validity
// is given once from the setting last_uid_validity.
//
// Modification sequences (RFC 7162): each place counts its changes in
// modseqs (its highest value given; 1 while it has none, so its first
// arrival gets 2), raised by triggers on every path that writes mailbox
// rows, inside the writing transaction, which holds the counter's row until
// it commits: none becomes visible after a higher one. A row's modseq is the
// value it got arriving in its place, changed_modseq that of its latest
// change since (flags, keywords, read state, or arriving by a move, above
// the value it had where it came from; NULL while it has none), and a row that leaves its place
// (removed, or moved away) leaves its UID in vanished with the place's next value. The counter and
// vanished go with their folder (ImapStore::removeFolder) and with their entry.
//
// Reference counting is the schema's own, as on SQLite: triggers keep
// contents.holders and blobs.holders; a content goes with its last holder,
// and its items with it; foreign keys cascade an entry's mailbox, folders
// and subscriptions away with the entry, and queued mail stays (its
// entry_id becomes NULL).
constexpr const char* kCreateMailTables = R"sql(
CREATE TABLE counters (
  name TEXT COLLATE "C" PRIMARY KEY,
  value BIGINT NOT NULL
);
-- Message ids (layout 9; counters kept 'message_id' before).
CREATE SEQUENCE message_ids AS BIGINT;

CREATE TABLE contents (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  sender_id BIGINT NOT NULL DEFAULT 0,
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  sent_at BIGINT NOT NULL,
  holders INTEGER NOT NULL DEFAULT 0,
  message_id TEXT COLLATE "C",
  thread_references TEXT NOT NULL DEFAULT '',
  skeleton BYTEA,
  standard_size BIGINT,
  part_map BYTEA,
  view BYTEA,
  received_at BIGINT,
  item_count BIGINT  -- how many items it holds (layout 8); NULL: not known
);
CREATE INDEX contents_without_form ON contents (id) WHERE standard_size IS NULL;

CREATE TABLE blobs (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  size BIGINT NOT NULL DEFAULT 0,
  holders INTEGER NOT NULL DEFAULT 0,
  named BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX blobs_held_by_nothing ON blobs (id) WHERE holders <= 0;

CREATE TABLE blob_chunks (
  blob_id BIGINT NOT NULL REFERENCES blobs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  data BYTEA NOT NULL,
  PRIMARY KEY (blob_id, seq)
);
-- Attachments are mostly compressed already: stored as they come.
ALTER TABLE blob_chunks ALTER COLUMN data SET STORAGE EXTERNAL;

CREATE TABLE items (
  content_id BIGINT NOT NULL REFERENCES contents(id) ON DELETE CASCADE,
  seq BIGINT NOT NULL,
  class BIGINT NOT NULL,
  type_name TEXT NOT NULL,
  name TEXT NOT NULL,
  size BIGINT NOT NULL,
  data BYTEA,
  blob_id BIGINT REFERENCES blobs(id),
  PRIMARY KEY (content_id, seq),
  CHECK ((data IS NULL) <> (blob_id IS NULL))
);
CREATE INDEX items_by_blob ON items (blob_id) WHERE blob_id IS NOT NULL;

CREATE TABLE folders (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner BIGINT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  name_key TEXT COLLATE "C" NOT NULL,
  UNIQUE (owner, name_key)
);
CREATE INDEX folders_listing ON folders (owner, (lower(name)), id);

CREATE TABLE mailbox (
  owner BIGINT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  category INTEGER NOT NULL,
  folder_id BIGINT NOT NULL DEFAULT 0,
  id BIGINT NOT NULL,
  content_id BIGINT NOT NULL,
  unread BOOLEAN NOT NULL,
  answered BOOLEAN NOT NULL DEFAULT false,
  uid BIGINT NOT NULL,
  flags INTEGER NOT NULL DEFAULT 0,
  keywords TEXT,
  digest BYTEA,
  modseq BIGINT NOT NULL DEFAULT 0,
  changed_modseq BIGINT,
  PRIMARY KEY (owner, category, folder_id, id)
);
CREATE INDEX mailbox_changes ON mailbox (owner, category, folder_id, changed_modseq)
  WHERE changed_modseq IS NOT NULL;
CREATE UNIQUE INDEX mailbox_by_id ON mailbox (id);
CREATE INDEX mailbox_by_content ON mailbox (content_id);
CREATE INDEX mailbox_by_digest ON mailbox (owner, category, folder_id, digest)
  WHERE digest IS NOT NULL;

CREATE TABLE outbound (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  entry_id BIGINT REFERENCES entries(id) ON DELETE SET NULL,
  recipient TEXT NOT NULL,
  address TEXT NOT NULL,
  content_id BIGINT NOT NULL,
  queued_at BIGINT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  last_attempt_at BIGINT NOT NULL DEFAULT 0,
  next_attempt_at BIGINT NOT NULL DEFAULT 0,  -- 0: at once
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX outbound_by_entry ON outbound (entry_id);
CREATE INDEX outbound_by_content ON outbound (content_id);
CREATE INDEX outbound_by_next_attempt ON outbound (next_attempt_at);

CREATE TABLE uid_places (
  owner BIGINT NOT NULL,
  category INTEGER NOT NULL,
  folder_id BIGINT NOT NULL,
  uid_validity BIGINT,
  last_uid BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (owner, category, folder_id)
);

CREATE TABLE modseqs (
  owner BIGINT NOT NULL,
  category INTEGER NOT NULL,
  folder_id BIGINT NOT NULL,
  modseq BIGINT NOT NULL,
  PRIMARY KEY (owner, category, folder_id)
);

CREATE TABLE vanished (
  owner BIGINT NOT NULL,
  category INTEGER NOT NULL,
  folder_id BIGINT NOT NULL,
  modseq BIGINT NOT NULL,
  uid BIGINT NOT NULL,
  PRIMARY KEY (owner, category, folder_id, modseq, uid)
);

CREATE TABLE subscriptions (
  owner BIGINT NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (owner, name)
);

CREATE FUNCTION holds_content() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE contents SET holders = holders + 1 WHERE id = NEW.content_id;
  RETURN NULL;
END $$;

CREATE FUNCTION releases_content() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE contents SET holders = holders - 1 WHERE id = OLD.content_id;
  DELETE FROM contents WHERE id = OLD.content_id AND holders <= 0;
  RETURN NULL;
END $$;

CREATE FUNCTION keeps_content() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.content_id <> OLD.content_id THEN
    RAISE EXCEPTION 'a message keeps its content';
  END IF;
  RETURN NEW;
END $$;

CREATE FUNCTION holds_blob() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE blobs SET holders = holders + 1, named = true WHERE id = NEW.blob_id;
  RETURN NULL;
END $$;

CREATE FUNCTION releases_blob() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE blobs SET holders = holders - 1 WHERE id = OLD.blob_id;
  RETURN NULL;
END $$;

CREATE FUNCTION keeps_blob() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.blob_id IS DISTINCT FROM OLD.blob_id THEN
    RAISE EXCEPTION 'an item keeps its blob';
  END IF;
  RETURN NEW;
END $$;

-- The place's next value, above carried too (a row moving in keeps rising).
CREATE FUNCTION raise_modseq(o BIGINT, c INTEGER, f BIGINT, carried BIGINT DEFAULT 0)
RETURNS BIGINT LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
DECLARE
  given BIGINT;
BEGIN
  INSERT INTO modseqs(owner, category, folder_id, modseq) VALUES (o, c, f, greatest(1, carried) + 1)
    ON CONFLICT (owner, category, folder_id)
    DO UPDATE SET modseq = greatest(modseqs.modseq, carried) + 1
    RETURNING modseq INTO given;
  RETURN given;
END $$;

CREATE FUNCTION gives_modseq() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  NEW.modseq := raise_modseq(NEW.owner, NEW.category, NEW.folder_id);
  NEW.changed_modseq := NULL;
  RETURN NEW;
END $$;

CREATE FUNCTION changes_modseq() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  IF OLD.category <> NEW.category OR OLD.folder_id <> NEW.folder_id THEN
    INSERT INTO vanished(owner, category, folder_id, modseq, uid)
      VALUES (OLD.owner, OLD.category, OLD.folder_id,
              raise_modseq(OLD.owner, OLD.category, OLD.folder_id), OLD.uid)
      ON CONFLICT DO NOTHING;
    NEW.changed_modseq := raise_modseq(NEW.owner, NEW.category, NEW.folder_id,
                                       coalesce(OLD.changed_modseq, OLD.modseq));
  ELSIF OLD.unread IS DISTINCT FROM NEW.unread OR OLD.flags IS DISTINCT FROM NEW.flags
      OR OLD.keywords IS DISTINCT FROM NEW.keywords THEN
    NEW.changed_modseq := raise_modseq(NEW.owner, NEW.category, NEW.folder_id);
  END IF;
  RETURN NEW;
END $$;

-- Rows that go with their entry leave nothing behind (entry_forgets_modseqs).
CREATE FUNCTION leaves_vanished() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM entries WHERE id = OLD.owner) THEN
    INSERT INTO vanished(owner, category, folder_id, modseq, uid)
      VALUES (OLD.owner, OLD.category, OLD.folder_id,
              raise_modseq(OLD.owner, OLD.category, OLD.folder_id), OLD.uid)
      ON CONFLICT DO NOTHING;
  END IF;
  RETURN NULL;
END $$;

CREATE FUNCTION forgets_modseqs() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  DELETE FROM vanished WHERE owner = OLD.id;
  DELETE FROM modseqs WHERE owner = OLD.id;
  RETURN NULL;
END $$;

CREATE TRIGGER mailbox_gives_modseq BEFORE INSERT ON mailbox
  FOR EACH ROW EXECUTE FUNCTION gives_modseq();
CREATE TRIGGER mailbox_changes_modseq BEFORE UPDATE OF unread, flags, keywords, category,
  folder_id ON mailbox FOR EACH ROW EXECUTE FUNCTION changes_modseq();
CREATE TRIGGER mailbox_leaves_vanished AFTER DELETE ON mailbox
  FOR EACH ROW EXECUTE FUNCTION leaves_vanished();
CREATE TRIGGER entry_forgets_modseqs AFTER DELETE ON entries
  FOR EACH ROW EXECUTE FUNCTION forgets_modseqs();
CREATE TRIGGER mailbox_holds_content AFTER INSERT ON mailbox
  FOR EACH ROW EXECUTE FUNCTION holds_content();
CREATE TRIGGER mailbox_releases_content AFTER DELETE ON mailbox
  FOR EACH ROW EXECUTE FUNCTION releases_content();
CREATE TRIGGER message_keeps_content BEFORE UPDATE OF content_id ON mailbox
  FOR EACH ROW EXECUTE FUNCTION keeps_content();
CREATE TRIGGER outbound_holds_content AFTER INSERT ON outbound
  FOR EACH ROW EXECUTE FUNCTION holds_content();
CREATE TRIGGER outbound_releases_content AFTER DELETE ON outbound
  FOR EACH ROW EXECUTE FUNCTION releases_content();
CREATE TRIGGER outbound_keeps_content BEFORE UPDATE OF content_id ON outbound
  FOR EACH ROW EXECUTE FUNCTION keeps_content();
CREATE TRIGGER item_holds_blob AFTER INSERT ON items
  FOR EACH ROW WHEN (NEW.blob_id IS NOT NULL) EXECUTE FUNCTION holds_blob();
CREATE TRIGGER item_releases_blob AFTER DELETE ON items
  FOR EACH ROW WHEN (OLD.blob_id IS NOT NULL) EXECUTE FUNCTION releases_blob();
CREATE TRIGGER item_keeps_blob BEFORE UPDATE OF blob_id ON items
  FOR EACH ROW EXECUTE FUNCTION keeps_blob();
)sql";

// Layout 3: the keys of the write transactions that committed lately, so
// that one whose COMMIT lost its answer with the connection can ask whether
// it committed before it is run again (PostgresStore::commit). Each write
// transaction adds its random key; keys older than kCommitKeyHours go.
constexpr const char* kCreateCommits = R"sql(
CREATE TABLE IF NOT EXISTS commits (
  key BYTEA PRIMARY KEY,
  at TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS commits_by_age ON commits (at);
)sql";

// Layout 4: the directory's change count, one row raised by a statement
// trigger on each table of the directory (so a statement that changed no
// row raises it too), read by the directory mark (Store::directoryMark).
constexpr const char* kCreateDirectoryVersion = R"sql(
CREATE TABLE directory_version (
  value BIGINT NOT NULL
);
INSERT INTO directory_version(value) VALUES (0);

CREATE FUNCTION raises_directory_version() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE directory_version SET value = value + 1;
  RETURN NULL;
END $$;

CREATE TRIGGER entries_raise_directory_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON entries FOR EACH STATEMENT EXECUTE FUNCTION raises_directory_version();
CREATE TRIGGER settings_raise_directory_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON settings FOR EACH STATEMENT EXECUTE FUNCTION raises_directory_version();
CREATE TRIGGER lists_raise_directory_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON lists FOR EACH STATEMENT EXECUTE FUNCTION raises_directory_version();
CREATE TRIGGER members_raise_directory_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON members FOR EACH STATEMENT EXECUTE FUNCTION raises_directory_version();
CREATE TRIGGER addresses_raise_directory_version AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE
  ON addresses FOR EACH STATEMENT EXECUTE FUNCTION raises_directory_version();
)sql";

void upgradeToLayout4(Connection& db) {
  db.execute(kCreateDirectoryVersion);
  db.query("UPDATE settings SET value = $1 WHERE key = 'schema_version'", {Param(int64_t{4})});
}

// --- Layout 7: the UIDs that left, kept within a span ------------------------
//
// vanished keeps, of each place, the UIDs that left it within the last span
// of modseqs (the setting imap_vanished_span, store/ImapStore.h; 10,000
// while it is not set): each removal forgets those that left span or more
// modseqs before it and raises the place's floor in vanished_floors to the
// highest modseq it forgot, as on SQLite. The floors go with their folder
// (ImapStore::removeFolder) and their entry.
constexpr const char* kCreateVanishedFloors = R"sql(
CREATE TABLE vanished_floors (
  owner BIGINT NOT NULL,
  category INTEGER NOT NULL,
  folder_id BIGINT NOT NULL,
  modseq BIGINT NOT NULL,
  PRIMARY KEY (owner, category, folder_id)
);

CREATE FUNCTION vanished_span() RETURNS BIGINT LANGUAGE sql STABLE
SET search_path FROM CURRENT AS $$
  SELECT coalesce((SELECT value::bigint FROM settings WHERE key = 'imap_vanished_span'
    AND value ~ '^[0-9]{1,18}$' AND value::bigint > 0), 10000)
$$;

CREATE FUNCTION keeps_vanished_span() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
DECLARE
  edge BIGINT := NEW.modseq - vanished_span();
  forgotten BIGINT;
BEGIN
  IF edge > 0 THEN
    WITH gone AS (
      DELETE FROM vanished WHERE owner = NEW.owner AND category = NEW.category
        AND folder_id = NEW.folder_id AND modseq <= edge RETURNING modseq)
    SELECT max(modseq) INTO forgotten FROM gone;
    IF forgotten IS NOT NULL THEN
      INSERT INTO vanished_floors(owner, category, folder_id, modseq)
        VALUES (NEW.owner, NEW.category, NEW.folder_id, forgotten)
        ON CONFLICT (owner, category, folder_id)
        DO UPDATE SET modseq = greatest(vanished_floors.modseq, excluded.modseq);
    END IF;
  END IF;
  RETURN NULL;
END $$;

CREATE FUNCTION forgets_vanished_floors() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
  DELETE FROM vanished_floors WHERE owner = OLD.id;
  RETURN NULL;
END $$;

CREATE TRIGGER vanished_keeps_span AFTER INSERT ON vanished
  FOR EACH ROW EXECUTE FUNCTION keeps_vanished_span();
CREATE TRIGGER entry_forgets_vanished_floors AFTER DELETE ON entries
  FOR EACH ROW EXECUTE FUNCTION forgets_vanished_floors();
)sql";
static_assert(std::string_view(store::kVanishedSpanSetting) == "imap_vanished_span" &&
              store::kDefaultVanishedSpan == 10000);

// What an earlier layout kept beyond the span, forgotten once.
constexpr const char* kForgetBeyondSpan = R"sql(
INSERT INTO vanished_floors(owner, category, folder_id, modseq)
  SELECT v.owner, v.category, v.folder_id, max(v.modseq) FROM vanished v
  JOIN (SELECT owner, category, folder_id, max(modseq) AS newest FROM vanished
    GROUP BY owner, category, folder_id) n
  USING (owner, category, folder_id)
  WHERE v.modseq <= n.newest - vanished_span()
  GROUP BY v.owner, v.category, v.folder_id;
DELETE FROM vanished v USING vanished_floors f
  WHERE f.owner = v.owner AND f.category = v.category AND f.folder_id = v.folder_id
  AND v.modseq <= f.modseq;
)sql";

void upgradeToLayout7(Connection& db) {
  db.execute(kCreateVanishedFloors);
  db.execute(kForgetBeyondSpan);
  db.query("UPDATE settings SET value = $1 WHERE key = 'schema_version'", {Param(int64_t{7})});
}

// Layout 8 records each content's item count (contents.item_count), as
// the SQLite store does, counted here for the contents already there.
constexpr const char* kCountItems =
    "UPDATE contents c SET item_count = (SELECT count(*) FROM items i WHERE i.content_id = c.id) "
    "WHERE item_count IS NULL";

void upgradeToLayout8(Connection& db) {
  db.execute("ALTER TABLE contents ADD COLUMN IF NOT EXISTS item_count BIGINT");
  db.execute(kCountItems);
  db.query("UPDATE settings SET value = $1 WHERE key = 'schema_version'", {Param(int64_t{8})});
}

// Layout 9: message ids from the sequence message_ids, which goes on from
// the last id the counter gave; the counter's row goes. (A sequence there
// already is kept, and never lowered.)
constexpr const char* kMessageIdSequence = R"sql(
CREATE SEQUENCE IF NOT EXISTS message_ids AS BIGINT;
SELECT setval('message_ids', value) FROM counters WHERE name = 'message_id'
  AND value > coalesce(pg_sequence_last_value('message_ids'), 0);
DELETE FROM counters WHERE name = 'message_id';
)sql";

void upgradeToLayout9(Connection& db) {
  db.execute(kMessageIdSequence);
  db.query("UPDATE settings SET value = $1 WHERE key = 'schema_version'", {Param(int64_t{9})});
}

// --- Layout 10: the columns a listing shows, kept in the mailbox row ----------
//
// Each mailbox row keeps its content's date, sender and subject
// (listed_sent_at, listed_sender, listed_subject), written by the statement
// that adds the row, so that a page of a listing reads one range of the
// mailbox's primary key and no content at all. A content's date, sender and
// subject never change once it is stored. The columns take no default: a
// statement that adds a row without them fails.
//
// listed_page gives a page: the place's rows after an id, in id order, read
// as one ordered walk of the primary key, however few rows the planner
// expects (it would otherwise read them all by a bitmap and sort them for
// each page, or walk the index of all ids past other places' rows).
constexpr const char* kAddListedColumns = R"sql(
ALTER TABLE mailbox ADD COLUMN IF NOT EXISTS listed_sent_at BIGINT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS listed_sender TEXT NOT NULL DEFAULT '',
  ADD COLUMN IF NOT EXISTS listed_subject TEXT NOT NULL DEFAULT '';
UPDATE mailbox m SET listed_sent_at = c.sent_at, listed_sender = c.sender,
  listed_subject = c.subject FROM contents c WHERE c.id = m.content_id;
ALTER TABLE mailbox ALTER COLUMN listed_sent_at DROP DEFAULT,
  ALTER COLUMN listed_sender DROP DEFAULT, ALTER COLUMN listed_subject DROP DEFAULT;

CREATE OR REPLACE FUNCTION listed_page(o BIGINT, c INTEGER, f BIGINT, after BIGINT, n INTEGER)
RETURNS TABLE (id BIGINT, sent_at BIGINT, unread BOOLEAN, sender TEXT, subject TEXT)
LANGUAGE sql STABLE
SET search_path FROM CURRENT SET enable_sort = off SET enable_bitmapscan = off
SET enable_seqscan = off AS $$
  SELECT m.id, m.listed_sent_at, m.unread, m.listed_sender, m.listed_subject FROM mailbox m
  WHERE (m.owner, m.category, m.folder_id, m.id) > (o, c, f, after)
    AND (m.owner, m.category, m.folder_id) <= (o, c, f)
  ORDER BY m.owner, m.category, m.folder_id, m.id LIMIT n
$$;
)sql";

void upgradeToLayout10(Connection& db) {
  db.execute(kAddListedColumns);
  db.query("UPDATE settings SET value = $1 WHERE key = 'schema_version'", {Param(int64_t{10})});
}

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
  db.execute(kCreateMailTables);
  db.execute(kCreateCommits);
  db.execute(kCreateDirectoryVersion);
  db.execute(kCreateVanishedFloors);
  db.execute(kAddListedColumns);
  db.query(kSetVersion, {Param(kSchemaVersion)});
  db.execute(kSetPostOfficeId);
}

namespace {

void upgradeToLayout3(Connection& db) {
  db.execute(kCreateCommits);
  db.execute("UPDATE settings SET value = '3' WHERE key = 'schema_version'");
}

}  // namespace

void upgradeSchema(Connection& db) {
  // One connection upgrades; the others wait for it and find it done.
  db.execute("SELECT pg_advisory_xact_lock(1347573840)");
  // Read again under the lock of the version's row: another process may
  // have upgraded the post office meanwhile.
  const Result version =
      db.query("SELECT value FROM settings WHERE key = 'schema_version' FOR UPDATE");
  const int64_t layout = version.rows() == 0 ? 0 : std::stoll(version.text(0, 0));
  if (layout < kFirstUpgradedVersion) {
    throw engine::EngineError(engine::Errc::kIncompatibleVersion,
                              "the post office in " + db.location().shown +
                                  " was made by an earlier version (layout " +
                                  std::to_string(layout) + "), which this one does not upgrade");
  }
  if (layout < 3) upgradeToLayout3(db);
  if (layout < 4) upgradeToLayout4(db);
  if (layout < 7) upgradeToLayout7(db);
  if (layout < 8) upgradeToLayout8(db);
  if (layout < 9) upgradeToLayout9(db);
  if (layout < 10) upgradeToLayout10(db);
}

void recordItemCounts(Connection& db) { db.execute(kCountItems); }

int64_t schemaVersion(Connection& db) {
  if (!db.query(kHasSchema, {Param(db.location().schema)}).boolean(0, 0)) return 0;
  const Result version = db.query(kSelectVersion, {Param(db.location().schema)});
  return version.rows() == 0 ? 0 : std::stoll(version.text(0, 0));
}

}  // namespace postrix::postgres

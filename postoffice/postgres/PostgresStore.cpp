// The PostgreSQL store: transactions, the change mark, the checks, and
// finding and making post offices in a schema.
#include "postoffice/postgres/PostgresStore.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Password.h"
#include "postoffice/postgres/Copy.h"
#include "postoffice/postgres/Schema.h"
#include "postoffice/postgres/Uri.h"

namespace postrix::postgres {

using engine::EngineError;
using engine::Errc;

namespace {

// Writes run SERIALIZABLE, and a write left idle inside its transaction
// for Connection::kWriteIdleTimeout is ended by the server (its client gone
// while it holds locks).
// Both go with the transaction's first statement (Connection::beginLater).
constexpr const char* kBeginWrite = "BEGIN ISOLATION LEVEL SERIALIZABLE";
// A write's statements are looked up by key (a send's rows, their
// triggers'): they keep the plan made for them after a few runs rather than
// being planned for each run's values, as the session's reads are.
constexpr const char* kWriteIdleTimeout =
    "SELECT set_config('idle_in_transaction_session_timeout', '5000', true), "
    "set_config('plan_cache_mode', 'auto', true)";
static_assert(Connection::kWriteIdleTimeout == std::chrono::milliseconds(5000));
constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

// Lines listed per rule before the rest are only counted.
constexpr int kShownPerRule = 20;
// A connection prunes old commit keys at its first write and every this
// many after.
constexpr int64_t kPruneEvery = 1000;
constexpr const char* kAddCommitKey = "INSERT INTO commits(key) VALUES (decode($1, 'hex'))";

// How long a busy post office is waited for, as on SQLite: 10 s, or
// POSTRIX_BUSY_TIMEOUT_MS from the environment where it holds a whole
// number of milliseconds up to an hour.
std::chrono::milliseconds defaultBusyTimeout() {
  constexpr long kDefault = 10000, kMost = 3600000;
  const char* text = std::getenv("POSTRIX_BUSY_TIMEOUT_MS");
  if (!text || !*text) return std::chrono::milliseconds(kDefault);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > kMost) {
    return std::chrono::milliseconds(kDefault);
  }
  return std::chrono::milliseconds(value);
}

// Why the role may read but not write the post office; empty when it may.
std::string whyReadOnly(Connection& db) {
  if (db.query("SELECT pg_is_in_recovery()").boolean(0, 0)) {
    return "its server is a standby, which takes no writes";
  }
  if (!db.query("SELECT has_table_privilege('mailbox', 'INSERT, UPDATE, DELETE')").boolean(0, 0)) {
    return "the role " + db.query("SELECT current_user").text(0, 0) + " may not write it";
  }
  return {};
}

// The rules of a sound post office over its rows, as on SQLite
// (sqlite/ConsistencyCheck.cpp), each a query yielding one line per row
// that breaks it.
constexpr const char* kRules[] = {
    // Directory and mailing lists.
    "SELECT format('mailing list %s (%s) belongs to entry %s, which does not exist', id, name, "
    "owner) FROM lists WHERE owner <> 0 AND owner NOT IN (SELECT id FROM entries)",
    "SELECT format('member %s of mailing list %s is listed as %L but its entry is %L', m.id, "
    "m.list_id, m.name, e.name) FROM members m JOIN entries e ON e.id = m.entry_id "
    "WHERE m.name <> e.name",
    "SELECT format('member %s of mailing list %s is listed as %L but its list is %L', m.id, "
    "m.list_id, m.name, s.name) FROM members m JOIN lists s ON s.id = m.sublist_id "
    "WHERE m.name <> s.name",
    "SELECT format('mailing list %s has list %s of another address book as a member', "
    "m.list_id, m.sublist_id) FROM members m JOIN lists l ON l.id = m.list_id "
    "JOIN lists s ON s.id = m.sublist_id WHERE l.owner <> s.owner",
    "SELECT format('the name %L is held by the entry %s and the mailing list %s', e.name, e.id, "
    "l.id) FROM entries e JOIN lists l ON l.name_key = e.name_key",

    // Mailboxes and folders.
    "SELECT format('message %s refers to content %s, which does not exist', id, content_id) "
    "FROM mailbox WHERE content_id NOT IN (SELECT id FROM contents)",
    "SELECT format('message %s has category %s, which is not inbox, log or folder', id, "
    "category) FROM mailbox WHERE category NOT IN (58, 83, 256)",
    "SELECT format('message %s is in folder %s, which does not exist in its mailbox', m.id, "
    "m.folder_id) FROM mailbox m WHERE m.category = 256 AND NOT EXISTS "
    "(SELECT 1 FROM folders f WHERE f.id = m.folder_id AND f.owner = m.owner)",
    "SELECT format('message %s is not in a folder but names folder %s', id, folder_id) "
    "FROM mailbox WHERE category <> 256 AND folder_id <> 0",
    // What a listing shows is the content's (layout 10).
    "SELECT format('message %s lists a date, sender or subject that its content %s does not "
    "hold', m.id, m.content_id) FROM mailbox m JOIN contents c ON c.id = m.content_id "
    "WHERE (m.listed_sent_at, m.listed_sender, m.listed_subject) IS DISTINCT FROM "
    "(c.sent_at, c.sender, c.subject)",

    // Outbound queue.
    "SELECT format('outbound message %s refers to content %s, which does not exist', id, "
    "content_id) FROM outbound WHERE content_id NOT IN (SELECT id FROM contents)",

    // Stored contents, their items and blobs.
    "SELECT format('content %s counts %s holders but %s messages refer to it', c.id, c.holders, "
    "r.n) FROM contents c JOIN (SELECT content_id, count(*) AS n FROM (SELECT content_id FROM "
    "mailbox UNION ALL SELECT content_id FROM outbound) h GROUP BY content_id) r "
    "ON r.content_id = c.id WHERE c.holders <> r.n",
    "SELECT format('content %s is held by no message (orphan)', id) FROM contents c "
    "WHERE NOT EXISTS (SELECT 1 FROM mailbox m WHERE m.content_id = c.id) "
    "AND NOT EXISTS (SELECT 1 FROM outbound o WHERE o.content_id = c.id)",
    "SELECT format('item %s of content %s records %s bytes but holds %s', seq, content_id, size,"
    " octet_length(data)) FROM items WHERE data IS NOT NULL AND octet_length(data) <> size",
    "SELECT format('item %s of content %s records %s bytes but its blob %s holds %s', i.seq, "
    "i.content_id, i.size, b.id, b.size) FROM items i JOIN blobs b ON b.id = i.blob_id "
    "WHERE i.size <> b.size",
    "SELECT format('blob %s counts %s holders but %s items refer to it', b.id, b.holders, r.n) "
    "FROM blobs b JOIN (SELECT blob_id, count(*) AS n FROM items WHERE blob_id IS NOT NULL "
    "GROUP BY blob_id) r ON r.blob_id = b.id WHERE b.holders <> r.n",
    // A blob that no item names and that counts no holders is one being
    // written, or released and not yet swept; one that counts holders is lost.
    "SELECT format('blob %s is held by no item (orphan)', b.id) FROM blobs b "
    "WHERE b.holders <> 0 AND NOT EXISTS (SELECT 1 FROM items i WHERE i.blob_id = b.id)",

    // The IMAP view: UIDs unique in their place and below what the place
    // gives next, flags that agree, UIDVALIDITYs never shared.
    "SELECT format('message %s has no UID', id) FROM mailbox WHERE uid <= 0",
    "SELECT format('messages %s and %s have one UID, %s, in one place', a.id, b.id, a.uid) "
    "FROM mailbox a JOIN mailbox b ON a.owner = b.owner AND a.category = b.category "
    "AND a.folder_id = b.folder_id AND a.uid = b.uid AND a.id < b.id",
    "SELECT format('message %s has UID %s, which its place would give again', m.id, m.uid) "
    "FROM mailbox m WHERE m.uid > coalesce((SELECT last_uid FROM uid_places p WHERE p.owner = "
    "m.owner AND p.category = m.category AND p.folder_id = m.folder_id), 0)",
    "SELECT format('message %s is marked as holding keywords and holds none, or the other way', "
    "id) FROM mailbox WHERE ((flags & 256) <> 0) <> (coalesce(keywords, '') <> '')",
    "SELECT format('message %s is answered in one flag and not in the other', id) FROM mailbox "
    "WHERE ((flags & 2) <> 0) <> answered",
    "SELECT format('UIDVALIDITY %s is held by more than one place', uid_validity) FROM uid_places "
    "WHERE uid_validity IS NOT NULL GROUP BY uid_validity HAVING count(*) > 1",
    "SELECT format('message %s has id %s, above the last id given (%s)', id, id, g.value) "
    "FROM mailbox, (SELECT coalesce(pg_sequence_last_value('message_ids'), 0) AS value) g "
    "WHERE id > g.value",

    // Modification sequences and vanished UIDs, as on SQLite: every row has
    // one; none lies above what its place's counter gave; a vanished UID is
    // one its place gave and no message there holds, of a mailbox and a
    // folder that are there; no counter outlives its entry.
    "SELECT format('message %s has no modseq', id) FROM mailbox WHERE modseq <= 0",
    "SELECT format('message %s has modseq %s, above the %s its place gave', m.id, "
    "greatest(m.modseq, m.changed_modseq), coalesce(q.modseq, 1)) FROM mailbox m LEFT JOIN "
    "modseqs q ON q.owner = m.owner AND q.category = m.category AND q.folder_id = m.folder_id "
    "WHERE greatest(m.modseq, m.changed_modseq) > coalesce(q.modseq, 1)",
    "SELECT format('UID %s vanished from a place of entry %s at modseq %s, above the %s it "
    "gave', v.uid, v.owner, v.modseq, coalesce(q.modseq, 1)) FROM vanished v LEFT JOIN modseqs q "
    "ON q.owner = v.owner AND q.category = v.category AND q.folder_id = v.folder_id "
    "WHERE v.modseq > coalesce(q.modseq, 1)",
    "SELECT format('UID %s vanished from a place of entry %s yet message %s holds it', v.uid, "
    "v.owner, m.id) FROM vanished v JOIN mailbox m ON m.owner = v.owner AND m.category = "
    "v.category AND m.folder_id = v.folder_id AND m.uid = v.uid",
    "SELECT format('UID %s vanished from a place of entry %s that never gave it', v.uid, "
    "v.owner) FROM vanished v WHERE v.uid > coalesce((SELECT last_uid FROM uid_places p WHERE "
    "p.owner = v.owner AND p.category = v.category AND p.folder_id = v.folder_id), 0)",
    "SELECT format('vanished UIDs are kept for entry %s, which does not exist', owner) FROM "
    "(SELECT DISTINCT owner FROM vanished) v WHERE owner NOT IN (SELECT id FROM entries)",
    "SELECT format('vanished UIDs are kept for folder %s, which does not exist in its mailbox', "
    "folder_id) FROM (SELECT DISTINCT owner, folder_id FROM vanished WHERE category = 256) v "
    "WHERE NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = v.folder_id AND f.owner = v.owner)",
    "SELECT format('a modseq counter is kept for entry %s, which does not exist', owner) FROM "
    "(SELECT DISTINCT owner FROM modseqs) q WHERE owner NOT IN (SELECT id FROM entries)",
    // The item count a content records, which readers may trust (mail taken
    // in holds one item, which a rule of its own checks).
    "SELECT format('content %s records %s items but holds %s', id, item_count, held) FROM "
    "(SELECT c.id, c.item_count, (SELECT count(*) FROM items i WHERE i.content_id = c.id) AS held "
    "FROM contents c WHERE c.item_count IS NOT NULL AND c.part_map IS NULL) n "
    "WHERE held <> item_count",
};

// Addresses, as rows, as on SQLite: each belongs to one entry or one list
// that exists (the foreign keys keep that, unless they were dropped), no two
// share a local part letter case aside, and a holder has one primary
// address. Which holders have addresses, and which local parts are valid,
// the engine checks (Addresses::problems).
constexpr const char* kAddressRules[] = {
    "SELECT format('the address %L belongs to entry %s, which does not exist', local_part, "
    "entry_id) FROM addresses a WHERE entry_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM entries e WHERE e.id = a.entry_id) ORDER BY id",
    "SELECT format('the address %L belongs to mailing list %s, which does not exist', "
    "local_part, list_id) FROM addresses a WHERE list_id IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM lists l WHERE l.id = a.list_id) ORDER BY id",
    "SELECT format('the address %L is held %s times', min(local_part), count(*)) "
    "FROM addresses GROUP BY lower(local_part) HAVING count(*) > 1 ORDER BY 1",
    "SELECT format('%L has %s primary addresses', coalesce(min(e.name), min(l.name), ''), "
    "count(*)) FROM addresses a LEFT JOIN entries e ON e.id = a.entry_id "
    "LEFT JOIN lists l ON l.id = a.list_id WHERE a.kind = 0 "
    "GROUP BY a.entry_id, a.list_id HAVING count(*) > 1",
    "SELECT format('the address %L has kind %s, which is neither primary nor alias', "
    "local_part, kind) FROM addresses WHERE kind NOT IN (0, 1) ORDER BY id",
};

// Rows (id, name, name_key) whose key is not their name's folding.
constexpr const char* kKeyedRows[][2] = {
    {"entry", "SELECT id, name, name_key FROM entries"},
    {"mailing list", "SELECT id, name, name_key FROM lists"},
    {"member", "SELECT id, name, name_key FROM members"},
    {"folder", "SELECT id, name, name_key FROM folders"},
};

void collect(Connection& db, const char* rule, std::vector<std::string>& findings) {
  const Result rows = db.query(rule);
  for (int row = 0; row < rows.rows() && row < kShownPerRule; ++row) {
    findings.push_back(rows.text(row, 0));
  }
  if (rows.rows() > kShownPerRule) {
    findings.push_back("... and " + std::to_string(rows.rows() - kShownPerRule) + " more like it");
  }
}

void checkAdministrator(DirectoryStore& directory, Connection& db,
                        std::vector<std::string>& findings) {
  std::string name;
  try {
    name = directory.administrator();
  } catch (const EngineError&) {
    findings.push_back("no administrator is recorded");
    return;
  }
  const Result rows = db.query("SELECT name, type FROM entries WHERE name = $1", {Param(name)});
  if (rows.rows() == 0) {
    findings.push_back("the administrator '" + name + "' is not in the directory");
  } else if (rows.int64(0, 1) != engine::kEntryTypeLocalUser) {
    findings.push_back("the administrator '" + name + "' is not a local user");
  }
}

}  // namespace

// --- PostgresStore ------------------------------------------------------------

PostgresStore::PostgresStore(engine::Location location)
    : location_(std::move(location)),
      db_(parseUri(location_.path), defaultBusyTimeout()),
      directory_(db_),
      lists_(db_),
      mail_(db_),
      queue_(db_),
      addresses_(db_),
      imap_(db_) {}

engine::ChangeMark PostgresStore::changeMark() const {
  // In a transaction (REPEATABLE READ or SERIALIZABLE) the snapshot is the
  // one of its first statement until it ends.
  if (inTransaction_ && changeMarkRead_) return *changeMarkRead_;
  engine::ChangeMark mark;
  mark.local = ended_;
  // A session known to be gone is not made again for a mark.
  if (db_.lost()) {
    if (!inTransaction_) db_.sawSnapshot({});
    return mark;
  }
  // A failure of what goes with the query (the BEGIN, the commit key,
  // deferred rows) is the transaction's, not the mark's.
  const bool carries = db_.pending();
  try {
    std::string snapshot = db_.query("SELECT pg_current_snapshot()::text").text(0, 0);
    static_assert(sizeof mark.shared >= crypto_generichash_BYTES_MIN);
    crypto_generichash(mark.shared.data(), mark.shared.size(),
                       reinterpret_cast<const unsigned char*>(snapshot.data()), snapshot.size(),
                       nullptr, 0);
    mark.known = true;
    // A listing's page read early in this snapshot is what a read now
    // would answer (MailStore::listMessages).
    if (!inTransaction_) db_.sawSnapshot(std::move(snapshot));
  } catch (const EngineError&) {
    if (carries) throw;
    // An aborted transaction or a lost server: unknown, matching nothing.
    if (!inTransaction_) db_.sawSnapshot({});
  }
  if (inTransaction_ && mark.known) changeMarkRead_ = mark;
  if (!inTransaction_) {
    lastMark_ = mark;
    lastMarkAt_ = std::chrono::steady_clock::now();
  }
  return mark;
}

engine::ChangeMark PostgresStore::recentChangeMark(std::chrono::milliseconds maxAge) const {
  // mark.local is the count of writing transactions ended, so one ended since
  // makes the kept mark stale.
  if (!inTransaction_ && lastMark_ && lastMark_->known && lastMark_->local == ended_ &&
      std::chrono::steady_clock::now() - lastMarkAt_ <= maxAge) {
    return *lastMark_;
  }
  return changeMark();
}

engine::ChangeMark PostgresStore::directoryMark() const {
  if (inTransaction_ && directoryMarkRead_) return *directoryMarkRead_;
  engine::ChangeMark mark;
  // A rollback moves it: what was found in a transaction that did not
  // commit holds nothing, even once the count is back where it was.
  mark.local = rolledBack_;
  // As in changeMark: what goes with the query fails the transaction.
  const bool carries = db_.pending();
  try {
    const int64_t version = db_.query(kDirectoryVersion).int64(0, 0);
    if (!inTransaction_) return noteDirectoryMark(version);
    mark = directoryMarkOf(version);
  } catch (const EngineError&) {
    if (carries) throw;
    // An aborted transaction or a lost server: unknown, matching nothing.
  }
  if (inTransaction_ && mark.known) directoryMarkRead_ = mark;
  return mark;
}

engine::ChangeMark PostgresStore::recentDirectoryMark(std::chrono::milliseconds maxAge) const {
  if (!inTransaction_ && lastDirectoryMark_ && lastDirectoryMark_->local == rolledBack_ &&
      lastDirectoryEnded_ == ended_ &&
      std::chrono::steady_clock::now() - lastDirectoryMarkAt_ <= maxAge) {
    return *lastDirectoryMark_;
  }
  return directoryMark();
}

engine::ChangeMark PostgresStore::directoryMarkOf(int64_t version) const {
  engine::ChangeMark mark;
  mark.local = rolledBack_;
  for (size_t i = 0; i < sizeof version; ++i) {
    mark.shared[i] = static_cast<unsigned char>(static_cast<uint64_t>(version) >> (8 * i));
  }
  mark.known = true;
  return mark;
}

engine::ChangeMark PostgresStore::noteDirectoryMark(int64_t version) const {
  lastDirectoryMark_ = directoryMarkOf(version);
  lastDirectoryEnded_ = ended_;
  lastDirectoryMarkAt_ = std::chrono::steady_clock::now();
  return *lastDirectoryMark_;
}

void PostgresStore::begin(Access access) {
  // A server restarted or a network mended since: a new session (waiting
  // for a server that is coming back), as long as no transaction was open
  // on the old one (its body runs from the start in this one).
  db_.reconnectIfLost();
  if (PQtransactionStatus(db_.get()) != PQTRANS_IDLE) rollback();
  access_ = access;
  changeMarkRead_.reset();
  directoryMarkRead_.reset();
  inTransaction_ = true;
  commitKey_.clear();
  // BEGIN, and a write's commit key, go to the server with the body's
  // first statement.
  if (access == Access::kRead) {
    db_.beginLater({kBeginRead});
  } else if (!keyed_) {
    db_.beginLater({kBeginWrite, kWriteIdleTimeout});
  } else {
    unsigned char key[16];
    randombytes_buf(key, sizeof key);
    char hex[2 * sizeof key + 1];
    sodium_bin2hex(hex, sizeof hex, key, sizeof key);
    commitKey_ = hex;
    db_.beginLater({kBeginWrite, kWriteIdleTimeout}, kAddCommitKey, {Param(commitKey_)});
  }
  db_.setInTransaction(true);
}

void PostgresStore::commit() {
  // What the body deferred is answered before anything is committed (a
  // failure of it is thrown here, as the statement's own would have been);
  // a body that sent nothing opened no transaction.
  if (db_.sentNothing()) {
    db_.dropPending();
    inTransaction_ = false;
    db_.setInTransaction(false);
    if (access_ == Access::kWrite) ++ended_;
    return;
  }
  if (db_.pending()) db_.flush();
  // A statement that failed inside the body aborted the transaction, and
  // COMMIT would then roll it back and answer as if it had committed.
  if (PQtransactionStatus(db_.get()) == PQTRANS_INERROR) {
    if (access_ == Access::kRead) {
      // Every read after the failed one failed too, so what the body
      // answers was read before it: there is nothing to commit.
      rollback();
      return;
    }
    throw EngineError(Errc::kDatabaseInaccessible,
                      "post office database: a statement of the transaction failed");
  }
  // A session found lost before the commit was asked for took its
  // transaction with it: run again, as a statement that found it would.
  if (db_.lost()) {
    throw ConnectionLost("lost the post office database " + db_.location().shown +
                         " before the commit");
  }
  inTransaction_ = false;
  // A write that read the directory's count reads it again in its
  // COMMIT's round trip, with its own changes: the mark the next calls
  // outside a transaction may take (directoryMark).
  const bool readDirectory = access_ == Access::kWrite && directoryMarkRead_.has_value();
  std::optional<Result> directory;
  try {
    directory = db_.commit(readDirectory ? kDirectoryVersion : nullptr);
  } catch (const ConnectionLost& lost) {
    db_.setInTransaction(false);
    // The connection went with the answer. A read has read all it answers;
    // a write without a key cannot tell whether it committed, and is never
    // run again blindly.
    if (access_ == Access::kRead) return;
    if (commitKey_.empty()) {
      ++ended_;
      throw EngineError(Errc::kDatabaseInaccessible,
                        std::string(lost.what()) + " (the commit may have landed)");
    }
    if (!committedAfterAll()) {
      ++ended_;
      throw store::Conflict(std::string("the answer to a commit was lost with the connection, "
                                        "and it had not committed: ") +
                            lost.what());
    }
  }
  db_.setInTransaction(false);
  if (access_ == Access::kRead) return;
  ++ended_;
  if (directory && directory->rows() == 1) {
    noteDirectoryMark(directory->int64(0, 0));
  }
  if (keyed_ && access_ == Access::kWrite && commitsSincePrune_++ % kPruneEvery == 0) {
    pruneCommitKeys();
  }
}

bool PostgresStore::committedAfterAll() {
  const std::string key = commitKey_;
  try {
    db_.reconnectIfLost();
    // Adding the key again waits for the old session's transaction if it
    // is still ending, and finds the key if that committed.
    db_.execute("BEGIN");
    const bool added =
        db_.query(
               "INSERT INTO commits(key) VALUES (decode($1, 'hex')) ON CONFLICT DO NOTHING "
               "RETURNING 1",
               {Param(key)})
            .rows() == 1;
    db_.execute("ROLLBACK");
    return !added;
  } catch (const EngineError& error) {
    rollback();
    throw EngineError(Errc::kDatabaseInaccessible,
                      std::string("the answer to a commit was lost with the connection, and "
                                  "whether it committed cannot be told: ") +
                          error.what());
  }
}

void PostgresStore::pruneCommitKeys() noexcept {
  try {
    db_.query("DELETE FROM commits WHERE at < now() - make_interval(hours => $1::int)",
              {Param(kCommitKeyHours)});
  } catch (...) {
    // The next prune takes them.
  }
}

void PostgresStore::rollback() noexcept {
  // A read changed nothing, and what it found holds as long as the marks
  // say; a write taken back may have been seen from inside.
  if (access_ == Access::kWrite) {
    ++ended_;
    ++rolledBack_;
  }
  inTransaction_ = false;
  db_.setInTransaction(false);
  // A BEGIN never sent opened nothing.
  if (db_.dropPending()) return;
  if (db_.get() == nullptr || PQtransactionStatus(db_.get()) == PQTRANS_IDLE) return;
  try {
    db_.execute("ROLLBACK");
  } catch (...) {
    // A lost server has rolled it back itself.
  }
}

void PostgresStore::sweepReleased() {
  if (location_.readOnlyWhy.empty()) sweepBlobs(db_, false);
}

std::vector<std::string> PostgresStore::checkConsistency() {
  std::vector<std::string> findings;
  read([&] {
    findings.clear();
    checkAdministrator(directory_, db_, findings);
    for (const char* rule : kRules) collect(db_, rule, findings);
    for (const auto& [what, sql] : kKeyedRows) {
      const Result rows = db_.query(sql);
      int shown = 0;
      for (int row = 0; row < rows.rows(); ++row) {
        const std::string name = rows.text(row, 1);
        const std::string key = engine::foldName(name);
        if (rows.text(row, 2) == key) continue;
        if (++shown > kShownPerRule) continue;
        findings.push_back(std::string(what) + " " + rows.text(row, 0) + " ('" + name +
                           "') has the name key '" + rows.text(row, 2) + "', not '" + key + "'");
      }
    }
    const Result hashes =
        db_.query("SELECT name, password_hash FROM entries WHERE password_hash IS NOT NULL");
    for (int row = 0; row < hashes.rows(); ++row) {
      if (engine::isWellFormedPasswordHash(hashes.text(row, 1))) continue;
      findings.push_back("the password hash of '" + hashes.text(row, 0) +
                         "' is damaged (not a well-formed Argon2id hash): the user cannot sign on "
                         "until a new password is set");
    }
    for (const char* rule : kAddressRules) collect(db_, rule, findings);
  });
  return findings;
}

std::vector<std::string> PostgresStore::checkContents(std::vector<std::string>& notes) {
  std::vector<std::string> findings;
  if (location_.readOnlyWhy.empty()) {
    for (int64_t id : sweepBlobs(db_, true)) {
      notes.push_back("removed the orphan blob " + std::to_string(id) +
                      ", which its writer never named");
    }
  }
  read([&] {
    findings.clear();
    collect(db_,
            "SELECT format('blob %s holds %s bytes, not %s', b.id, coalesce(sum(octet_length("
            "c.data)), 0), b.size) FROM blobs b LEFT JOIN blob_chunks c ON c.blob_id = b.id "
            "WHERE b.holders > 0 GROUP BY b.id, b.size "
            "HAVING coalesce(sum(octet_length(c.data)), 0) <> b.size",
            findings);
  });
  return findings;
}

PostgresStore::~PostgresStore() {
  if (!holdsSoleLock_ || db_.get() == nullptr || PQstatus(db_.get()) != CONNECTION_OK) return;
  try {
    db_.query("SELECT pg_advisory_unlock_all()");
  } catch (...) {
    // A lost session's locks went with it.
  }
}

bool PostgresStore::holdSoleLock(std::string_view name) {
  holdsSoleLock_ = true;
  return db_.holdLock(
      "SELECT pg_try_advisory_lock(hashtext($1), (SELECT oid::integer FROM "
      "pg_catalog.pg_namespace WHERE nspname = current_schema()))",
      std::string(name));
}

bool PostgresStore::soleLocksHeld() {
  try {
    // One round trip: a session lost meanwhile is made again here, and
    // its locks taken again, or found taken by another.
    db_.query("SELECT 1");
  } catch (const EngineError&) {
    return false;
  }
  return db_.locksHeld();
}

engine::BackupSummary PostgresStore::backupTo(const std::string&) {
  throw EngineError(Errc::kBadParam,
                    "a post office in PostgreSQL is backed up with pg_dump --schema=" +
                        parseUri(location_.path).schema + ", not copied to a folder");
}

std::unique_ptr<store::CopyReader> PostgresStore::copyReader() { return makeCopyReader(db_); }

// --- Entry points -------------------------------------------------------------

bool servesPath(const std::string& path) { return isPostgresUri(path); }

engine::Location locate(const std::string& path) {
  const PostgresLocation where = parseUri(path);
  Connection db(where, defaultBusyTimeout());
  const int64_t version = schemaVersion(db);
  if (version == 0) {
    throw EngineError(Errc::kPostOfficeNotFound, "the schema " + where.schema + " of " +
                                                     where.shown + " holds no post office");
  }
  if (version < kFirstUpgradedVersion) {
    throw EngineError(Errc::kIncompatibleVersion, "the post office in " + where.shown +
                                                      " was made by an earlier version (layout " +
                                                      std::to_string(version) +
                                                      "), which this one does not upgrade");
  }
  if (version > kSchemaVersion) {
    throw EngineError(Errc::kIncompatibleVersion, "the post office in " + where.shown +
                                                      " was made by a newer version (layout " +
                                                      std::to_string(version) + ")");
  }
  const Result id = db.query("SELECT value FROM settings WHERE key = 'post_office_id'");
  engine::Location location;
  location.path = path;
  location.key = where.shown + (where.shown.find('?') == std::string::npos ? "?" : "&") +
                 "schema=" + where.schema;
  location.identity = "postgresql:" + (id.rows() > 0 ? id.text(0, 0) : std::string());
  location.readOnlyWhy = whyReadOnly(db);
  // An earlier layout is upgraded when the post office is opened, which
  // takes a connection that may write.
  if (version < kSchemaVersion && !location.readOnlyWhy.empty()) {
    throw EngineError(
        Errc::kIncompatibleVersion,
        "the post office in " + where.shown + " was made by an earlier version (layout " +
            std::to_string(version) +
            ") and is upgraded only by a connection that may write: " + location.readOnlyWhy);
  }
  return location;
}

std::unique_ptr<store::Store> open(const engine::Location& location) {
  auto store = std::make_unique<PostgresStore>(location);
  const int64_t version = schemaVersion(store->connection());
  if (version == 0) {
    throw EngineError(Errc::kPostOfficeNotFound, "the post office " + location.key + " is gone");
  }
  if (version < kFirstUpgradedVersion) {
    throw EngineError(Errc::kIncompatibleVersion,
                      "the post office " + location.key + " was made by an earlier version");
  }
  if (version > kSchemaVersion) {
    throw EngineError(Errc::kIncompatibleVersion,
                      "the post office " + location.key + " was made by a newer version");
  }
  if (version < kSchemaVersion) {
    if (!location.readOnlyWhy.empty()) {
      throw EngineError(Errc::kIncompatibleVersion,
                        "the post office " + location.key +
                            " was made by an earlier version, and may only be read here: " +
                            location.readOnlyWhy);
    }
    store->write([&] { upgradeSchema(store->connection()); });
  }
  if (location.readOnlyWhy.empty()) store->keyCommits(true);
  return store;
}

void checkNew(const std::string& path) {
  const PostgresLocation where = parseUri(path);
  Connection db(where, defaultBusyTimeout());
  if (db.query("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = $1", {Param(where.schema)})
          .rows() > 0) {
    throw EngineError(
        Errc::kNameAlreadyPresent,
        schemaVersion(db) > 0
            ? where.shown + " already holds a post office in the schema " + where.schema
            : "the schema " + where.schema + " of " + where.shown + " is there already");
  }
}

void create(const std::string& path, const store::Initializer& initialize) {
  checkNew(path);
  const PostgresLocation where = parseUri(path);
  PostgresStore store({path, where.shown, {}, {}});
  // The schema, its tables and what the post office starts with commit
  // together or not at all.
  store.write([&] {
    createSchema(store.connection());
    initialize(store);
  });
}

}  // namespace postrix::postgres

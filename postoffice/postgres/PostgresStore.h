// PostgresStore: the storage interface (store/Store.h) over one connection
// to a post office in a PostgreSQL schema (Uri.h), and the PostgreSQL
// backend's entry points for the table of backends (postoffice/Backends.cpp).
//
// Writes run SERIALIZABLE, so that a name checked free and a counter read
// hold against every other connection of every host (the loser of a
// conflict is run again by the retry rule). Each write transaction adds a
// random 128-bit key of its own to the table commits; when the answer to
// its COMMIT is lost with the connection, the store asks a new session
// whether that key committed: if it did, the transaction is answered as
// committed, and if not it is run again as a conflict is (the body may run
// more than once, Store.h). Keys are kept for an hour. reads run REPEATABLE READ READ
// ONLY, one snapshot from their first statement. Blobs live in the database
// (the hosts share no disk). A post office is backed up with pg_dump, not
// backupTo. Opening never creates: a schema without a post office's tables
// is no post office.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Types.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/DirectoryStores.h"
#include "postoffice/postgres/MailStores.h"
#include "postoffice/store/Store.h"

namespace postrix::postgres {

class PostgresStore final : public store::Store {
 public:
  // Connects to the post office of location (from locate) and checks that
  // this engine can serve it. Throws as store::open does.
  explicit PostgresStore(engine::Location location);
  ~PostgresStore() override;

  store::DirectoryStore& directory() override { return directory_; }
  store::ListStore& lists() override { return lists_; }
  store::MailStore& mail() override { return mail_; }
  store::QueueStore& queue() override { return queue_; }
  store::AddressStore& addresses() override { return addresses_; }
  store::ImapStore& imap() override { return imap_; }

  // This connection's count of writing transactions ended (commits and
  // rollbacks) and a digest of the server's current snapshot: two equal snapshots mean
  // no transaction that wrote committed in between, on any connection (an
  // unrelated commit in the same cluster only moves it needlessly). One
  // short query; a mark that cannot be read is unknown and matches nothing.
  engine::ChangeMark changeMark() const override;
  // The directory's change count (directory_version, raised by every
  // statement writing the directory's tables on any connection) and this
  // connection's count of rollbacks: equal across the connection's own
  // commits that left the directory alone. One short query; inside a
  // transaction both marks are read once, as its snapshot holds them.
  engine::ChangeMark directoryMark() const override;
  // The count read last outside a transaction, or by a write in its
  // COMMIT's round trip (with its own changes), while it is no older than
  // maxAge and no writing transaction of this connection ended since; a
  // draft composed right after a send asks nothing.
  engine::ChangeMark recentDirectoryMark(std::chrono::milliseconds maxAge) const override;
  // The mark read last outside a transaction, while no writing one ended
  // since and it is no older than maxAge.
  engine::ChangeMark recentChangeMark(std::chrono::milliseconds maxAge) const override;

  void sweepReleased() override;
  std::vector<std::string> checkConsistency() override;
  // Blobs are in the database: finds those whose chunks do not hold what
  // they record, and collects those nothing names (noting the ones never
  // named: their writer died).
  std::vector<std::string> checkContents(std::vector<std::string>& notes) override;
  // A session advisory lock of two keys: the name's hash and the schema's
  // oid (the two-key form, apart from the blobs' one-key locks). It goes
  // with the session; a connection that was lost takes it again on its
  // new session, unless another took it in the gap (soleLocksHeld).
  bool holdSoleLock(std::string_view name) override;
  // One round trip (which makes a lost session again): false when the
  // server cannot be reached or a lock went to another session.
  bool soleLocksHeld() override;
  // The database's server keeps its own room: no reserve here.
  bool releaseReserve() noexcept override { return false; }
  bool restoreReserve() noexcept override { return false; }
  // Refuses (kBadParam): a post office in PostgreSQL is backed up with
  // pg_dump of its schema.
  engine::BackupSummary backupTo(const std::string& destination) override;
  std::unique_ptr<store::CopyReader> copyReader() override;

  const engine::Location& location() const override { return location_; }
  std::chrono::milliseconds busyTimeout() const override { return db_.busyTimeout(); }

  Connection& connection() { return db_; }
  // Whether write transactions write their commit keys (layout 3, a post
  // office this connection may write); open sets it.
  void keyCommits(bool on) { keyed_ = on; }

 protected:
  void begin(Access access) override;
  void commit() override;
  void rollback() noexcept override;

 private:
  engine::Location location_;
  mutable Connection db_;
  // Whether the transaction whose COMMIT lost its answer committed after
  // all: asked on a new session, by adding its key again.
  bool committedAfterAll();
  void pruneCommitKeys() noexcept;
  engine::ChangeMark directoryMarkOf(int64_t version) const;
  // Keeps the directory's count as read now, for directoryMark.
  engine::ChangeMark noteDirectoryMark(int64_t version) const;

  int64_t ended_ = 0;  // writing transactions ended
  int64_t rolledBack_ = 0;
  // Whether holdSoleLock took a lock, which the store gives back as it
  // goes (the server would only once it noticed the session ended).
  bool holdsSoleLock_ = false;
  Access access_ = Access::kRead;
  bool keyed_ = false;
  // The key of the open write transaction, in hex.
  std::string commitKey_;
  int64_t commitsSincePrune_ = 0;
  // The marks read in the open transaction (its snapshot's), if any.
  bool inTransaction_ = false;
  mutable std::optional<engine::ChangeMark> changeMarkRead_;
  mutable std::optional<engine::ChangeMark> directoryMarkRead_;
  // The last change mark read outside a transaction, and when.
  mutable std::optional<engine::ChangeMark> lastMark_;
  mutable std::chrono::steady_clock::time_point lastMarkAt_;
  // The directory mark read last outside a transaction or at a commit,
  // when, and the count of writing transactions ended then.
  mutable std::optional<engine::ChangeMark> lastDirectoryMark_;
  mutable std::chrono::steady_clock::time_point lastDirectoryMarkAt_;
  mutable int64_t lastDirectoryEnded_ = 0;
  DirectoryStore directory_;
  ListStore lists_;
  MailStore mail_;
  QueueStore queue_;
  AddressStore addresses_;
  ImapStore imap_;
};

// --- The backend's entry points ---------------------------------------------

// Whether this backend serves path: a postgresql:// or postgres:// URI.
bool servesPath(const std::string& path);
// Connects and finds the post office of the URI: its location keeps the
// URI as given (path), the shown form with the schema (key), the post
// office's own id (identity) and why it can only be read (a standby
// server, a role without the right to write). Throws kPostOfficeNotFound
// for a schema that holds no post office (or a database that is not
// there), kIncompatibleVersion for a newer layout, kDatabaseInaccessible
// when the server cannot be reached.
engine::Location locate(const std::string& path);
std::unique_ptr<store::Store> open(const engine::Location& location);
// Throws kNameAlreadyPresent when the schema exists.
void checkNew(const std::string& path);
// Makes the schema and its tables and runs initialize, all in one
// transaction: a failure leaves no schema behind.
void create(const std::string& path, const store::Initializer& initialize);
// Makes the schema and its tables and fills them through a CopyWriter, all
// in one transaction (Copy.h).
void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill);

}  // namespace postrix::postgres

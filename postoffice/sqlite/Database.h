// RAII over SQLite: a Connection to one database file, Statements prepared
// from constant SQL with bound parameters, and Transactions.
//
// Every SQLite failure becomes an EngineError carrying the condition it
// stands for (see errcForSqlite). A Connection is used by one thread at a
// time.
//
//   Connection db(file);                       // the file must exist
//   Transaction tx(db);                        // BEGIN IMMEDIATE
//   Statement insert(db, "INSERT INTO settings(key, value) VALUES (?1, ?2)");
//   insert.bindText(1, "administrator").bindText(2, name).run();
//   tx.commit();                               // else ROLLBACK on scope exit
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/WalVfs.h"

namespace postrix::sqlite {

// The condition of an SQLite result code: SQLITE_FULL disk full,
// SQLITE_NOMEM insufficient memory, a UNIQUE constraint "name already
// present" (every unique key of the schema is a name), SQLITE_BUSY and
// SQLITE_LOCKED (another process held the lock past the busy timeout)
// "database cannot be locked", anything else "database cannot be accessed".
engine::Errc errcForSqlite(int resultCode);

// The reason word that goes with a failure of resultCode, whose errno (the
// SQLite connection's system errno) was systemErrno: read-only for
// SQLITE_READONLY and a read-only file system, permission-denied for an
// open refused by the file's permissions; otherwise none.
engine::Reason reasonForSqlite(int resultCode, int systemErrno);

// The busy timeout of a connection opened now: POSTRIX_BUSY_TIMEOUT_MS from
// the environment where it holds a whole number of milliseconds from 0 to
// kMaxBusyTimeoutMs, else Connection::kBusyTimeoutMs.
int busyTimeoutMs();

// Throws the EngineError for resultCode, with db's error text if db is set.
[[noreturn]] void throwSqliteError(sqlite3* db, int resultCode);

class Connection {
 public:
  enum class OpenMode {
    kExisting,   // the file must already exist; it is never created
    kCreateNew,  // creates the file if missing (for making a new post office)
    kReadOnly,   // an existing file, only read (a post office on read-only media)
  };

  // Opens the database file with WAL journaling, synchronous=FULL, foreign
  // keys enforced, a busy timeout of busyTimeoutMs() and a page cache of up
  // to kPageCacheKiB.
  //
  // kReadOnly reads the database at once. A WAL database is read through its
  // index (the -shm file), which SQLite makes where it is missing; where it
  // can be neither found nor made (a folder on read-only media) and there is
  // no write-ahead log with content either, nothing has been committed
  // beyond the file itself, and the file is read as immutable. A log with
  // content but no index cannot be read soundly, and is refused (read-only).
  explicit Connection(const std::string& file, OpenMode mode = OpenMode::kExisting);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed SQL that binds nothing and returns no rows needed (DDL, a
  // series of statements).
  void execute(const char* sql);
  // The rowid of the last INSERT on this connection.
  int64_t lastInsertId() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const;
  // Rows changed through this connection since it opened: a value that
  // moves with every write this process makes to the database.
  int64_t totalChanges() const { return sqlite3_total_changes64(db_); }

  // A stamp of the last commit to the database by any connection of any
  // process: the header of the WAL index (the -shm file), which every
  // commit and every checkpoint that restarts the log rewrites (its layout
  // is part of SQLite's file format). Reading it takes no lock, so it tells
  // cheaply whether rows read earlier may be stale. Two equal stamps mean no
  // commit in between; a stamp that cannot be read (before the connection
  // first read the database) is empty and equals nothing.
  using CommitStamp = std::array<unsigned char, 48>;
  static_assert(std::is_same_v<CommitStamp, decltype(WriteHold::start)>);
  std::optional<CommitStamp> commitStamp() const;
  // The commit stamps of this connection's last holding of the write lock
  // that has ended (WalVfs.h): no other connection can commit in between.
  std::optional<WriteHold> lastWriteHold() const;
  // How many rows of the directory's tables (entries, settings, lists,
  // members, addresses) this connection has changed, and how many rollbacks it made,
  // since it opened: a count that moves with every change it makes to them,
  // by any statement and by triggers and cascades, and with every rollback,
  // which may take back what was read of them before.
  uint64_t directoryChanges() const { return directoryChanges_; }
  // Whether a transaction is open on this connection.
  bool inTransaction() const;
  // Whether the connection can only read: opened kReadOnly, or a file that
  // SQLite could open for reading only.
  bool readOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }
  // Rolls back the open transaction, if any, with a statement prepared when
  // the connection opened, so that it needs no memory: a rollback that
  // itself failed for want of memory would leave the transaction open, its
  // changes visible to this connection and its lock held. Counted in
  // directoryChanges, open transaction or not.
  void rollback() noexcept;

  sqlite3* handle() const { return db_; }
  // The busy timeout this connection waits for a lock, in milliseconds.
  int busyTimeout() const { return busyTimeout_; }

  static constexpr int kBusyTimeoutMs = 10000;
  static constexpr int kMaxBusyTimeoutMs = 3600000;
  // The most memory the page cache of one connection takes.
  static constexpr int kPageCacheKiB = 32768;

 private:
  friend class Statement;
  // Takes an idle prepared statement for sql from the cache, or prepares one.
  sqlite3_stmt* acquire(const char* sql);
  // Resets stmt and puts it back in the cache for sql.
  void release(const char* sql, sqlite3_stmt* stmt) noexcept;

  // Counts a change to a row of a directory table (sqlite3_update_hook).
  static void onUpdate(void* connection, int operation, const char* database, const char* table,
                       sqlite3_int64 rowid);
  // The main database file, or null before it can serve a WAL index.
  sqlite3_file* mainFile() const;

  sqlite3* db_ = nullptr;
  uint64_t directoryChanges_ = 0;
  int busyTimeout_ = kBusyTimeoutMs;
  sqlite3_stmt* rollback_ = nullptr;
  // The main database file, looked up once it can serve a WAL index: it
  // lives as long as the connection.
  mutable sqlite3_file* mainFile_ = nullptr;
  // Idle statements by the address of their SQL text, nearly always a
  // constant: a lookup by address copies and hashes no text, which showed
  // in the profile of a send. The statements kept for an address all have
  // one text; a text found at an address once used for another is told by
  // comparing it with the statement's own (sqlite3_sql), and the old
  // statements are finalized.
  std::unordered_map<const char*, std::vector<sqlite3_stmt*>> idle_;
};

// One use of a prepared statement. Construction takes a cached statement for
// the SQL text (or prepares it); destruction resets it, clears its bindings
// and returns it to the cache, so the same SQL may be in use twice at once.
// Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Connection& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bindInt(int index, int64_t value);
  Statement& bindText(int index, std::string_view value);
  Statement& bindBlob(int index, const void* data, size_t size);
  Statement& bindNull(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps a statement that returns no rows to its end.
  void run();
  // Resets the statement so it can run again; bindings stay.
  void reset();

  int64_t columnInt(int column) const;
  std::string columnText(int column) const;
  bool columnIsNull(int column) const;
  // Bytes of a BLOB or TEXT column; valid until the next step or reset.
  const void* columnBlob(int column) const;
  size_t columnBytes(int column) const;

 private:
  Connection& db_;
  const char* sql_;
  sqlite3_stmt* stmt_;
};

// A write transaction: BEGIN IMMEDIATE in the constructor, so a busy
// database is waited for by the busy timeout rather than failing when a read
// turns into a write; COMMIT on commit(); ROLLBACK in the destructor unless
// committed. Transactions do not nest: one found open when a Transaction
// begins is what an earlier failure left, and is rolled back first.
class Transaction {
 public:
  enum class Kind { kImmediate, kDeferred };

  explicit Transaction(Connection& db, Kind kind = Kind::kImmediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

}  // namespace postrix::sqlite

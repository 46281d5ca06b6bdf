// RAII over libpq: a Connection to the database of one post office (its
// schema on the search path, timeouts set), queries with bound parameters
// and their Results.
//
// Every failure becomes an EngineError carrying the condition it stands
// for (errcForSqlstate); a serialization failure or a deadlock becomes
// store::Conflict, which the storage interface's retry rule runs again,
// and so does a connection the server lost (ConnectionLost).
// No text that could hold the password of the URI reaches a message. A
// Connection is used by one thread at a time.
//
//   Connection db(parseUri(path), std::chrono::milliseconds(5000));
//   Result rows = db.query("SELECT id, name FROM entries WHERE name_key = $1",
//                          {Param(key)});
//   for (int row = 0; row < rows.rows(); ++row) use(rows.int64(row, 0), rows.text(row, 1));
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Uri.h"
#include "postoffice/store/Retry.h"

namespace postrix::postgres {

// The condition of an SQLSTATE: 23505 (unique_violation) "name already
// present" (every unique key is a name), 53100 (disk_full) disk full, 53200
// (out_of_memory) insufficient memory, 55P03 (lock_not_available: the lock
// timeout ran out) "database cannot be locked", 3D000 and 3F000 (no such
// database or schema) "no post office", anything else "database cannot be
// accessed". 40001 and 40P01 are conflicts, thrown as store::Conflict.
engine::Errc errcForSqlstate(std::string_view sqlstate);

// One parameter of a query: text (a number is written in decimal), bytes
// sent in binary (bytea), or NULL.
class Param {
 public:
  Param(std::string_view text) : value_(text) {}
  Param(const std::string& text) : value_(text) {}
  Param(const char* text) : value_(std::string(text)) {}
  Param(int64_t number) : value_(std::to_string(number)) {}
  Param(int number) : value_(std::to_string(number)) {}
  Param(bool truth) : value_(truth ? "t" : "f") {}
  static Param bytes(std::string_view data) {
    Param param{std::string(data)};
    param.binary_ = true;
    return param;
  }
  static Param null() {
    Param param{std::string()};
    param.value_.reset();
    return param;
  }
  template <typename T>
  static Param orNull(const std::optional<T>& value) {
    return value ? Param(*value) : null();
  }
  // The value as sent ("" for NULL).
  std::string_view text() const { return value_ ? std::string_view(*value_) : std::string_view(); }

 private:
  friend class Connection;
  std::optional<std::string> value_;
  bool binary_ = false;
};

// The rows a query answered. Columns are read by position; a NULL reads as
// 0 or "" (isNull tells).
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  int rows() const { return PQntuples(result_.get()); }
  bool isNull(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  int64_t int64(int row, int column) const;
  bool boolean(int row, int column) const;
  std::string text(int row, int column) const;
  // A column's text in place, valid as long as the Result.
  std::string_view view(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<size_t>(PQgetlength(result_.get(), row, column))};
  }
  // A column's bytes (bytea): as sent in binary results, decoded from the
  // hex form in text results.
  std::string bytes(int row, int column) const;
  // The command's count of rows changed (INSERT, UPDATE, DELETE).
  int64_t changed() const;
  PGresult* get() const { return result_.get(); }

 private:
  struct Free {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Free> result_;
};

// The connection to the server went (a restart, a network cut, the
// server ending the session): a Conflict, so that a transaction that
// loses it before its commit is run again on a new connection; when the
// retry budget is spent, or outside a transaction, kDatabaseInaccessible.
class ConnectionLost : public store::Conflict {
 public:
  explicit ConnectionLost(std::string message)
      : Conflict(std::move(message), engine::Errc::kDatabaseInaccessible) {}
};

// A read sent early (Connection::sendEarly) and its answer.
struct EarlyAnswer {
  const char* sql = nullptr;
  std::vector<Param> params;
  Result result{nullptr};
  // Whether the snapshot seen last (Connection::sawSnapshot) was seen
  // before this was sent: then this answer is at least as new as it.
  bool newerThanSeen = false;
};

class Connection {
 public:
  enum class Format { kText, kBinary };

  // Connects to the database of location and makes the post office's
  // schema the first on the search path. Connecting waits at most
  // connect_timeout (10 s unless the URI says otherwise); every statement
  // waits for a lock at most busyTimeout (then kDatabaseLocked) and runs
  // at most kStatementTimeout; a lost server is noticed within
  // kTcpUserTimeout. Throws EngineError kDatabaseInaccessible with libpq's
  // reason (the password taken out) when the server cannot be reached or
  // refuses the sign-in.
  Connection(const PostgresLocation& location, std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static constexpr std::chrono::milliseconds kStatementTimeout{60000};
  static constexpr std::chrono::milliseconds kTcpUserTimeout{30000};
  // A write transaction left idle longer than this (its client gone
  // between two statements) is ended by the server, so that the locks it
  // holds do not keep other connections waiting past their busy timeout.
  static constexpr std::chrono::milliseconds kWriteIdleTimeout{5000};

  // Runs fixed SQL that binds nothing (DDL, BEGIN, a series of statements).
  void execute(const char* sql);
  // Runs one statement with params bound as $1, $2, ...; with kBinary the
  // result columns come in binary (bytea without its hex form). sql must
  // stay where it is for the connection's life (a string literal): each
  // text is prepared once per session, found again by its address (and
  // its text compared), and run as a prepared statement from then on.
  Result query(const char* sql, std::initializer_list<Param> params = {},
               Format format = Format::kText);
  Result query(const char* sql, const std::vector<Param>& params, Format format = Format::kText);

  // A read sent early: sql (a string literal, as for query) run now with
  // params, outside any transaction, its answer read only when takeEarly
  // asks for it, or kept for takeEarly when the connection is needed for
  // another statement first. Nothing is thrown for it: a failure, a lost
  // session or a transaction begun on the connection drops the answer (it
  // was only sent in case it would be asked for). One at a time: sending
  // another drops the one before.
  void sendEarly(const char* sql, std::vector<Param> params, Format format);
  using Early = EarlyAnswer;
  // The answer of the read sent early, waited for if it is still coming,
  // when it was of sql and succeeded; it is given once.
  std::optional<Early> takeEarly(const char* sql);
  // The server's snapshot as the change mark last read it outside a
  // transaction (PostgresStore::changeMark), in pg_current_snapshot()'s
  // text: a read answered in the same snapshot saw what a read now would.
  void sawSnapshot(std::string snapshot) {
    snapshot_ = std::move(snapshot);
    if (early_) early_->newerThanSeen = false;
  }
  const std::string& snapshotSeen() const { return snapshot_; }

  // Commits the open transaction. Throws as query does; a connection lost
  // before the answer came throws ConnectionLost, and then whether the
  // transaction committed is not known.
  void commit();
  // For tests: called once, right after the next COMMIT is sent and
  // before its answer is read, with the connection (a fault that cuts it
  // there).
  std::function<void(PGconn*)> afterCommitSent;

  // A connection the server dropped (a restart, a network cut, a session
  // it ended) is made again, with its settings; answers whether it was.
  // Every statement that finds the session outside a transaction does this
  // first, so a call outside a transaction works across a restart too.
  // A server that closed the connection is noticed without a round trip
  // (what it sent is read without waiting). A server that cannot be
  // reached yet (one restarting) is tried again for up to busyTimeout;
  // then this throws as the constructor does. Inside a transaction of the
  // Store it does nothing (answers false): that transaction is gone with
  // the old session and is run again from its start. The old session's
  // locks are gone with it.
  bool reconnectIfLost();
  // Whether the Store has a transaction open on this connection (it says
  // so): then a lost connection is not made again here, and a blob writes
  // inside that transaction.
  void setInTransaction(bool open) {
    if (open) dropEarly();
    inTransaction_ = open;
  }
  bool inTransaction() const { return inTransaction_; }
  // Whether the session is gone: a statement found it lost, making it
  // again failed, or the server closed it or said it ends it (read without
  // waiting). What is only worth doing on a live session (releasing a
  // session lock, an optional query) is left then.
  bool lost();

  // name as an SQL identifier, quoted (PQescapeIdentifier).
  std::string quoted(std::string_view name) const;
  // The URI as it may be shown, and the schema.
  const PostgresLocation& location() const { return location_; }
  std::chrono::milliseconds busyTimeout() const { return busyTimeout_; }
  // The libpq connection, with nothing sent early still coming.
  PGconn* get() {
    settle();
    return conn_;
  }

 private:
  // Reads the answer of the read sent early, if one is coming, and keeps
  // it when it succeeded.
  void settle();
  bool sessionGone();
  void dropEarly() {
    settle();
    early_.reset();
  }
  void applySettings();
  void beforeStatement();
  void afterStatement();
  Result run(const char* sql, const Param* params, size_t count, Format format);
  // The name of the session's prepared statement of sql, prepared now if
  // it is not yet.
  const std::string& prepared(const char* sql, size_t count);
  [[noreturn]] void fail(const PGresult* result) const;

  PostgresLocation location_;
  std::chrono::milliseconds busyTimeout_;
  PGconn* conn_ = nullptr;
  // A failure said the session is gone, though libpq may not know yet.
  mutable bool lost_ = false;
  bool inTransaction_ = false;
  // The last statement left the session outside a transaction.
  bool idle_ = true;
  bool reconnecting_ = false;
  struct Statement {
    std::string text;
    std::string name;
  };
  // The statements prepared in this session, by the address of their SQL.
  std::unordered_map<const char*, Statement> statements_;
  int64_t named_ = 0;
  // The read sent early: its answer still coming, or read and kept.
  bool earlyComing_ = false;
  std::optional<Early> early_;
  std::string snapshot_;
};

}  // namespace postrix::postgres

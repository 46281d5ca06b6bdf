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
  // at most the location's statement timeout; a lost server is noticed
  // within tcp_user_timeout (kDefaultTcpUserTimeout unless the URI says
  // otherwise), and the server notices a lost client as soon. An answer
  // is waited for at most answerTimeout(): a server whose processes hang
  // while its kernel still takes the bytes (stopped, swapped out for good)
  // is given up then, as lost. Throws EngineError kDatabaseInaccessible
  // with libpq's reason (the password taken out) when the server cannot be
  // reached or refuses the sign-in, kPostOfficeNotFound when the server
  // says the database is not there.
  Connection(const PostgresLocation& location, std::chrono::milliseconds busyTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static constexpr std::chrono::milliseconds kDefaultTcpUserTimeout{30000};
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

  // Fewer round trips (libpq's pipeline mode): what needs no answer of its
  // own goes to the server with the next statement that waits for one.
  //
  // beginLater opens the Store's transaction with the next statement sent
  // (texts: BEGIN and what goes with it, each one statement without
  // parameters); a transaction that sends nothing before it ends opens
  // none. defer sends a statement whose answer is not read (an INSERT)
  // with the next one, inside a transaction (outside one it runs at once).
  // What goes together is answered together: a failure of any of them
  // (the connection lost, a statement failed) is thrown by the statement
  // waited for, and the server skips the rest of that round trip, so a
  // transaction is never left with a failure unseen. flush sends what
  // waits, alone; the COMMIT, and any statement run by execute, send it
  // first too (commit then sends its COMMIT as before, once all before it
  // is answered), and a ROLLBACK drops it.
  // first, when given, is a statement with parameters that goes with the
  // BEGIN (the commit key) and, like it, is not sent for a transaction
  // that sends nothing else.
  void beginLater(std::initializer_list<const char*> texts, const char* first = nullptr,
                  std::initializer_list<Param> params = {});
  void defer(const char* sql, std::initializer_list<Param> params);
  void flush();
  // Whether statements wait to be sent with the next one.
  bool pending() const { return !begins_.empty() || opening_ || !deferred_.empty(); }
  // Whether the transaction begun later has sent nothing yet.
  bool sentNothing() const { return !begins_.empty() && deferred_.empty(); }
  // Drops what waits (a ROLLBACK, a lost session); answers whether the
  // transaction's BEGIN was among it, never sent.
  bool dropPending();
  // PQtransactionStatus, where a transaction begun later is open already
  // (with nothing sent early still coming).
  PGTransactionStatusType transactionStatus();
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
  // transaction committed is not known. A transaction that sent nothing
  // commits without a round trip. With alsoRead (a statement without
  // parameters, kept as query's sql is), that statement goes in the
  // COMMIT's round trip, just before it, inside the transaction, and its
  // result is answered (nullopt when nothing was sent).
  std::optional<Result> commit(const char* alsoRead = nullptr);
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
  // Session-level advisory locks that outlive a lost session: sql takes
  // one for key (its first column, if it answers one, says whether it was
  // taken: false for a try lock that another session holds), and the
  // connection takes it again, the same way, on every session it makes
  // for a lost one, before any other statement runs there. Until then
  // (between the loss and the new session) the lock is not held: whoever
  // relies on it checks what it guards once sessions() moves. A lock held
  // twice is taken twice. Answers whether it was taken.
  bool holdLock(const char* takeSql, const std::string& key);
  // Gives one hold of key back (releaseSql), quietly: on a lost session
  // there is nothing to give back.
  void releaseLock(const char* takeSql, const char* releaseSql, const std::string& key) noexcept;
  // Whether every lock held is held by this session: false once one could
  // not be taken again on a new session (another took it meanwhile, or it
  // was not had within the busy timeout).
  bool locksHeld() const { return locksLost_ == 0; }
  // The number of sessions made for lost ones so far: when it moves, the
  // session's locks were taken again after a gap.
  uint64_t sessions() const { return sessions_; }

  // The longest an answer is waited for: the statement timeout, then
  // tcp_user_timeout for a server that should have answered by then.
  std::chrono::milliseconds answerTimeout() const { return answerTimeout_; }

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
  // Takes the held locks again on a new session.
  void retakeLocks();
  // Reads the answers to what was sent, waiting at most answerTimeout()
  // in all: the first that failed, or else the last.
  PGresult* answer();
  // The next result of what was sent (libpq's PQgetResult), waiting for it
  // until deadline at most; past it the session is given up as lost
  // (ConnectionLost).
  PGresult* nextResult(std::chrono::steady_clock::time_point deadline);
  void beforeStatement();
  void afterStatement();
  Result run(const char* sql, const Param* params, size_t count, Format format);
  // Sends what waits and then sql (when not null) in one round trip, and
  // answers sql's result; throws the first failure of any of them.
  // then, when given, is sent after sql, without parameters (a COMMIT:
  // afterCommitSent is called once it is).
  std::optional<Result> pipeline(const char* sql, const Param* params, size_t count, Format format,
                                 const char* then = nullptr);
  // The name of the session's prepared statement of sql, prepared now if
  // it is not yet.
  const std::string& prepared(const char* sql, size_t count);
  [[noreturn]] void fail(const PGresult* result) const;

  PostgresLocation location_;
  std::chrono::milliseconds busyTimeout_;
  std::chrono::milliseconds tcpUserTimeout_ = kDefaultTcpUserTimeout;
  std::chrono::milliseconds answerTimeout_;
  PGconn* conn_ = nullptr;
  struct HeldLock {
    const char* takeSql;
    std::string key;
    bool held = true;
  };
  std::vector<HeldLock> locks_;
  int locksLost_ = 0;
  uint64_t sessions_ = 0;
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
  // The BEGIN texts and the deferred statements that wait for the next
  // round trip, with their values.
  std::vector<const char*> begins_;
  struct Deferred {
    const char* sql;
    std::vector<std::optional<std::string>> values;
    std::vector<int> formats;
  };
  static Deferred deferred(const char* sql, std::initializer_list<Param> params);
  std::optional<Deferred> opening_;
  std::vector<Deferred> deferred_;
  // The read sent early: its answer still coming, or read and kept.
  bool earlyComing_ = false;
  std::optional<Early> early_;
  std::string snapshot_;
};

}  // namespace postrix::postgres

// RAII over libpq (Connection.h).
#include "postoffice/postgres/Connection.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace postrix::postgres {
namespace {

using engine::EngineError;
using engine::Errc;

// Type oids of the built-in types read in binary results.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The server side's TCP settings make it notice a client that is gone
// (its host cut off or down) as the client notices a lost server, so that
// the session and what it holds go too.
constexpr const char* kSettings =
    "SELECT set_config('client_min_messages', 'warning', false), "
    "set_config('search_path', $1, false), set_config('lock_timeout', $2, false), "
    "set_config('statement_timeout', $3, false), "
    "set_config('idle_in_transaction_session_timeout', $3, false), "
    "set_config('tcp_keepalives_idle', '30', false), "
    "set_config('tcp_keepalives_interval', '10', false), "
    "set_config('tcp_keepalives_count', '3', false), set_config('tcp_user_timeout', $4, false), "
    // Statements are prepared once, and planned for the values of each
    // run: a plan for any owner would page a sparse mailbox through the
    // index of all ids.
    "set_config('plan_cache_mode', 'force_custom_plan', false)";

// SQLSTATEs after which the session is gone: connection exceptions
// (class 08), the server shutting down or crashed (57P01, 57P02), not
// taking connections yet (57P03), and a transaction left idle past its
// timeout (25P03).
bool endsTheSession(std::string_view sqlstate) {
  return sqlstate.substr(0, 2) == "08" || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03" || sqlstate == "25P03";
}

// The value libpq took for keyword on conn (from the URI or the defaults
// given), or "".
std::string optionOf(PGconn* conn, const char* keyword) {
  std::string value;
  PQconninfoOption* options = PQconninfo(conn);
  if (options == nullptr) return value;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0 && option->val != nullptr) value = option->val;
  }
  PQconninfoFree(options);
  return value;
}

// Whether a connection that failed was refused because its database is not
// there (SQLSTATE 3D000, invalid_catalog_name). The server's words may be
// in any language, so where they name the database the sign-in is tried
// once more with libpq's verbose messages, which carry the SQLSTATE.
bool databaseMissing(PGconn* conn, const std::string& message) {
  const char* db = PQdb(conn);
  if (db == nullptr || *db == '\0') return false;
  if (message.find("\"" + std::string(db) + "\"") == std::string::npos) return false;
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  PQreset(conn);
  const bool missing =
      PQstatus(conn) != CONNECTION_OK && std::strstr(PQerrorMessage(conn), " 3D000: ") != nullptr;
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  return missing;
}

uint64_t bigEndian(const char* data, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
  return value;
}

}  // namespace

Errc errcForSqlstate(std::string_view sqlstate) {
  if (sqlstate == "23505") return Errc::kNameAlreadyPresent;
  if (sqlstate == "53100") return Errc::kDiskFull;
  if (sqlstate == "53200") return Errc::kInsufficientMemory;
  if (sqlstate == "55P03") return Errc::kDatabaseLocked;
  if (sqlstate == "3D000" || sqlstate == "3F000") return Errc::kPostOfficeNotFound;
  return Errc::kDatabaseInaccessible;
}

int64_t Result::int64(int row, int column) const {
  if (isNull(row, column)) return 0;
  const char* value = PQgetvalue(result_.get(), row, column);
  if (PQfformat(result_.get(), column) == 0) return std::strtoll(value, nullptr, 10);
  const size_t length = static_cast<size_t>(PQgetlength(result_.get(), row, column));
  const uint64_t raw = bigEndian(value, length);
  switch (PQftype(result_.get(), column)) {
    case kInt2Oid:
      return static_cast<int16_t>(raw);
    case kInt4Oid:
      return static_cast<int32_t>(raw);
    case kBoolOid:
      return raw != 0;
    case kInt8Oid:
    default:
      return static_cast<int64_t>(raw);
  }
}

bool Result::boolean(int row, int column) const {
  if (isNull(row, column)) return false;
  const char* value = PQgetvalue(result_.get(), row, column);
  if (PQfformat(result_.get(), column) == 0) return value[0] == 't';
  return value[0] != 0;
}

std::string Result::text(int row, int column) const {
  if (isNull(row, column)) return {};
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

std::string Result::bytes(int row, int column) const {
  if (isNull(row, column)) return {};
  const char* value = PQgetvalue(result_.get(), row, column);
  if (PQfformat(result_.get(), column) != 0) {
    return std::string(value, static_cast<size_t>(PQgetlength(result_.get(), row, column)));
  }
  size_t length = 0;
  unsigned char* decoded = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &length);
  if (decoded == nullptr) throw std::bad_alloc();
  std::string out(reinterpret_cast<const char*>(decoded), length);
  PQfreemem(decoded);
  return out;
}

int64_t Result::changed() const { return std::strtoll(PQcmdTuples(result_.get()), nullptr, 10); }

Connection::Connection(const PostgresLocation& location, std::chrono::milliseconds busyTimeout)
    : location_(location), busyTimeout_(busyTimeout) {
  const std::string tcpUserTimeout = std::to_string(kDefaultTcpUserTimeout.count());
  // Defaults first: what the URI itself says (expanded from dbname) wins.
  const char* keywords[] = {"connect_timeout",  "keepalives",
                            "keepalives_idle",  "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout",
                            "application_name", "dbname",
                            "client_encoding",  nullptr};
  const char* values[] = {"10",      "1",
                          "30",      "10",
                          "3",       tcpUserTimeout.c_str(),
                          "postrix", location_.conninfo.c_str(),
                          "UTF8",    nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
  if (conn_ == nullptr) throw std::bad_alloc();
  // What the server says outside an answer is not written to the
  // process's stderr. A FATAL one (the server ends the session: shutting
  // down, terminated, timed out) marks the session lost at once.
  PQsetNoticeReceiver(
      conn_,
      [](void* self, const PGresult* notice) {
        const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
        if (severity != nullptr &&
            (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
          static_cast<Connection*>(self)->lost_ = true;
        }
      },
      this);
  if (PQstatus(conn_) != CONNECTION_OK) {
    const std::string why = withoutPassword(trimmed(PQerrorMessage(conn_)), location_.conninfo);
    const bool missing = databaseMissing(conn_, why);
    PQfinish(conn_);
    conn_ = nullptr;
    if (missing) {
      throw EngineError(Errc::kPostOfficeNotFound,
                        "no post office database " + location_.shown + ": " + why);
    }
    throw EngineError(Errc::kDatabaseInaccessible,
                      "cannot reach the post office database " + location_.shown + ": " + why);
  }
  // The server notices a lost client as this one notices a lost server;
  // 0 (the system's own) leaves the default as the margin of an answer.
  const long userTimeout = std::strtol(optionOf(conn_, "tcp_user_timeout").c_str(), nullptr, 10);
  if (userTimeout > 0) tcpUserTimeout_ = std::chrono::milliseconds(userTimeout);
  answerTimeout_ = location_.statementTimeout + tcpUserTimeout_;
  try {
    applySettings();
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

// The session's settings, every value bound: the schema first on the
// search path, and the timeouts.
void Connection::applySettings() {
  query(kSettings, {Param(quoted(location_.schema) + ", pg_catalog"),
                    // 0 would wait for ever: a busy timeout of 0 waits as
                    // little as it can.
                    Param(std::to_string(std::max<int64_t>(1, busyTimeout_.count()))),
                    Param(std::to_string(location_.statementTimeout.count())),
                    Param(std::to_string(tcpUserTimeout_.count()))});
}

bool Connection::lost() {
  settle();
  // What was read early on a session that is gone is not taken.
  const bool gone = sessionGone();
  if (gone) early_.reset();
  return gone;
}

bool Connection::sessionGone() {
  if (lost_ || PQstatus(conn_) != CONNECTION_OK) return true;
  // Reads what the server sent meanwhile without waiting: a server that
  // shut down or restarted closed the socket, and libpq sees it here.
  // Parsing it (PQisBusy) hands a FATAL notice to the receiver.
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE &&
      (PQconsumeInput(conn_) == 0 || (PQisBusy(conn_), lost_))) {
    return true;
  }
  return PQstatus(conn_) != CONNECTION_OK;
}

bool Connection::reconnectIfLost() {
  if (inTransaction_ || !lost()) return false;
  dropPending();
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout_;
  std::chrono::milliseconds pause(25);
  reconnecting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{reconnecting_};
  early_.reset();
  for (;;) {
    PQreset(conn_);
    // The old session's prepared statements went with it.
    statements_.clear();
    if (PQstatus(conn_) == CONNECTION_OK) {
      lost_ = false;
      idle_ = true;
      try {
        applySettings();
        retakeLocks();
        ++sessions_;
        return true;
      } catch (const ConnectionLost&) {
        // Lost again at once: the server is still going down or coming up.
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lost_ = true;
      throw EngineError(Errc::kDatabaseInaccessible,
                        "cannot reach the post office database " + location_.shown + ": " +
                            withoutPassword(trimmed(PQerrorMessage(conn_)), location_.conninfo));
    }
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())));
    pause = std::min(pause * 2, std::chrono::milliseconds(400));
  }
}

void Connection::retakeLocks() {
  for (HeldLock& lock : locks_) {
    // A lock lost once (another session took it in the gap) stays lost.
    if (!lock.held) continue;
    bool taken = false;
    try {
      taken = query(lock.takeSql, {Param(lock.key)}).text(0, 0) != "f";
    } catch (const ConnectionLost&) {
      throw;
    } catch (const EngineError&) {
      // Not taken within the busy timeout: not held, as if another had it.
    }
    if (!taken) {
      lock.held = false;
      ++locksLost_;
    }
  }
}

bool Connection::holdLock(const char* takeSql, const std::string& key) {
  const Result taken = query(takeSql, {Param(key)});
  if (taken.rows() > 0 && taken.text(0, 0) == "f") return false;
  locks_.push_back({takeSql, key});
  return true;
}

void Connection::releaseLock(const char* takeSql, const char* releaseSql,
                             const std::string& key) noexcept {
  const auto found = std::find_if(locks_.begin(), locks_.end(), [&](const HeldLock& lock) {
    return lock.takeSql == takeSql && lock.key == key;
  });
  if (found == locks_.end()) return;
  const bool held = found->held;
  if (!held) --locksLost_;
  locks_.erase(found);
  // A lost session's locks went with it.
  if (!held || lost()) return;
  try {
    query(releaseSql, {Param(key)});
  } catch (...) {
    // An aborted transaction or a lost server: the lock goes with the session.
  }
}

PGresult* Connection::nextResult(std::chrono::steady_clock::time_point deadline) {
  while (PQisBusy(conn_)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The session is given up: the next statement outside a
      // transaction makes a new one (PQreset closes this one).
      lost_ = true;
      throw ConnectionLost("lost the post office database " + location_.shown +
                           ": no answer within " + std::to_string(answerTimeout_.count()) + " ms");
    }
    pollfd waiting{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // What the server sent, or the connection's end (then the answer is
    // libpq's error).
    if (PQconsumeInput(conn_) == 0) break;
  }
  return PQgetResult(conn_);
}

PGresult* Connection::answer() {
  const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
  PGresult* kept = nullptr;
  bool keptFailed = false;
  for (;;) {
    PGresult* result = nullptr;
    try {
      result = nextResult(deadline);
    } catch (...) {
      PQclear(kept);
      throw;
    }
    if (result == nullptr) return kept;
    const ExecStatusType status = PQresultStatus(result);
    const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    if (keptFailed) {
      PQclear(result);
    } else {
      PQclear(kept);
      kept = result;
      keptFailed = failed;
    }
  }
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// A statement outside any transaction of the session (the last one left it
// idle) runs on a live session: one the server dropped is made again
// first. Inside a transaction nothing is made again: the statement fails
// as lost, and the transaction's owner runs it again from its start.
void Connection::beforeStatement() {
  if (idle_ && !inTransaction_ && !reconnecting_) reconnectIfLost();
}

// Whether the session is left inside a transaction; a lost session leaves
// it as it was before the statement (the server ended what was open).
void Connection::afterStatement() {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE:
      idle_ = true;
      break;
    case PQTRANS_UNKNOWN:
      break;
    default:
      idle_ = false;
  }
}

void Connection::execute(const char* sql) {
  // COMMIT and ROLLBACK end the transaction whatever they answer, and are
  // never sent on a new session.
  // What was read before a transaction is not what it would read.
  if (std::strncmp(sql, "BEGIN", 5) == 0) {
    dropEarly();
  } else {
    settle();
  }
  const bool rollback = std::strncmp(sql, "ROLLBACK", 8) == 0;
  const bool ends = rollback || std::strncmp(sql, "COMMIT", 6) == 0;
  if (pending()) {
    // A transaction whose BEGIN was never sent has nothing to end; what
    // waits goes before any other statement.
    if (rollback ? dropPending() : ends && deferred_.empty() && !begins_.empty()) {
      dropPending();
      idle_ = true;
      return;
    }
    flush();
  }
  if (ends) {
    idle_ = true;
  } else {
    beforeStatement();
  }
  if (PQsendQuery(conn_, sql) == 0) fail(nullptr);
  Result result(answer());
  if (!ends) afterStatement();
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
}

std::optional<Result> Connection::commit(const char* alsoRead) {
  settle();
  if (sentNothing()) {
    // Nothing was sent since the transaction began: there is none.
    dropPending();
    idle_ = true;
    return std::nullopt;
  }
  if (alsoRead != nullptr) {
    // The transaction ends whatever COMMIT answers; one skipped after a
    // failure before it leaves the transaction in error.
    idle_ = true;
    return pipeline(alsoRead, nullptr, 0, Format::kText, "COMMIT");
  }
  flush();
  if (!afterCommitSent) {
    execute("COMMIT");
    return std::nullopt;
  }
  // The transaction ends whatever COMMIT answers (as in execute).
  idle_ = true;
  if (PQsendQuery(conn_, "COMMIT") == 0) fail(nullptr);
  const auto hook = std::move(afterCommitSent);
  afterCommitSent = nullptr;
  hook(conn_);
  const Result result(answer());
  const ExecStatusType status = PQresultStatus(result.get());
  if (result.get() != nullptr && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    fail(result.get());
  }
  if (PQstatus(conn_) != CONNECTION_OK) fail(nullptr);
  return std::nullopt;
}

Result Connection::query(const char* sql, std::initializer_list<Param> params, Format format) {
  return run(sql, params.begin(), params.size(), format);
}

Result Connection::query(const char* sql, const std::vector<Param>& params, Format format) {
  return run(sql, params.data(), params.size(), format);
}

Result Connection::run(const char* sql, const Param* params, size_t count, Format format) {
  settle();
  if (pending()) return std::move(*pipeline(sql, params, count, format));
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count);
  for (size_t i = 0; i < count; ++i) {
    const Param& param = params[i];
    values[i] = param.value_ ? param.value_->data() : nullptr;
    lengths[i] = param.value_ ? static_cast<int>(param.value_->size()) : 0;
    formats[i] = param.binary_ ? 1 : 0;
  }
  beforeStatement();
  const std::string& name = prepared(sql, count);
  if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(count), values.data(),
                          lengths.data(), formats.data(), format == Format::kBinary ? 1 : 0) == 0) {
    fail(nullptr);
  }
  Result result(answer());
  afterStatement();
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
  return result;
}

Connection::Deferred Connection::deferred(const char* sql, std::initializer_list<Param> params) {
  Deferred statement{sql, {}, {}};
  for (const Param& param : params) {
    statement.values.push_back(param.value_);
    statement.formats.push_back(param.binary_ ? 1 : 0);
  }
  return statement;
}

void Connection::beginLater(std::initializer_list<const char*> texts, const char* first,
                            std::initializer_list<Param> params) {
  begins_.assign(texts.begin(), texts.end());
  opening_.reset();
  deferred_.clear();
  if (first != nullptr) opening_ = deferred(first, params);
}

void Connection::defer(const char* sql, std::initializer_list<Param> params) {
  // Alone, outside a transaction, it is its own: run and waited for.
  if (!inTransaction_) {
    run(sql, params.begin(), params.size(), Format::kText);
    return;
  }
  deferred_.push_back(deferred(sql, params));
}

void Connection::flush() {
  if (pending()) pipeline(nullptr, nullptr, 0, Format::kText);
}

bool Connection::dropPending() {
  const bool unsent = !begins_.empty();
  begins_.clear();
  opening_.reset();
  deferred_.clear();
  return unsent;
}

PGTransactionStatusType Connection::transactionStatus() {
  if (!begins_.empty()) return PQTRANS_INTRANS;
  settle();
  return PQtransactionStatus(conn_);
}

std::optional<Result> Connection::pipeline(const char* sql, const Param* params, size_t count,
                                           Format format, const char* then) {
  std::vector<const char*> begins;
  begins.swap(begins_);
  std::optional<Deferred> opening;
  opening.swap(opening_);
  std::vector<Deferred> deferred;
  deferred.swap(deferred_);
  // The results owed, in order: a statement's (wanted: the one answered),
  // or the preparing of one.
  struct Owed {
    const char* sql;
    bool prepare;
    bool wanted;
  };
  std::vector<Owed> owed;
  if (PQenterPipelineMode(conn_) != 1) fail(nullptr);
  bool sent = true;
  auto sendPrepared = [&](const char* text, size_t n, const char* const* values, const int* lengths,
                          const int* formats, int resultFormat, bool wanted) {
    if (!sent) return;
    auto found = statements_.find(text);
    if (found == statements_.end() || found->second.text != text) {
      Statement statement{text, "postrix_" + std::to_string(++named_)};
      if (PQsendPrepare(conn_, statement.name.c_str(), text, static_cast<int>(n), nullptr) != 1) {
        sent = false;
        return;
      }
      owed.push_back({text, true, false});
      found = statements_.insert_or_assign(text, std::move(statement)).first;
    }
    if (PQsendQueryPrepared(conn_, found->second.name.c_str(), static_cast<int>(n), values, lengths,
                            formats, resultFormat) != 1) {
      sent = false;
      return;
    }
    owed.push_back({text, false, wanted});
  };
  auto sendDeferred = [&](const Deferred& statement) {
    const size_t n = statement.values.size();
    std::vector<const char*> values(n);
    std::vector<int> lengths(n);
    for (size_t i = 0; i < n; ++i) {
      values[i] = statement.values[i] ? statement.values[i]->data() : nullptr;
      lengths[i] = statement.values[i] ? static_cast<int>(statement.values[i]->size()) : 0;
    }
    sendPrepared(statement.sql, n, values.data(), lengths.data(), statement.formats.data(), 0,
                 false);
  };
  auto sendPlain = [&](const char* text) {
    if (sent && PQsendQueryParams(conn_, text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1) {
      owed.push_back({text, false, false});
    } else {
      sent = false;
    }
  };
  for (const char* text : begins) sendPlain(text);
  if (opening) sendDeferred(*opening);
  for (const Deferred& statement : deferred) sendDeferred(statement);
  if (sql != nullptr) {
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    std::vector<int> formats(count);
    for (size_t i = 0; i < count; ++i) {
      values[i] = params[i].value_ ? params[i].value_->data() : nullptr;
      lengths[i] = params[i].value_ ? static_cast<int>(params[i].value_->size()) : 0;
      formats[i] = params[i].binary_ ? 1 : 0;
    }
    sendPrepared(sql, count, values.data(), lengths.data(), formats.data(),
                 format == Format::kBinary ? 1 : 0, true);
  }
  if (then != nullptr) sendPlain(then);
  if (sent && PQpipelineSync(conn_) != 1) sent = false;
  if (then != nullptr && afterCommitSent) {
    const auto hook = std::move(afterCommitSent);
    afterCommitSent = nullptr;
    hook(conn_);
  }
  std::optional<Result> answer, failed;
  bool lost = !sent;
  const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
  for (const Owed& expected : owed) {
    PGresult* got = lost ? nullptr : nextResult(deadline);
    if (got == nullptr) {
      lost = true;
      if (expected.prepare) statements_.erase(expected.sql);
      continue;
    }
    Result result(got);
    // Each statement's results end with a null one.
    while (PGresult* more = nextResult(deadline)) PQclear(more);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (expected.wanted) answer = std::move(result);
      continue;
    }
    // Failed, or skipped after a failure: a statement whose preparing did
    // not land is prepared again next time.
    if (expected.prepare) statements_.erase(expected.sql);
    if (status != PGRES_PIPELINE_ABORTED && !failed) failed = std::move(result);
    if (PQstatus(conn_) != CONNECTION_OK) lost = true;
  }
  // The sync's own result.
  if (!lost) {
    if (PGresult* sync = nextResult(deadline)) PQclear(sync);
  }
  if (PQexitPipelineMode(conn_) != 1) {
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    PQexitPipelineMode(conn_);
  }
  afterStatement();
  if (failed) fail(failed->get());
  if (lost) fail(nullptr);
  return answer;
}

void Connection::sendEarly(const char* sql, std::vector<Param> params, Format format) {
  dropEarly();
  if (inTransaction_ || !idle_ || lost_ || PQstatus(conn_) != CONNECTION_OK) return;
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    values[i] = params[i].value_ ? params[i].value_->data() : nullptr;
    lengths[i] = params[i].value_ ? static_cast<int>(params[i].value_->size()) : 0;
    formats[i] = params[i].binary_ ? 1 : 0;
  }
  try {
    const std::string& name = prepared(sql, params.size());
    if (PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(),
                            lengths.data(), formats.data(),
                            format == Format::kBinary ? 1 : 0) == 0) {
      return;
    }
  } catch (const EngineError&) {
    // Not prepared (a lost session, noted): the next statement finds out.
    return;
  }
  earlyComing_ = true;
  early_.emplace();
  early_->sql = sql;
  early_->params = std::move(params);
  early_->newerThanSeen = true;
}

void Connection::settle() {
  if (!earlyComing_) return;
  earlyComing_ = false;
  std::optional<Result> answer;
  bool failed = false;
  const auto deadline = std::chrono::steady_clock::now() + answerTimeout_;
  try {
    while (PGresult* raw = nextResult(deadline)) {
      Result result(raw);
      if (answer || failed) continue;
      if (PQresultStatus(raw) == PGRES_TUPLES_OK) {
        answer.emplace(std::move(result));
      } else {
        failed = true;
      }
    }
  } catch (const ConnectionLost&) {
    // No answer in time: the session is given up (nextResult noted it), and
    // the next statement finds out.
    early_.reset();
    return;
  }
  if (PQstatus(conn_) != CONNECTION_OK) lost_ = true;
  afterStatement();
  if (!answer || failed) {
    early_.reset();
    return;
  }
  early_->result = std::move(*answer);
}

std::optional<Connection::Early> Connection::takeEarly(const char* sql) {
  settle();
  std::optional<Early> early = std::move(early_);
  early_.reset();
  if (!early || early->sql != sql) return std::nullopt;
  return early;
}

const std::string& Connection::prepared(const char* sql, size_t count) {
  auto found = statements_.find(sql);
  if (found != statements_.end() && found->second.text == sql) return found->second.name;
  Statement statement{sql, "postrix_" + std::to_string(++named_)};
  if (PQsendPrepare(conn_, statement.name.c_str(), sql, static_cast<int>(count), nullptr) == 0) {
    fail(nullptr);
  }
  Result result(answer());
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    afterStatement();
    fail(result.get());
  }
  // A text at an address that held another one before is prepared anew
  // under a name of its own.
  return statements_.insert_or_assign(sql, std::move(statement)).first->second.name;
}

std::string Connection::quoted(std::string_view name) const {
  char* escaped = PQescapeIdentifier(conn_, name.data(), name.size());
  if (escaped == nullptr) throw std::bad_alloc();
  std::string out(escaped);
  PQfreemem(escaped);
  return out;
}

void Connection::fail(const PGresult* result) const {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // The server's one-line reason, without the "ERROR:" and the excerpt of
  // the statement that the whole message adds (a tool shows the reason).
  const char* primary =
      result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string why = primary != nullptr  ? primary
                    : result != nullptr ? PQresultErrorMessage(result)
                                        : "";
  if (why.empty()) why = PQerrorMessage(conn_);
  why = withoutPassword(trimmed(why), location_.conninfo);
  if (state == nullptr || PQstatus(conn_) != CONNECTION_OK || endsTheSession(state)) {
    lost_ = true;
    throw ConnectionLost("lost the post office database " + location_.shown + ": " + why);
  }
  const std::string_view sqlstate(state);
  if (sqlstate == "40001" || sqlstate == "40P01") throw store::Conflict(why);
  const Errc errc = errcForSqlstate(sqlstate);
  throw EngineError(errc, errc == Errc::kDatabaseLocked
                              ? "post office database: database is locked (" + why + ")"
                              : "post office database: " + why);
}

}  // namespace postrix::postgres

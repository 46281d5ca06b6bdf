// RAII over libpq (Connection.h).
#include "postoffice/postgres/Connection.h"

#include <arpa/inet.h>

#include <algorithm>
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
  const std::string tcpUserTimeout = std::to_string(kTcpUserTimeout.count());
  // Defaults first: what the URI itself says (expanded from dbname) wins.
  const char* keywords[] = {"connect_timeout",  "keepalives", "keepalives_idle", "tcp_user_timeout",
                            "application_name", "dbname",     "client_encoding", nullptr};
  const char* values[] = {
      "10",   "1",    "30", tcpUserTimeout.c_str(), "postrix", location_.conninfo.c_str(),
      "UTF8", nullptr};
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
    PQfinish(conn_);
    conn_ = nullptr;
    throw EngineError(Errc::kDatabaseInaccessible,
                      "cannot reach the post office database " + location_.shown + ": " + why);
  }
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
                    Param(std::to_string(kStatementTimeout.count())),
                    Param(std::to_string(kTcpUserTimeout.count()))});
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
  const bool ends = std::strncmp(sql, "COMMIT", 6) == 0 || std::strncmp(sql, "ROLLBACK", 8) == 0;
  // What was read before a transaction is not what it would read.
  if (std::strncmp(sql, "BEGIN", 5) == 0) {
    dropEarly();
  } else {
    settle();
  }
  if (!ends) beforeStatement();
  Result result(PQexec(conn_, sql));
  if (ends) {
    idle_ = true;
  } else {
    afterStatement();
  }
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
}

void Connection::commit() {
  settle();
  if (!afterCommitSent) {
    execute("COMMIT");
    return;
  }
  // The transaction ends whatever COMMIT answers (as in execute).
  idle_ = true;
  if (PQsendQuery(conn_, "COMMIT") == 0) fail(nullptr);
  const auto hook = std::move(afterCommitSent);
  afterCommitSent = nullptr;
  hook(conn_);
  std::optional<Result> failed;
  while (PGresult* raw = PQgetResult(conn_)) {
    Result result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failed) {
      failed.emplace(std::move(result));
    }
  }
  if (failed) fail(failed->get());
  if (PQstatus(conn_) != CONNECTION_OK) fail(nullptr);
}

Result Connection::query(const char* sql, std::initializer_list<Param> params, Format format) {
  return run(sql, params.begin(), params.size(), format);
}

Result Connection::query(const char* sql, const std::vector<Param>& params, Format format) {
  return run(sql, params.data(), params.size(), format);
}

Result Connection::run(const char* sql, const Param* params, size_t count, Format format) {
  settle();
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
  Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(count), values.data(),
                               lengths.data(), formats.data(), format == Format::kBinary ? 1 : 0));
  afterStatement();
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
  return result;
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
  while (PGresult* raw = PQgetResult(conn_)) {
    Result result(raw);
    if (answer || failed) continue;
    if (PQresultStatus(raw) == PGRES_TUPLES_OK) {
      answer.emplace(std::move(result));
    } else {
      failed = true;
    }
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
  Result result(PQprepare(conn_, statement.name.c_str(), sql, static_cast<int>(count), nullptr));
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

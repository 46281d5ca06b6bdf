// RAII over libpq (Connection.h).
#include "postoffice/postgres/Connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "postoffice/store/Retry.h"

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

constexpr const char* kSettings =
    "SELECT set_config('client_min_messages', 'warning', false), "
    "set_config('search_path', $1, false), set_config('lock_timeout', $2, false), "
    "set_config('statement_timeout', $3, false), "
    "set_config('idle_in_transaction_session_timeout', $3, false), "
    // Statements are prepared once, and planned for the values of each
    // run: a plan for any owner would page a sparse mailbox through the
    // index of all ids.
    "set_config('plan_cache_mode', 'force_custom_plan', false)";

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
                    Param(std::to_string(kStatementTimeout.count()))});
}

bool Connection::reconnectIfLost() {
  if (PQstatus(conn_) == CONNECTION_OK) return false;
  if (piping_) PQexitPipelineMode(conn_);
  piping_ = false;
  owed_.clear();
  pendingBegin_ = nullptr;
  PQreset(conn_);
  // The old session's prepared statements went with it.
  statements_.clear();
  if (PQstatus(conn_) != CONNECTION_OK) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "cannot reach the post office database " + location_.shown + ": " +
                          withoutPassword(trimmed(PQerrorMessage(conn_)), location_.conninfo));
  }
  applySettings();
  return true;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void Connection::execute(const char* sql) {
  // A series of statements cannot be pipelined: what waits goes first.
  if (pendingBegin_ != nullptr || piping_) {
    if (!piping_) send(nullptr, nullptr, 0, Format::kText, true);
    collect();
  }
  Result result(PQexec(conn_, sql));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
}

Result Connection::query(const char* sql, std::initializer_list<Param> params, Format format) {
  return run(sql, params.begin(), params.size(), format);
}

Result Connection::query(const char* sql, const std::vector<Param>& params, Format format) {
  return run(sql, params.data(), params.size(), format);
}

Result Connection::run(const char* sql, const Param* params, size_t count, Format format) {
  if (pendingBegin_ != nullptr || piping_) {
    send(sql, params, count, format, false);
    return std::move(*collect());
  }
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count);
  for (size_t i = 0; i < count; ++i) {
    const Param& param = params[i];
    values[i] = param.value_ ? param.value_->data() : nullptr;
    lengths[i] = param.value_ ? static_cast<int>(param.value_->size()) : 0;
    formats[i] = param.binary_ ? 1 : 0;
  }
  const std::string& name = prepared(sql, count);
  Result result(PQexecPrepared(conn_, name.c_str(), static_cast<int>(count), values.data(),
                               lengths.data(), formats.data(), format == Format::kBinary ? 1 : 0));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(result.get());
  return result;
}

void Connection::defer(const char* sql, std::initializer_list<Param> params) {
  // Alone, outside a transaction, it is its own: run and waited for.
  if (!pipelined() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    run(sql, params.begin(), params.size(), Format::kText);
    return;
  }
  send(sql, params.begin(), params.size(), Format::kText, false);
}

void Connection::endTransaction(const char* sql) {
  if (pendingBegin_ != nullptr && !piping_) {
    // Nothing was sent since the transaction began: there is none.
    pendingBegin_ = nullptr;
    return;
  }
  if (!piping_) {
    execute(sql);
    return;
  }
  send(sql, nullptr, 0, Format::kText, true);
  collect();
}

void Connection::endReadingLater(const char* sql) {
  if (pendingBegin_ != nullptr && !piping_) {
    pendingBegin_ = nullptr;
    return;
  }
  if (!piping_) {
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  }
  send(sql, nullptr, 0, Format::kText, true, true);
}

PGTransactionStatusType Connection::transactionStatus() {
  if (piping_) collect();
  if (pendingBegin_ != nullptr) return PQTRANS_INTRANS;
  return PQtransactionStatus(conn_);
}

void Connection::send(const char* sql, const Param* params, size_t count, Format format, bool plain,
                      bool quiet) {
  if (!piping_) {
    if (PQenterPipelineMode(conn_) != 1) fail(nullptr);
    piping_ = true;
  }
  auto sendPlain = [&](const char* text) {
    if (PQsendQueryParams(conn_, text, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
      fail(nullptr);
    }
    owed_.push_back({text, false});
  };
  if (pendingBegin_ != nullptr) {
    const char* begin = pendingBegin_;
    pendingBegin_ = nullptr;
    sendPlain(begin);
  }
  if (sql == nullptr) return;
  if (plain) {
    sendPlain(sql);
    owed_.back().quiet = quiet;
    return;
  }
  auto found = statements_.find(sql);
  if (found == statements_.end() || found->second.text != sql) {
    Statement statement{sql, "postrix_" + std::to_string(++named_)};
    if (PQsendPrepare(conn_, statement.name.c_str(), sql, static_cast<int>(count), nullptr) != 1) {
      fail(nullptr);
    }
    owed_.push_back({sql, true});
    found = statements_.insert_or_assign(sql, std::move(statement)).first;
  }
  std::vector<const char*> values(count);
  std::vector<int> lengths(count);
  std::vector<int> formats(count);
  for (size_t i = 0; i < count; ++i) {
    const Param& param = params[i];
    values[i] = param.value_ ? param.value_->data() : nullptr;
    lengths[i] = param.value_ ? static_cast<int>(param.value_->size()) : 0;
    formats[i] = param.binary_ ? 1 : 0;
  }
  if (PQsendQueryPrepared(conn_, found->second.name.c_str(), static_cast<int>(count), values.data(),
                          lengths.data(), formats.data(), format == Format::kBinary ? 1 : 0) != 1) {
    fail(nullptr);
  }
  owed_.push_back({sql, false});
}

std::optional<Result> Connection::collect() {
  std::vector<Owed> owed;
  owed.swap(owed_);
  piping_ = false;
  std::optional<Result> last, failed;
  bool lost = PQpipelineSync(conn_) != 1;
  for (const Owed& expected : owed) {
    PGresult* got = lost ? nullptr : PQgetResult(conn_);
    if (got == nullptr) {
      lost = true;
      if (expected.prepare) statements_.erase(expected.sql);
      continue;
    }
    Result result(got);
    // Each statement's results end with a null one.
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      if (!expected.prepare) last = std::move(result);
      continue;
    }
    // Skipped after a failure, or failed: a statement whose preparing did
    // not land is prepared again next time.
    if (expected.prepare) statements_.erase(expected.sql);
    if (status != PGRES_PIPELINE_ABORTED && !expected.quiet && !failed) failed = std::move(result);
  }
  if (!lost) {
    // The sync's own result.
    if (PGresult* sync = PQgetResult(conn_)) PQclear(sync);
  }
  if (PQexitPipelineMode(conn_) != 1) {
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    PQexitPipelineMode(conn_);
  }
  if (failed) fail(failed->get());
  if (lost) fail(nullptr);
  return last;
}

const std::string& Connection::prepared(const char* sql, size_t count) {
  auto found = statements_.find(sql);
  if (found != statements_.end() && found->second.text == sql) return found->second.name;
  Statement statement{sql, "postrix_" + std::to_string(++named_)};
  Result result(PQprepare(conn_, statement.name.c_str(), sql, static_cast<int>(count), nullptr));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) fail(result.get());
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
  std::string why = result != nullptr ? PQresultErrorMessage(result) : "";
  if (why.empty()) why = PQerrorMessage(conn_);
  why = withoutPassword(trimmed(why), location_.conninfo);
  if (state == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "lost the post office database " + location_.shown + ": " + why);
  }
  const std::string_view sqlstate(state);
  if (sqlstate == "40001" || sqlstate == "40P01") throw store::Conflict(why);
  throw EngineError(errcForSqlstate(sqlstate), "post office database: " + why);
}

}  // namespace postrix::postgres

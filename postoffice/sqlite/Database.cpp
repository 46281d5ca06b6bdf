// Connection, Statement and Transaction over the SQLite C interface.
#include "postoffice/sqlite/Database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "postoffice/store/Retry.h"

namespace postrix::sqlite {

using engine::EngineError;
using engine::Errc;

Errc errcForSqlite(int resultCode) {
  if (resultCode == SQLITE_CONSTRAINT_UNIQUE) return Errc::kNameAlreadyPresent;
  switch (resultCode & 0xFF) {
    case SQLITE_FULL:
      return Errc::kDiskFull;
    case SQLITE_NOMEM:
      return Errc::kInsufficientMemory;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Errc::kDatabaseLocked;
    default:
      return Errc::kDatabaseInaccessible;
  }
}

engine::Reason reasonForSqlite(int resultCode, int systemErrno) {
  using engine::Reason;
  switch (resultCode & 0xFF) {
    case SQLITE_READONLY:
      return Reason::kReadOnly;
    case SQLITE_CANTOPEN:
      if (systemErrno == EROFS) return Reason::kReadOnly;
      if (systemErrno == EACCES || systemErrno == EPERM) return Reason::kPermissionDenied;
      return Reason::kNone;
    default:
      return Reason::kNone;
  }
}

int busyTimeoutMs() {
  const char* text = std::getenv("POSTRIX_BUSY_TIMEOUT_MS");
  if (!text || !*text) return Connection::kBusyTimeoutMs;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > Connection::kMaxBusyTimeoutMs) {
    return Connection::kBusyTimeoutMs;
  }
  return static_cast<int>(value);
}

void throwSqliteError(sqlite3* db, int resultCode) {
  if ((resultCode & 0xFF) == SQLITE_NOMEM) throw std::bad_alloc();
  std::string message = "database: ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(resultCode);
  // A read snapshot that another writer made stale before this one wrote:
  // the transaction succeeds when run again.
  if (resultCode == SQLITE_BUSY_SNAPSHOT) throw store::Conflict(std::move(message));
  Errc code = errcForSqlite(resultCode);
  const int systemErrno = db ? sqlite3_system_errno(db) : 0;
  // SQLite answers a WAL index (-shm file) that cannot grow with an I/O
  // error whatever the cause; where the cause is a full disk, say so.
  if (db && resultCode == SQLITE_IOERR_SHMSIZE &&
      (systemErrno == ENOSPC || systemErrno == EDQUOT)) {
    code = Errc::kDiskFull;
    message += ": ";
    message += std::strerror(systemErrno);
  }
  throw EngineError(code, std::move(message), reasonForSqlite(resultCode, systemErrno));
}

namespace {

// Opens name with flags, with extended result codes and a busy timeout of
// timeoutMs; throws the open's failure.
sqlite3* openDatabase(const std::string& name, int flags, int timeoutMs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, walVfsName());
  if (rc != SQLITE_OK) {
    // A failed open still allocates a handle (unless out of memory).
    std::string message = "database: ";
    message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const engine::Reason reason = reasonForSqlite(rc, db ? sqlite3_system_errno(db) : 0);
    sqlite3_close(db);
    if (rc == SQLITE_NOMEM) throw std::bad_alloc();
    throw EngineError(errcForSqlite(rc), std::move(message), reason);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, timeoutMs);
  return db;
}

// Reads the database header, which in WAL mode opens the log and its index.
int readHeader(sqlite3* db) {
  return sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
}

// Whether file's write-ahead log may hold committed changes: it is there
// and not empty, or it cannot be told.
bool logHasContent(const std::string& file) {
  struct stat info;
  if (::stat((file + "-wal").c_str(), &info) != 0) return errno != ENOENT;
  return info.st_size > 0;
}

// The URI that opens file as immutable: every byte but the unreserved ones
// and "/" percent-encoded, so no character of the path reads as part of the
// URI's syntax.
std::string immutableUri(const std::string& file) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : file) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

// --- Connection -----------------------------------------------------------

Connection::Connection(const std::string& file, OpenMode mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::kExisting:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::kCreateNew:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  busyTimeout_ = busyTimeoutMs();
  db_ = openDatabase(file, flags, busyTimeout_);
  if (mode == OpenMode::kReadOnly) {
    int rc = readHeader(db_);
    if ((rc & 0xFF) == SQLITE_CANTOPEN || (rc & 0xFF) == SQLITE_READONLY) {
      // The log or its index can be neither opened nor made here: a folder
      // on read-only media (SQLITE_CANTOPEN) or one the account may not
      // write (SQLITE_READONLY_DIRECTORY).
      sqlite3_close(db_);
      db_ = nullptr;
      if (logHasContent(file)) {
        throw EngineError(Errc::kDatabaseInaccessible,
                          "database: the write-ahead log " + file +
                              "-wal cannot be read without its index (-shm), which cannot be "
                              "made here; copy the post office to writable storage to read it",
                          engine::Reason::kReadOnly);
      }
      db_ = openDatabase(immutableUri(file), flags | SQLITE_OPEN_URI, busyTimeout_);
      rc = readHeader(db_);
    }
    if (rc != SQLITE_OK) {
      try {
        throwSqliteError(db_, rc);
      } catch (...) {
        sqlite3_close(db_);
        throw;
      }
    }
  }
  try {
    // A page cache of up to 32 MiB (grown only as pages are read) holds the
    // listing index, mailbox and content rows of a 100,000-message inbox, so
    // a repeated scan reads them from memory rather than page by page from
    // the file. The number must be literal and match kPageCacheKiB.
    static_assert(kPageCacheKiB == 32768);
    execute(
        "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL; PRAGMA cache_size = -32768; PRAGMA "
        "wal_autocheckpoint = 4000;");
    int rc =
        sqlite3_prepare_v3(db_, "ROLLBACK", -1, SQLITE_PREPARE_PERSISTENT, &rollback_, nullptr);
    if (rc != SQLITE_OK) throwSqliteError(db_, rc);
    sqlite3_update_hook(db_, onUpdate, this);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Connection::~Connection() {
  for (auto& [sql, statements] : idle_) {
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
  }
  sqlite3_finalize(rollback_);
  sqlite3_close(db_);
}

void Connection::execute(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throwSqliteError(db_, rc);
}

int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback() noexcept {
  // What was read of the directory inside the transaction may be taken back.
  ++directoryChanges_;
  if (!inTransaction()) return;
  sqlite3_step(rollback_);
  sqlite3_reset(rollback_);
  if (inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

sqlite3_file* Connection::mainFile() const {
  if (!mainFile_) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
      return nullptr;
    }
    mainFile_ = file;
  }
  return mainFile_->pMethods ? mainFile_ : nullptr;
}

std::optional<WriteHold> Connection::lastWriteHold() const {
  sqlite3_file* file = mainFile();
  return file ? sqlite::lastWriteHold(file) : std::nullopt;
}

void Connection::onUpdate(void* connection, int, const char*, const char* table, sqlite3_int64) {
  static constexpr std::string_view kDirectoryTables[] = {"entries", "settings", "lists", "members",
                                                          "addresses"};
  for (std::string_view name : kDirectoryTables) {
    if (name == table) {
      ++static_cast<Connection*>(connection)->directoryChanges_;
      return;
    }
  }
}

std::optional<Connection::CommitStamp> Connection::commitStamp() const {
  sqlite3_file* file = mainFile();
  if (!file) return std::nullopt;
  // Region 0 of the WAL index, already mapped once the connection has read
  // in WAL mode (the post office VFS has it at hand); never created or
  // grown here.
  const volatile unsigned char* header = walIndexHeader(file);
  if (!header) {
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) {
      return std::nullopt;
    }
    header = static_cast<const volatile unsigned char*>(region);
  }
  CommitStamp stamp;
  for (size_t i = 0; i < stamp.size(); ++i) stamp[i] = header[i];
  return stamp;
}

sqlite3_stmt* Connection::acquire(const char* sql) {
  auto found = idle_.find(sql);
  if (found != idle_.end() && !found->second.empty()) {
    sqlite3_stmt* stmt = found->second.back();
    if (std::strcmp(sqlite3_sql(stmt), sql) == 0) {
      found->second.pop_back();
      return stmt;
    }
    // The address holds another text now: what was prepared for the old one
    // goes.
    for (sqlite3_stmt* stale : found->second) sqlite3_finalize(stale);
    found->second.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) throwSqliteError(db_, rc);
  return stmt;
}

void Connection::release(const char* sql, sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  try {
    idle_[sql].push_back(stmt);
  } catch (...) {
    sqlite3_finalize(stmt);
  }
}

// --- Statement ------------------------------------------------------------

Statement::Statement(Connection& db, const char* sql)
    : db_(db), sql_(sql), stmt_(db.acquire(sql)) {}

Statement::~Statement() { db_.release(sql_, stmt_); }

Statement& Statement::bindInt(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throwSqliteError(db_.handle(), rc);
  return *this;
}

Statement& Statement::bindText(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) throwSqliteError(db_.handle(), rc);
  return *this;
}

Statement& Statement::bindBlob(int index, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL.
  int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throwSqliteError(db_.handle(), rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throwSqliteError(db_.handle(), rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  throwSqliteError(db_.handle(), rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::columnText(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Statement::columnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

const void* Statement::columnBlob(int column) const { return sqlite3_column_blob(stmt_, column); }

size_t Statement::columnBytes(int column) const {
  return static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
}

// --- Transaction ----------------------------------------------------------

// Prepared once per connection and kept, like every other statement: a send
// begins and commits one transaction, and parsing these texts each time
// showed in its profile.
Transaction::Transaction(Connection& db, Kind kind) : db_(db) {
  if (db_.inTransaction()) db_.rollback();
  Statement begin(db_, kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  begin.run();
}

Transaction::~Transaction() {
  if (!done_) db_.rollback();
}

void Transaction::commit() {
  Statement commit(db_, "COMMIT");
  commit.run();
  done_ = true;
}

}  // namespace postrix::sqlite

// The command fuzzer's connection to its post office's database file.
#include "tests/fuzz/StoreFile.h"

#include <algorithm>
#include <stdexcept>

namespace postrix::fuzz {

namespace {

// A name from the database's own schema as an SQL identifier. Only the
// names of the tables the post office was made with are quoted here, never
// anything an input chose.
std::string identifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

constexpr const char* kDataVersion = "PRAGMA main.data_version";
constexpr const char* kTables =
    "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_stat%' "
    "ORDER BY name";
constexpr const char* kColumns = "SELECT name FROM pragma_table_info(?1, 'main')";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kSequence = "sqlite_sequence";
constexpr uint64_t kFingerprintSeed = 14695981039346656037ull;

// fuzz_fingerprint(value, ...): an aggregate over the rows of a table, a
// 64-bit FNV-1a hash of each value's type and bytes in scan order (rowid or
// primary key order, so the same rows always give the same hash).
struct Fingerprint {
  bool started;  // the context starts zeroed
  uint64_t hash;
};

void fingerprintStep(sqlite3_context* context, int argc, sqlite3_value** argv) {
  auto* state = static_cast<Fingerprint*>(sqlite3_aggregate_context(context, sizeof(Fingerprint)));
  if (!state) return sqlite3_result_error_nomem(context);
  if (!state->started) *state = {true, kFingerprintSeed};
  auto mix = [state](const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      state->hash = (state->hash ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
    }
  };
  for (int i = 0; i < argc; ++i) {
    const unsigned char type = static_cast<unsigned char>(sqlite3_value_type(argv[i]));
    mix(&type, 1);
    if (type == SQLITE_INTEGER) {
      const int64_t value = sqlite3_value_int64(argv[i]);
      mix(&value, sizeof value);
    } else if (type == SQLITE_FLOAT) {
      const double value = sqlite3_value_double(argv[i]);
      mix(&value, sizeof value);
    } else if (type != SQLITE_NULL) {
      const void* bytes = type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_value_text(argv[i]))
                              : sqlite3_value_blob(argv[i]);
      const int64_t size = sqlite3_value_bytes(argv[i]);
      mix(&size, sizeof size);
      mix(bytes, static_cast<size_t>(size));
    }
  }
}

void fingerprintFinal(sqlite3_context* context) {
  auto* state = static_cast<Fingerprint*>(sqlite3_aggregate_context(context, 0));
  sqlite3_result_int64(
      context, static_cast<int64_t>(state && state->started ? state->hash : kFingerprintSeed));
}

}  // namespace

StoreFile::StoreFile(const std::string& file) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    fail("cannot open " + file);
  }
  // The engine never holds a lock between commands: one found is a fault,
  // reported at once rather than waited for.
  sqlite3_busy_timeout(db_, 0);
  // The rows are put back as they were: the triggers that keep the counts
  // of holders, and the foreign keys, must not act on them again.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  // Nothing here has to survive a power cut.
  run("PRAGMA foreign_keys = OFF; PRAGMA synchronous = OFF");
}

StoreFile::~StoreFile() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

void StoreFile::fail(const std::string& what) const {
  throw std::runtime_error("database: " + what +
                           (db_ ? std::string(": ") + sqlite3_errmsg(db_) : ""));
}

void StoreFile::run(const std::string& sql) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
}

sqlite3_stmt* StoreFile::prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    fail(std::string("cannot prepare ") + sql);
  }
  statements_[sql] = stmt;
  return stmt;
}

StoreFile::Query::Query(StoreFile& store, const char* sql)
    : store_(store), stmt_(store.prepare(sql)) {}

StoreFile::Query::~Query() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

StoreFile::Query& StoreFile::Query::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

StoreFile::Query& StoreFile::Query::bind(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

bool StoreFile::Query::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) store_.fail(std::string("cannot run ") + sqlite3_sql(stmt_));
  return false;
}

int64_t StoreFile::Query::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string StoreFile::Query::text(int column) const {
  const auto* bytes = sqlite3_column_text(stmt_, column);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

int64_t StoreFile::integer(const char* sql) {
  Query query(*this, sql);
  return query.step() ? query.integer(0) : 0;
}

int64_t StoreFile::dataVersion() { return integer(kDataVersion); }

void StoreFile::snapshot() {
  std::vector<std::string> names;
  {
    Query query(*this, kTables);
    while (query.step()) names.push_back(query.text(0));
  }
  // Filling a table with AUTOINCREMENT rows writes sqlite_sequence: its own
  // rows go back last.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& name) { return name != kSequence; });
  if (sqlite3_create_function_v2(db_, "fuzz_fingerprint", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, nullptr, fingerprintStep, fingerprintFinal,
                                 nullptr) != SQLITE_OK) {
    fail("cannot add fuzz_fingerprint");
  }
  run("ATTACH DATABASE ':memory:' AS pristine");
  for (size_t i = 0; i < names.size(); ++i) {
    Table table;
    table.name = names[i];
    const std::string source = "main." + identifier(names[i]);
    // The copies are numbered: sqlite_sequence is a name no table may take.
    const std::string copy = "pristine.t" + std::to_string(i);
    // Rows keep their rowids, where the table has them, so that ids to
    // come are the ones the first input saw too.
    sqlite3_stmt* probe = nullptr;
    const std::string rowidSql = "SELECT rowid FROM " + source;
    const bool hasRowid =
        sqlite3_prepare_v2(db_, rowidSql.c_str(), -1, &probe, nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    std::string columns = hasRowid ? "rowid" : "";
    {
      Query query(*this, kColumns);
      query.bind(1, names[i]);
      while (query.step()) columns += (columns.empty() ? "" : ", ") + identifier(query.text(0));
    }
    run("CREATE TABLE " + copy + " AS SELECT " + (hasRowid ? "rowid AS rowid, " : "") + "* FROM " +
        source);
    table.deleteSql = "DELETE FROM " + source;
    table.insertSql = "INSERT INTO " + source + "(" + columns + ") SELECT * FROM " + copy;
    fingerprintSql_ += std::string(i == 0 ? "" : " UNION ALL ") + "SELECT " + std::to_string(i) +
                       ", fuzz_fingerprint(" + columns + ") FROM " + source;
    tables_.push_back(std::move(table));
  }
  for (const Table& table : tables_) {
    prepare(table.deleteSql.c_str());
    prepare(table.insertSql.c_str());
  }
  fingerprints(&pristine_);
  version_ = dataVersion();
}

void StoreFile::fingerprints(std::vector<int64_t>* out) {
  out->assign(tables_.size(), 0);
  Query query(*this, fingerprintSql_.c_str());
  while (query.step()) (*out)[static_cast<size_t>(query.integer(0))] = query.integer(1);
}

bool StoreFile::changed() { return dataVersion() != version_; }

std::set<std::string> StoreFile::changedTables() {
  fingerprints(&current_);
  std::set<std::string> changed;
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (current_[i] != pristine_[i]) changed.insert(tables_[i].name);
  }
  return changed;
}

void StoreFile::restore(const std::set<std::string>& tables) {
  if (!tables.empty()) {
    step(kBegin);
    for (const Table& table : tables_) {
      if (tables.count(table.name) && table.name != kSequence) step(table.deleteSql.c_str());
    }
    for (const Table& table : tables_) {
      if (!tables.count(table.name)) continue;
      if (table.name == kSequence) step(table.deleteSql.c_str());
      step(table.insertSql.c_str());
    }
    step(kCommit);
  }
  version_ = dataVersion();
}

void StoreFile::step(const char* sql) {
  Query query(*this, sql);
  query.step();
}

}  // namespace postrix::fuzz

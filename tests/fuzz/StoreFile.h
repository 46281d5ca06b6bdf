// StoreFile: the command fuzzer's own connection to the database file of its
// post office, beside the engine's: the rows its checks read, and the copy of
// every row it puts back after an input, so that each input starts from the
// same post office and a finding reproduces from that one input.
//
//   StoreFile store(databaseFile);
//   store.snapshot();                  // once the fixture is made
//   ... an input runs its commands ...
//   if (store.changed()) store.restore(store.changedTables());
//
// The rows are put back in place, in one transaction, only in the tables
// whose rows differ from the snapshot's (by a 64-bit hash of every row):
// the file, its schema and its pages stay the ones the engine has open, so
// the engine's prepared statements go on serving, and the commit tells the
// engine's caches that the rows they hold are stale. (A copy of the whole
// database through SQLite's backup API changes the schema's version number,
// and the engine then prepares every statement anew.) Failures throw
// std::runtime_error.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::fuzz {

class StoreFile {
 public:
  explicit StoreFile(const std::string& file);
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // One use of a query of constant SQL; statements are prepared once per
  // text and kept.
  class Query {
   public:
    Query(StoreFile& store, const char* sql);
    ~Query();
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, int64_t value);
    Query& bind(int index, std::string_view value);
    // Steps once: true when a row is ready.
    bool step();
    int64_t integer(int column) const;
    std::string text(int column) const;

   private:
    StoreFile& store_;
    sqlite3_stmt* stmt_;
  };

  // The first column of the first row of sql, or 0 when there is none.
  int64_t integer(const char* sql);

  // Copies every row of every table of the database (the AUTOINCREMENT
  // counters too) into memory, as the state restore puts back.
  void snapshot();
  // Whether any connection committed to the database since the snapshot or
  // the last restore: a cheap test that no row can differ.
  bool changed();
  // The names of the tables whose rows differ from the snapshot's.
  std::set<std::string> changedTables();
  // Puts back the rows snapshot copied of these tables, and removes every
  // other row of them.
  void restore(const std::set<std::string>& tables);

 private:
  struct Table {
    std::string name;
    std::string deleteSql;  // empties it
    std::string insertSql;  // fills it from its copy
  };

  [[noreturn]] void fail(const std::string& what) const;
  void run(const std::string& sql);
  void step(const char* sql);
  int64_t dataVersion();
  sqlite3_stmt* prepare(const char* sql);
  void fingerprints(std::vector<int64_t>* out);

  sqlite3* db_ = nullptr;
  std::map<const char*, sqlite3_stmt*> statements_;
  std::vector<Table> tables_;  // sqlite_sequence last
  // One row per table: its index in tables_ and the hash of its rows.
  std::string fingerprintSql_;
  std::vector<int64_t> pristine_, current_;
  int64_t version_ = 0;
};

}  // namespace postrix::fuzz

// TempPostOffice: a post office made in a fresh temporary folder for an
// engine test, removed again when the test is done.
//
//   TempPostOffice po;                       // administrator "admin", "adminpw"
//   po.addUser("alice", "secret");           // a local user
//   po.addEntry("remote", 273);              // another type, no password
//   engine.OpenSession(po.path().c_str(), "alice", "secret", 100, 16, &session);
//
//   TempPostOffice old(TempPostOffice::kVersion1);  // tests/support/postoffice-v1.sql
//
// Entries are added through the engine's API, as postrix-po adds them;
// execute() reaches the SQLite database itself.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "postoffice/engine/Directory.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::testing {

// A fresh empty folder under $TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/postrix-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempPostOffice {
 public:
  explicit TempPostOffice(const std::string& administrator = "admin",
                          const std::string& password = "adminpw") {
    engine::PostOffice::create(pathText(), administrator, password);
  }

  // A post office of schema version 1, made from the SQL of
  // tests/support/postoffice-v1.sql (which says what it holds) and not yet
  // opened by the engine, so not yet upgraded.
  enum Version1 { kVersion1 };
  explicit TempPostOffice(Version1) {
    std::ifstream file(std::string(POSTRIX_SOURCE_DIR) + "/tests/support/postoffice-v1.sql");
    std::stringstream sql;
    sql << file.rdbuf();
    if (!file || sql.str().empty()) throw std::runtime_error("cannot read postoffice-v1.sql");
    sqlite::Connection db(databaseFile().string(), sqlite::Connection::OpenMode::kCreateNew);
    db.execute(sql.str().c_str());
    db.execute("PRAGMA journal_mode = WAL");
  }

  // The post office folder.
  const std::filesystem::path& path() const { return folder_.path(); }
  std::string pathText() const { return path().string(); }
  std::filesystem::path databaseFile() const { return path() / sqlite::kDatabaseFileName; }

  // Adds a local user with password; answers its entry id.
  int64_t addUser(const std::string& name, const std::string& password) {
    return addEntry(name, engine::kEntryTypeLocalUser, password);
  }

  // Adds an entry of any type, with a password or without one.
  int64_t addEntry(const std::string& name, int32_t type,
                   std::optional<std::string> password = std::nullopt) {
    auto postOffice = engine::PostOffice::open(pathText());
    engine::NewEntry entry;
    entry.name = name;
    entry.type = type;
    if (password) entry.password = *password;
    return engine::Directory(*postOffice).create(entry);
  }

  // Runs fixed SQL on the database, for tests that need a state no
  // operation makes.
  void execute(const char* sql) {
    sqlite::Connection db(databaseFile().string());
    db.execute(sql);
  }

 private:
  TempFolder folder_;
};

}  // namespace postrix::testing

// The SQLite store: transactions, the change mark, and opening and making
// post office folders.
#include "postoffice/sqlite/SqliteStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <system_error>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {
namespace fs = std::filesystem;

using engine::EngineError;
using engine::Errc;

namespace {

// Identifies a database file (device and inode), so that a post office
// made anew at the same path is not served from the old one's connection.
std::string identityOf(const fs::path& file) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0) return {};
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

[[noreturn]] void notFound(const std::string& path, const char* why) {
  throw EngineError(Errc::kPostOfficeNotFound, "'" + path + "' " + why);
}

// Flushes the folder itself, so a new name in it survives a power cut.
void syncDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes what create made unless dismissed.
class CreationCleanup {
 public:
  CreationCleanup(fs::path directory, bool removeDirectory, fs::path file)
      : directory_(std::move(directory)),
        removeDirectory_(removeDirectory),
        file_(std::move(file)) {}
  ~CreationCleanup() {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(fs::path(file_.string() + suffix), ignored);
    }
    if (removeDirectory_ && !kept_) fs::remove(directory_, ignored);
  }
  void keepDirectory() { kept_ = true; }

 private:
  fs::path directory_;
  bool removeDirectory_;
  fs::path file_;
  bool kept_ = false;
};

std::string temporaryName() {
  std::random_device random;
  std::uniform_int_distribution<uint32_t> digits;
  char name[64];
  snprintf(name, sizeof name, ".%s.new-%08x", kDatabaseFileName, digits(random));
  return name;
}

}  // namespace

// --- SqliteStore ------------------------------------------------------------

SqliteStore::SqliteStore(engine::Location location, const fs::path& directory, const fs::path& file)
    : location_(std::move(location)),
      folder_(directory),
      db_(file.string()),
      directory_(db_),
      lists_(db_),
      mail_(db_, folder_),
      queue_(db_) {
  checkSchema(db_);
  completeSchema(db_);
  // A post office is made in WAL mode and stays in it; asking again is free.
  db_.execute("PRAGMA journal_mode = WAL");
}

engine::ChangeMark SqliteStore::changeMark() const {
  engine::ChangeMark mark;
  mark.local = db_.totalChanges();
  if (auto stamp = db_.commitStamp()) {
    mark.shared = *stamp;
    mark.known = true;
  }
  return mark;
}

// Prepared once per connection and kept, like every other statement: a send
// begins and commits one transaction, and parsing these texts each time
// showed in its profile. A transaction found open is what an earlier
// failure left, and is rolled back first.
void SqliteStore::begin(Access access) {
  db_.rollback();
  Statement begin(db_, access == Access::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  begin.run();
}

void SqliteStore::commit() {
  Statement commit(db_, "COMMIT");
  commit.run();
}

void SqliteStore::sweepReleased() { sweepReleasedFiles(db_, folder_); }

std::vector<std::string> SqliteStore::checkConsistency() { return sqlite::checkConsistency(db_); }

std::vector<std::string> SqliteStore::checkContents(std::vector<std::string>& notes) {
  return checkBlobFiles(db_, folder_, notes);
}

// --- Entry points -------------------------------------------------------------

bool servesPath(const std::string&) { return true; }

engine::Location locate(const std::string& path) {
  std::error_code error;
  if (path.empty()) notFound(path, "is no folder");
  if (!fs::is_directory(path, error)) notFound(path, "is no folder");
  fs::path directory = fs::canonical(path, error);
  if (error) notFound(path, "cannot be resolved");
  fs::path file = directory / kDatabaseFileName;
  if (!fs::is_regular_file(file, error)) notFound(path, "holds no post office database");
  return {path, directory.string(), identityOf(file)};
}

std::unique_ptr<store::Store> open(const engine::Location& location) {
  const fs::path directory = location.key;
  return std::make_unique<SqliteStore>(location, directory, directory / kDatabaseFileName);
}

void checkNew(const std::string& path) {
  const fs::path directory = path;
  const std::string shown = "'" + directory.string() + "'";
  std::error_code error;
  if (!fs::exists(directory, error)) return;
  if (!fs::is_directory(directory, error)) {
    throw EngineError(Errc::kNameAlreadyPresent, shown + " exists and is not a folder");
  }
  if (fs::exists(directory / kDatabaseFileName, error)) {
    throw EngineError(Errc::kNameAlreadyPresent, shown + " already holds a post office");
  }
  if (!fs::is_empty(directory, error) || error) {
    throw EngineError(Errc::kNameAlreadyPresent, shown + " is not empty");
  }
}

void create(const std::string& path, const store::Initializer& initialize) {
  checkNew(path);
  const fs::path directory = path;
  const std::string shown = "'" + directory.string() + "'";
  std::error_code error;
  bool madeDirectory = false;
  if (!fs::exists(directory, error)) {
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory)) {
      throw EngineError(Errc::kDatabaseInaccessible,
                        "cannot make the folder " + shown + ": " + error.message());
    }
    fs::permissions(directory, fs::perms::owner_all, error);
    madeDirectory = true;
  }

  const fs::path file = directory / kDatabaseFileName;
  const fs::path temporary = directory / temporaryName();
  CreationCleanup cleanup(directory, madeDirectory, temporary);
  {
    Connection db(temporary.string(), Connection::OpenMode::kCreateNew);
    createSchema(db);
  }
  {
    SqliteStore store({path, fs::absolute(directory).string(), {}}, directory, temporary);
    store.write([&] { initialize(store); });
  }
  // Linking fails if a post office appeared meanwhile; rename would replace it.
  fs::create_hard_link(temporary, file, error);
  if (error && error != std::errc::file_exists && !fs::exists(file)) {
    error.clear();
    fs::rename(temporary, file, error);
  }
  if (error) {
    throw EngineError(
        error == std::errc::file_exists ? Errc::kNameAlreadyPresent : Errc::kDatabaseInaccessible,
        "cannot put the database in place in " + shown + ": " + error.message());
  }
  cleanup.keepDirectory();
  syncDirectory(directory);
}

}  // namespace postrix::sqlite

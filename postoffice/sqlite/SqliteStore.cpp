// The SQLite store: transactions, the change mark, and opening and making
// post office folders.
#include "postoffice/sqlite/SqliteStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/Backup.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Copy.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SpaceReserve.h"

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

// A post office that is there, or may be, but that the account may not
// read: not the same as one that is not there.
[[noreturn]] void cannotRead(const std::string& path) {
  throw EngineError(Errc::kDatabaseInaccessible,
                    "'" + path + "' cannot be accessed: permission denied",
                    engine::Reason::kPermissionDenied);
}

// Whether the account may write path; a path that is not there may be
// written as far as this check goes.
bool writable(const fs::path& path, const char** why) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) return true;
  if (errno == EROFS) *why = "its file system is read-only";
  return false;
}

// Why the account cannot write the post office in directory, whose
// database is file; empty when it can.
std::string whyReadOnly(const fs::path& directory, const fs::path& file) {
  struct statvfs volume;
  if (::statvfs(directory.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    return "its file system is mounted read-only";
  }
  const std::string database = file.filename().string();
  const struct {
    fs::path path;
    std::string name;
  } parts[] = {
      {directory, "its folder"},
      {file, database},
      {fs::path(file.string() + "-wal"), database + "-wal"},
      {fs::path(file.string() + "-shm"), database + "-shm"},
      {directory / BlobFiles::kFolderName, "its blobs folder"},
  };
  for (const auto& part : parts) {
    const char* why = nullptr;
    if (!writable(part.path, &why)) return why ? why : part.name + " is not writable";
  }
  return {};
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
    if (kept_) return;
    // An empty blobs folder, which a copy that failed may leave.
    fs::remove(directory_ / BlobFiles::kFolderName, ignored);
    if (removeDirectory_) fs::remove(directory_, ignored);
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
      db_(file.string(), location_.readOnlyWhy.empty() ? Connection::OpenMode::kExisting
                                                       : Connection::OpenMode::kReadOnly),
      directory_(db_),
      lists_(db_),
      mail_(db_, folder_),
      queue_(db_),
      addresses_(db_),
      imap_(db_) {
  checkSchema(db_);
  if (!location_.readOnlyWhy.empty()) {
    addresses_.setAvailable(schemaVersion(db_) >= kFirstVersionWithAddresses);
    mail_.setFormsKept(schemaVersion(db_) >= kFirstVersionWithAddresses);
    imap_.setAvailable(schemaVersion(db_) >= kFirstVersionWithUids);
    imap_.setModseqsKept(schemaVersion(db_) >= kFirstVersionWithModseqs);
    imap_.setFloorsKept(schemaVersion(db_) >= kFirstVersionWithVanishedFloors);
    imap_.setItemCountsKept(schemaVersion(db_) >= kFirstVersionWithItemCounts);
    mail_.setTakenInKept(schemaVersion(db_) >= kFirstVersionWithTakenIn);
    lists_.setPostingKept(schemaVersion(db_) >= kFirstVersionWithListPosting);
    return;
  }
  // What the checks before opening missed (a security module, say): SQLite
  // could open the file for reading only.
  if (db_.readOnly()) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "database: the file can be opened for reading only",
                      engine::Reason::kReadOnly);
  }
  upgradeSchema(db_);
  // A post office is made in WAL mode and stays in it; asking again is free.
  db_.execute("PRAGMA journal_mode = WAL");
}

SqliteStore::~SqliteStore() {
  for (int fd : soleLocks_) ::close(fd);
}

bool SqliteStore::holdSoleLock(std::string_view name) {
  const fs::path path = folder_ / (std::string(name) + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "cannot open " + path.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  soleLocks_.push_back(fd);
  return true;
}

void SqliteStore::mapForBulkReads() {
  // Pages are then read in place from the mapping, up to SQLite's limit
  // (2 GiB as Debian builds it), instead of by a pread each: an export of
  // a large mailbox read every page of its mail once that way. The number
  // must be literal.
  db_.execute("PRAGMA mmap_size = 2147418112");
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

engine::ChangeMark SqliteStore::directoryMark() const {
  engine::ChangeMark mark;
  const auto stamp = db_.commitStamp();
  if (!stamp) {
    directoryStamps_.reset();
    return mark;
  }
  if (!directoryStamps_) {
    directoryStamps_ = DirectoryStamps{*stamp, *stamp};
  } else if (*stamp != directoryStamps_->seen) {
    // Nothing else can commit while a connection holds the write lock: a
    // stamp moved from the one seen to this one by this connection's last
    // write transaction was moved by it alone, and what it changed of the
    // directory is counted in directoryChanges. Anything else may be
    // another connection's commit.
    const auto hold = db_.lastWriteHold();
    const bool own = hold && hold->start == directoryStamps_->seen && hold->end == *stamp;
    directoryStamps_->seen = *stamp;
    if (!own) directoryStamps_->base = *stamp;
  }
  mark.local = db_.directoryChanges();
  mark.shared = directoryStamps_->base;
  mark.known = true;
  return mark;
}

// Prepared once per connection and kept, like every other statement: a send
// begins and commits one transaction, and parsing these texts each time
// showed in its profile. A transaction found open is what an earlier
// failure left, and is rolled back first.
void SqliteStore::begin(Access access) {
  if (db_.inTransaction()) db_.rollback();
  Statement begin(db_, access == Access::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  begin.run();
}

void SqliteStore::commit() {
  Statement commit(db_, "COMMIT");
  commit.run();
}

void SqliteStore::sweepReleased() {
  if (!db_.readOnly()) sweepReleasedFiles(db_, folder_);
}

bool SqliteStore::releaseReserve() noexcept {
  return !db_.readOnly() && SpaceReserve(folder_).release();
}

bool SqliteStore::restoreReserve() noexcept {
  return !db_.readOnly() && SpaceReserve(folder_).restore();
}

engine::BackupSummary SqliteStore::backupTo(const std::string& destination) {
  return backupPostOffice(*this, destination);
}

std::vector<std::string> SqliteStore::checkConsistency() { return sqlite::checkConsistency(db_); }

std::vector<std::string> SqliteStore::checkContents(std::vector<std::string>& notes) {
  return checkBlobFiles(db_, folder_, notes);
}

// --- Entry points -------------------------------------------------------------

bool servesPath(const std::string&) { return true; }

engine::Location locate(const std::string& path) {
  if (path.empty()) notFound(path, "is no folder");
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == EACCES) cannotRead(path);
    notFound(path, "is no folder");
  }
  if (!S_ISDIR(info.st_mode)) notFound(path, "is no folder");
  std::error_code error;
  fs::path directory = fs::canonical(path, error);
  if (error == std::errc::permission_denied) cannotRead(path);
  if (error) notFound(path, "cannot be resolved");
  fs::path file = directory / kDatabaseFileName;
  if (::stat(file.c_str(), &info) != 0) {
    // A folder that may not be searched may hold a post office all the same.
    if (errno == EACCES) cannotRead(path);
    notFound(path, "holds no post office database");
  }
  if (!S_ISREG(info.st_mode)) notFound(path, "holds no post office database");
  if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
    cannotRead((fs::path(path) / kDatabaseFileName).string());
  }
  return {path, directory.string(), identityOf(file), whyReadOnly(directory, file)};
}

std::unique_ptr<store::Store> open(const engine::Location& location) {
  const fs::path directory = location.key;
  const fs::path file = directory / kDatabaseFileName;
  if (!location.readOnlyWhy.empty())
    return std::make_unique<SqliteStore>(location, directory, file);
  // The first opening after the others closed makes the WAL index, which
  // on a full disk takes the reserve, so that the mail can be deleted.
  auto store = freeingSpace(
      directory, [&] { return std::make_unique<SqliteStore>(location, directory, file); });
  SpaceReserve(directory).restore();
  return store;
}

void putDatabaseInPlace(const fs::path& temporary, const fs::path& directory) {
  const fs::path file = directory / kDatabaseFileName;
  std::error_code error;
  // Linking fails if a post office appeared meanwhile; rename would replace it.
  fs::create_hard_link(temporary, file, error);
  if (error && error != std::errc::file_exists && !fs::exists(file)) {
    error.clear();
    fs::rename(temporary, file, error);
  }
  if (error) {
    throw EngineError(
        error == std::errc::file_exists ? Errc::kNameAlreadyPresent : Errc::kDatabaseInaccessible,
        "cannot put the database in place in '" + directory.string() + "': " + error.message());
  }
  fs::remove(temporary, error);
  engine::syncFolder(directory);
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

namespace {

// Makes the folder (if missing) and a new database in it under a temporary
// name, runs fill over a store on it, and links it into place; then
// inPlace. A failure removes what was made.
template <typename Fill, typename InPlace>
void makePostOffice(const std::string& path, Fill&& fill, InPlace&& inPlace) {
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

  const fs::path temporary = directory / temporaryName();
  CreationCleanup cleanup(directory, madeDirectory, temporary);
  {
    Connection db(temporary.string(), Connection::OpenMode::kCreateNew);
    createSchema(db);
  }
  {
    SqliteStore store({path, fs::absolute(directory).string(), {}, {}}, directory, temporary);
    fill(store);
  }
  putDatabaseInPlace(temporary, directory);
  cleanup.keepDirectory();
  inPlace();
  SpaceReserve(directory).restore();
}

}  // namespace

void create(const std::string& path, const store::Initializer& initialize) {
  makePostOffice(
      path, [&](SqliteStore& store) { store.write([&] { initialize(store); }); }, [] {});
}

void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill) {
  checkNew(path);
  const bool existed = fs::exists(path);
  std::unique_ptr<CopyWriter> writer;
  // The files the writer wrote go with it, before what held them.
  struct Cleanup {
    std::unique_ptr<CopyWriter>& writer;
    fs::path directory;
    bool existed;
    bool done = false;
    ~Cleanup() {
      if (done) return;
      writer.reset();
      std::error_code ignored;
      fs::remove(directory / BlobFiles::kFolderName, ignored);
      if (!existed) fs::remove(directory, ignored);
    }
  } cleanup{writer, path, existed};
  makePostOffice(
      path,
      [&](SqliteStore& store) {
        writer = std::make_unique<CopyWriter>(store.connection(), store.folder());
        store.write([&] {
          writer->restart();
          fill(*writer);
          writer->finish();
          writer->syncFiles();
        });
      },
      [&] { writer->keepFiles(); });
  cleanup.done = true;
}

std::unique_ptr<store::CopyReader> SqliteStore::copyReader() {
  return makeCopyReader(db_, folder_);
}

}  // namespace postrix::sqlite

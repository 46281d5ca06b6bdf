// Opening post offices (one per folder per process) and making new ones.
#include "postoffice/PostOffice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <random>
#include <system_error>

#include "postoffice/DirectoryStore.h"
#include "postoffice/EngineError.h"
#include "postoffice/Password.h"
#include "postoffice/Schema.h"
#include "postoffice/SpaceReserve.h"

namespace postrix {
namespace fs = std::filesystem;

namespace {

// The post offices open in this process, by canonical folder path. Entries
// expire when the last session lets go of their PostOffice.
std::map<std::string, std::weak_ptr<PostOffice>>& openPostOffices() {
  static std::map<std::string, std::weak_ptr<PostOffice>> table;
  return table;
}

PostOffice::FileIdentity identityOf(const fs::path& file) {
  PostOffice::FileIdentity identity;
  struct stat status;
  if (::stat(file.c_str(), &status) == 0) {
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
  }
  return identity;
}

[[noreturn]] void notFound(const std::string& path, const char* why) {
  throw EngineError(kPostOfficeNotFound, "'" + path + "' " + why);
}

// A post office that is there, or may be, but that the account may not
// read: not the same as one that is not there.
[[noreturn]] void cannotRead(const std::string& path) {
  throw EngineError(kDatabaseInaccessible, "'" + path + "' cannot be accessed: permission denied",
                    kReasonPermissionDenied);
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
      {directory / "blobs", "its blobs folder"},
  };
  for (const auto& part : parts) {
    const char* why = nullptr;
    if (!writable(part.path, &why)) return why ? why : part.name + " is not writable";
  }
  return {};
}

// Flushes the folder itself, so a new name in it survives a power cut.
void syncDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Removes what createPostOffice made unless dismissed.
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

PostOffice::PostOffice(fs::path directory, const fs::path& file, std::string readOnlyWhy)
    : directory_(std::move(directory)),
      readOnlyWhy_(std::move(readOnlyWhy)),
      db_(file.string(),
          readOnlyWhy_.empty() ? Connection::OpenMode::kExisting : Connection::OpenMode::kReadOnly),
      identity_(identityOf(file)) {
  checkSchema(db_);
  if (!readOnlyWhy_.empty()) return;
  // What the checks before opening missed (a security module, say): SQLite
  // could open the file for reading only.
  if (db_.readOnly()) {
    throw EngineError(kDatabaseInaccessible, "database: the file can be opened for reading only",
                      kReasonReadOnly);
  }
  upgradeSchema(db_);
  // A post office is made in WAL mode and stays in it; asking again is free.
  db_.execute("PRAGMA journal_mode = WAL");
}

std::shared_ptr<PostOffice> PostOffice::open(const std::string& path, Access access) {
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
  if (std::string why = whyReadOnly(directory, file); !why.empty()) {
    if (access == Access::kWrite) {
      throw EngineError(kDatabaseInaccessible,
                        "the post office in '" + path + "' is read-only: " + why, kReasonReadOnly);
    }
    return std::make_shared<PostOffice>(directory, file, std::move(why));
  }

  auto& table = openPostOffices();
  std::string key = directory.string();
  if (auto found = table.find(key); found != table.end()) {
    auto open = found->second.lock();
    // The same file still: a post office made anew in its place is another.
    if (open && open->identity() == identityOf(file)) return open;
  }
  // The first opening after the others closed makes the WAL index, which
  // on a full disk takes the reserve, so that the mail can be deleted.
  auto postOffice =
      freeingSpace(directory, [&] { return std::make_shared<PostOffice>(directory, file); });
  SpaceReserve(directory).restore();
  table[key] = postOffice;
  // Drop expired entries so the table stays the size of what is open.
  std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  return postOffice;
}

void checkNewPostOffice(const fs::path& directory, std::string_view administrator) {
  if (administrator.empty()) {
    throw EngineError(kBadParam, "the administrator's name is empty");
  }
  if (administrator.size() > kMaxAdministratorNameBytes) {
    throw EngineError(kNameTooLong, "the administrator's name is " +
                                        std::to_string(administrator.size()) +
                                        " bytes long; at most " +
                                        std::to_string(kMaxAdministratorNameBytes) + " fit");
  }
  const std::string shown = "'" + directory.string() + "'";
  std::error_code error;
  if (!fs::exists(directory, error)) return;
  if (!fs::is_directory(directory, error)) {
    throw EngineError(kNameAlreadyPresent, shown + " exists and is not a folder");
  }
  if (fs::exists(directory / kDatabaseFileName, error)) {
    throw EngineError(kNameAlreadyPresent, shown + " already holds a post office");
  }
  if (!fs::is_empty(directory, error) || error) {
    throw EngineError(kNameAlreadyPresent, shown + " is not empty");
  }
}

void createPostOffice(const fs::path& directory, std::string_view administrator,
                      std::string_view password) {
  checkNewPostOffice(directory, administrator);
  const std::string shown = "'" + directory.string() + "'";
  std::error_code error;
  bool madeDirectory = false;
  if (!fs::exists(directory, error)) {
    fs::create_directories(directory, error);
    if (error || !fs::is_directory(directory)) {
      throw EngineError(kDatabaseInaccessible,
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
    DirectoryEntry entry;
    entry.name = std::string(administrator);
    entry.type = kEntryTypeLocalUser;
    entry.passwordHash = hashPassword(password);
    Transaction tx(db);
    DirectoryStore store(db);
    store.create(entry);
    store.setAdministrator(administrator);
    tx.commit();
  }
  // Linking fails if a post office appeared meanwhile; rename would replace it.
  fs::create_hard_link(temporary, file, error);
  if (error && error != std::errc::file_exists && !fs::exists(file)) {
    error.clear();
    fs::rename(temporary, file, error);
  }
  if (error) {
    throw EngineError(error == std::errc::file_exists ? kNameAlreadyPresent : kDatabaseInaccessible,
                      "cannot put the database in place in " + shown + ": " + error.message());
  }
  cleanup.keepDirectory();
  syncDirectory(directory);
  SpaceReserve(directory).restore();
}

}  // namespace postrix

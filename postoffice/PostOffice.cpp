// Opening post offices (one per folder per process) and making new ones.
#include "postoffice/PostOffice.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <map>
#include <random>
#include <system_error>

#include "postoffice/DirectoryStore.h"
#include "postoffice/EngineError.h"
#include "postoffice/Password.h"
#include "postoffice/Schema.h"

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
#ifndef _WIN32
  struct stat status;
  if (::stat(file.c_str(), &status) == 0) {
    identity.device = static_cast<uint64_t>(status.st_dev);
    identity.inode = static_cast<uint64_t>(status.st_ino);
  }
#endif
  return identity;
}

[[noreturn]] void notFound(const std::string& path, const char* why) {
  throw EngineError(kPostOfficeNotFound, "'" + path + "' " + why);
}

// Flushes the folder itself, so a new name in it survives a power cut.
void syncDirectory([[maybe_unused]] const fs::path& directory) {
#ifndef _WIN32
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
#endif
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

PostOffice::PostOffice(fs::path directory, const fs::path& file)
    : directory_(std::move(directory)), db_(file.string()), identity_(identityOf(file)) {
  checkSchema(db_);
  upgradeSchema(db_);
  // A post office is made in WAL mode and stays in it; asking again is free.
  db_.execute("PRAGMA journal_mode = WAL");
}

std::shared_ptr<PostOffice> PostOffice::open(const std::string& path) {
  std::error_code error;
  if (path.empty()) notFound(path, "is no folder");
  if (!fs::is_directory(path, error)) notFound(path, "is no folder");
  fs::path directory = fs::canonical(path, error);
  if (error) notFound(path, "cannot be resolved");
  fs::path file = directory / kDatabaseFileName;
  if (!fs::is_regular_file(file, error)) notFound(path, "holds no post office database");

  auto& table = openPostOffices();
  std::string key = directory.string();
  if (auto found = table.find(key); found != table.end()) {
    auto open = found->second.lock();
    // The same file still: a post office made anew in its place is another.
    if (open && open->identity() == identityOf(file)) return open;
  }
  auto postOffice = std::make_shared<PostOffice>(directory, file);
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
}

}  // namespace postrix

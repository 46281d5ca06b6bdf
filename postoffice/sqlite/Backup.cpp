// The online backup of a post office: its database by SQLite's backup API,
// its blob files by chunked copies, all of one committed state.
#include "postoffice/sqlite/Backup.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Files.h"
#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SqliteStore.h"

namespace postrix::sqlite {
namespace fs = std::filesystem;

using engine::BackupSummary;
using engine::EngineError;
using engine::Errc;
using engine::FileDescriptor;
using engine::throwFileError;
using engine::writeFailure;

namespace {

constexpr const char* kSelectBlobFiles = "SELECT id, file, size FROM blobs ORDER BY id";

struct NamedFile {
  int64_t blobId;
  std::string name;
  int64_t size;
};

// The permission bits of path, or fallback where it cannot be examined.
mode_t modeOf(const fs::path& path, mode_t fallback) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

// A blob file's name as the engine makes them: no path, nothing that
// leaves the blobs folder.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string temporaryName() {
  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  return std::string(".") + kDatabaseFileName + ".backup-" + hex;
}

// Empties destination of what the backup made, or removes it if the backup
// made it, unless dismissed. The folder was empty when the backup began.
class BackupCleanup {
 public:
  BackupCleanup(fs::path destination, bool made)
      : destination_(std::move(destination)), made_(made) {}
  ~BackupCleanup() {
    if (done_) return;
    std::error_code ignored;
    if (made_) {
      fs::remove_all(destination_, ignored);
      return;
    }
    for (const auto& entry : fs::directory_iterator(destination_, ignored)) {
      std::error_code alsoIgnored;
      fs::remove_all(entry.path(), alsoIgnored);
    }
  }
  void dismiss() { done_ = true; }

 private:
  fs::path destination_;
  bool made_;
  bool done_ = false;
};

// Makes destination, or checks that it is an empty folder; answers whether
// it was made.
bool prepareDestination(const fs::path& destination, const fs::path& sourceDirectory) {
  const std::string shown = "'" + destination.string() + "'";
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(destination, error), error);
  if (!error) {
    auto [end, unused] = std::mismatch(sourceDirectory.begin(), sourceDirectory.end(),
                                       resolved.begin(), resolved.end());
    if (end == sourceDirectory.end()) {
      throw EngineError(Errc::kBadParam, shown + " lies inside the post office it would copy");
    }
  }
  if (fs::exists(destination, error)) {
    if (!fs::is_directory(destination, error)) {
      throw EngineError(Errc::kNameAlreadyPresent, shown + " exists and is not a folder");
    }
    if (!fs::is_empty(destination, error) || error) {
      throw EngineError(Errc::kNameAlreadyPresent, shown + " is not empty");
    }
    return false;
  }
  fs::create_directories(destination, error);
  if (error || !fs::is_directory(destination)) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "cannot make the folder " + shown + ": " + error.message());
  }
  fs::permissions(destination, fs::perms::owner_all, error);
  return true;
}

// Copies every page of db, in the read transaction open on it, into the
// empty database copy.
void copyDatabase(Connection& db, Connection& copy) {
  sqlite3_backup* backup = sqlite3_backup_init(copy.handle(), "main", db.handle(), "main");
  if (!backup) throwSqliteError(copy.handle(), sqlite3_errcode(copy.handle()));
  int rc = sqlite3_backup_step(backup, -1);
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throwSqliteError(copy.handle(), finished != SQLITE_OK ? finished : rc);
  if (finished != SQLITE_OK) throwSqliteError(copy.handle(), finished);
}

// Copies the named blob files from the source's blobs folder into the
// copy's, each flushed, then the folder.
void copyBlobFiles(const fs::path& sourceDirectory, const fs::path& destination,
                   const std::vector<NamedFile>& files, BackupSummary& summary) {
  if (files.empty()) return;
  BlobFiles source(sourceDirectory);
  const fs::path folder = destination / BlobFiles::kFolderName;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    throwFileError(Errc::kDatabaseInaccessible, "cannot make the folder " + folder.string(), errno);
  }
  ::chmod(folder.c_str(), modeOf(source.folder(), 0700));
  for (const NamedFile& file : files) {
    const std::string what = "the file " + file.name + " of blob " + std::to_string(file.blobId);
    if (!plainName(file.name)) {
      throw EngineError(Errc::kReadFailure, "blob " + std::to_string(file.blobId) +
                                                " names a file that is no blob file: '" +
                                                file.name +
                                                "'; postrix-po check reports the damage");
    }
    int sourceFd = ::open((source.folder() / file.name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (sourceFd < 0 && errno == ENOENT) {
      throw EngineError(Errc::kReadFailure,
                        what + " is missing; postrix-po check reports the damage");
    }
    if (sourceFd < 0) throwFileError(Errc::kReadFailure, "cannot open " + what, errno);
    FileDescriptor from(sourceFd);
    const fs::path target = folder / file.name;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throwFileError(writeFailure(errno), "cannot make " + target.string(), errno);
    FileDescriptor to(fd);
    ::fchmod(fd, modeOf(source.folder() / file.name, 0600) & 0666);
    uint64_t copied = engine::copyWhole(from.get(), fd);
    if (copied != static_cast<uint64_t>(file.size)) {
      throw EngineError(Errc::kReadFailure, what + " holds " + std::to_string(copied) +
                                                " bytes, not " + std::to_string(file.size) +
                                                "; postrix-po check reports the damage");
    }
    engine::syncFile(fd);
    ++summary.blobFiles;
    summary.blobBytes += copied;
  }
  engine::syncFolder(folder);
}

}  // namespace

BackupSummary backupPostOffice(SqliteStore& source, const std::string& destinationPath) {
  const fs::path destination = destinationPath;
  const fs::path& sourceDirectory = source.folder();
  BackupCleanup cleanup(destination, prepareDestination(destination, sourceDirectory));

  const fs::path temporary = destination / temporaryName();
  BackupSummary summary;
  {
    Connection copy(temporary.string(), Connection::OpenMode::kCreateNew);
    // Taken before the state is fixed: a sweep that removed files before
    // then removed files of releases that state already shows.
    BlobRemovalLock lock(sourceDirectory, BlobRemovalLock::Kind::kCopy);
    Connection& db = source.connection();
    Transaction snapshot(db, Transaction::Kind::kDeferred);
    // The first read fixes the state that the pages and the files are of.
    std::vector<NamedFile> files;
    {
      Statement select(db, kSelectBlobFiles);
      while (select.step()) {
        files.push_back({select.columnInt(0), select.columnText(1), select.columnInt(2)});
      }
    }
    copyDatabase(db, copy);
    copyBlobFiles(sourceDirectory, destination, files, summary);
    snapshot.commit();
  }
  ::chmod(temporary.c_str(), modeOf(sourceDirectory / kDatabaseFileName, 0600) & 0666);
  putDatabaseInPlace(temporary, destination);
  cleanup.dismiss();
  return summary;
}

}  // namespace postrix::sqlite

// Blob files over POSIX file descriptors.
#include "postoffice/sqlite/BlobFiles.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {
namespace fs = std::filesystem;

using engine::EngineError;
using engine::Errc;
using engine::FileDescriptor;
using engine::throwFileError;
using engine::writeFailure;

namespace {

// The permissions of the post office's database file, which blob files take
// (and their folder, with search added where reading is allowed), so that a
// post office shared by a group through its files' modes stays shared.
mode_t databaseMode(const fs::path& postOfficeDirectory) {
  struct stat info;
  if (::stat((postOfficeDirectory / kDatabaseFileName).c_str(), &info) != 0) return 0600;
  return info.st_mode & 0666;
}

mode_t folderMode(mode_t fileMode) { return fileMode | ((fileMode & 0444) >> 2); }

}  // namespace

BlobFiles::BlobFiles(const fs::path& postOfficeDirectory)
    : folder_(postOfficeDirectory / kFolderName) {}

BlobFiles::NewFile::~NewFile() {
  if (kept_ || name_.empty()) return;
  fd_ = FileDescriptor();
  ::unlink(path_.c_str());
}

void BlobFiles::NewFile::write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size; done += engine::kChunkBytes) {
    engine::writeAll(fd_.get(), bytes + done, std::min(engine::kChunkBytes, size - done));
  }
  size_ += size;
}

uint64_t BlobFiles::NewFile::copyFrom(int fd, uint64_t limit) {
  uint64_t copied = engine::copyWhole(fd, fd_.get(), limit);
  size_ += copied;
  return copied;
}

void BlobFiles::NewFile::finish() {
  engine::syncFile(fd_.get());
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) {
    throwFileError(writeFailure(errno), "closing a blob file", errno);
  }
}

std::unique_ptr<BlobFiles::NewFile> BlobFiles::create() {
  const mode_t mode = databaseMode(folder_.parent_path());
  if (::mkdir(folder_.c_str(), 0700) == 0) {
    ::chmod(folder_.c_str(), folderMode(mode));
    // The new folder's own name must survive a power cut too.
    int parent = ::open(folder_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      ::fsync(parent);
      ::close(parent);
    }
  } else if (errno != EEXIST) {
    throwFileError(Errc::kDatabaseInaccessible, "cannot make the folder " + folder_.string(),
                   errno);
  }
  for (;;) {
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char name[2 * sizeof random + 1];
    sodium_bin2hex(name, sizeof name, random, sizeof random);
    fs::path path = folder_ / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Past the umask, as SQLite does for the files beside the database.
      ::fchmod(fd, mode);
      return std::make_unique<NewFile>(std::move(path), name, FileDescriptor(fd));
    }
    if (errno == EEXIST) continue;
    throwFileError(
        writeFailure(errno) == Errc::kDiskFull ? Errc::kDiskFull : Errc::kDatabaseInaccessible,
        "cannot make a blob file", errno);
  }
}

void BlobFiles::syncFolder() { engine::syncFolder(folder_); }

namespace {

// Throws kReadFailure unless the blob file name holds size bytes.
void checkBlobSize(const std::string& name, uint64_t held, uint64_t size) {
  if (held != size) {
    throw EngineError(Errc::kReadFailure, "the blob file " + name + " holds " +
                                              std::to_string(held) + " bytes, not " +
                                              std::to_string(size));
  }
}

}  // namespace

FileDescriptor BlobFiles::open(const std::string& name, uint64_t size) const {
  int fd = ::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError(Errc::kReadFailure, "cannot open the blob file " + name, errno);
  FileDescriptor file(fd);
  checkBlobSize(name, engine::fileSize(fd), size);
  return file;
}

void BlobFiles::verify(const std::string& name, uint64_t size) const {
  struct stat info;
  if (::stat((folder_ / name).c_str(), &info) != 0) {
    throwFileError(Errc::kReadFailure, "cannot examine the blob file " + name, errno);
  }
  checkBlobSize(name, static_cast<uint64_t>(info.st_size), size);
}

bool BlobFiles::remove(const std::string& name) const {
  std::error_code error;
  fs::remove(folder_ / name, error);
  return !error;
}

// --- BlobRemovalLock --------------------------------------------------------

BlobRemovalLock::BlobRemovalLock(const fs::path& postOfficeDirectory, Kind kind) {
  int fd = ::open(postOfficeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (kind == Kind::kCopy) {
      throwFileError(Errc::kDatabaseInaccessible,
                     "cannot open the folder " + postOfficeDirectory.string(), errno);
    }
    return;
  }
  folder_ = FileDescriptor(fd);
  if (kind == Kind::kCopy) {
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        throwFileError(Errc::kDatabaseInaccessible,
                       "cannot lock the folder " + postOfficeDirectory.string(), errno);
      }
    }
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  mayRemove_ = rc == 0 || errno != EWOULDBLOCK;
}

std::unique_ptr<store::ContentSource> BlobFiles::NewFile::openWritten() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError(Errc::kReadFailure, "cannot open the new blob file " + name_, errno);
  return std::make_unique<FileSource>(FileDescriptor(fd));
}

// --- Sources --------------------------------------------------------------

size_t FileSource::read(uint64_t offset, void* buffer, size_t size) {
  return engine::readAt(fd_.get(), offset, buffer, size);
}

uint64_t FileSource::copyTo(int fd) { return engine::copyWhole(fd_.get(), fd); }

size_t InlineSource::read(uint64_t offset, void* buffer, size_t size) {
  if (offset >= bytes_.size()) return 0;
  size_t n = std::min<size_t>(size, bytes_.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, bytes_.data() + offset, n);
  return n;
}

uint64_t InlineSource::copyTo(int fd) {
  engine::writeAll(fd, bytes_.data(), bytes_.size());
  return bytes_.size();
}

}  // namespace postrix::sqlite

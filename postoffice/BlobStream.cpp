// Blob files and chunked copies over POSIX file descriptors.
#include "postoffice/BlobStream.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "postoffice/EngineError.h"
#include "postoffice/Schema.h"

namespace postrix {
namespace fs = std::filesystem;

namespace {

// Moves large contents between descriptors and manages the files that hold them, turning errno
// values into EngineError through fail. A new content goes through BlobFiles::create, a copy or
// write into the NewFile's descriptor, finish, syncFolder and, once the naming row is committed,
// keep; leaving out keep makes the destructor delete the file. Reading back goes through
// BlobFiles::open, which tests the size first, then readStored or copyStored. BlobRemovalLock
// stands apart and coordinates copying with removal through a lock on the post office folder.
[[noreturn]] void fail(StatusCode status, const std::string& what, int error) {
  throw EngineError(status, what + ": " + std::strerror(error));
}

// The status of a failed write or flush.
StatusCode writeStatus(int error) {
  return error == ENOSPC || error == EDQUOT ? kDiskFull : kWriteFailure;
}

// The permissions of the post office's database file, which blob files take
// (and their folder, with search added where reading is allowed), so that a
// post office shared by a group through its files' modes stays shared.
mode_t databaseMode(const fs::path& postOfficeDirectory) {
  struct stat info;
  // Without a database file to take the mode from, access is limited to the owner.
  if (::stat((postOfficeDirectory / kDatabaseFileName).c_str(), &info) != 0) return 0600;
  return info.st_mode & 0666;
}

// Shifting a read bit right by two gives the search bit of the same class: 0640 has read bits
// 0440, which become 0110, so the folder gets 0750.
mode_t folderMode(mode_t fileMode) { return fileMode | ((fileMode & 0444) >> 2); }

// Copies with copy_file_range, which stays inside the kernel; answers false
// (having copied nothing) where the file systems do not support it, so the
// caller falls back to read and write.
bool copyInKernel(int from, int to, uint64_t limit, uint64_t& copied) {
  copied = 0;
  // Passing an offset for the source leaves its own file position alone, while the null for the
  // target makes the kernel advance the target's position. copyWhole depends on both when it takes
  // over.
  loff_t offset = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, &offset, to, nullptr, kChunkBytes, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean "not supported here" only while nothing has been copied.
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
        return false;
      }
      if (errno == ENOSPC || errno == EDQUOT) fail(kDiskFull, "copying", errno);
      // Tell a failing source from a failing target by going on by hand.
      return false;
    }
    copied += static_cast<uint64_t>(n);
    // Tested after the step has been written, so the target may already hold more than limit bytes
    // when this throws.
    if (copied > limit) throw EngineError(kMaximumExceeded, "content of 4 GiB or more");
  }
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the other is taken over; the self-assignment
    // test keeps an object from closing its own.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor openAttachmentSource(const char* path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every file that is not a regular one.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(kOpenFailure, std::string("cannot open '") + path + "'", errno);
  // Owned from here on, so the throws below close it.
  FileDescriptor file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0) fail(kOpenFailure, "cannot examine the attachment", errno);
  if (!S_ISREG(info.st_mode)) {
    throw EngineError(kOpenFailure, std::string("'") + path + "' is not a regular file");
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxItemBytes) {
    throw EngineError(kMaximumExceeded, std::string("'") + path + "' holds 4 GiB or more");
  }
  // Blocking mode comes back once the file is known to be regular. Failure of either call is
  // ignored.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

uint64_t fileSize(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) fail(kReadFailure, "cannot examine a file", errno);
  return static_cast<uint64_t>(info.st_size);
}

// Loops because pread may give fewer bytes than asked before the end of the file. It does not move
// the descriptor's position, so offset alone decides what is read.
size_t readAt(int fd, uint64_t offset, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(kReadFailure, "reading", errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void writeAll(int fd, const void* data, size_t size) {
  const char* from = static_cast<const char*>(data);
  // A write may take only part of the data, so the loop goes on from the first byte not taken;
  // size 0 writes nothing.
  while (size > 0) {
    ssize_t n = ::write(fd, from, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(writeStatus(errno), "writing", errno);
    }
    from += n;
    size -= static_cast<size_t>(n);
  }
}

// If the kernel copy stops after 3 MiB, copied is 3 MiB and the target's position stands just
// behind those bytes. The loop then reads from offset 3 MiB and appends, so nothing is doubled or
// skipped.
uint64_t copyWhole(int from, int to, uint64_t limit) {
  uint64_t copied = 0;
  if (copyInKernel(from, to, limit, copied)) return copied;
  // By hand from where the kernel copy stopped.
  std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
  for (;;) {
    size_t n = readAt(from, copied, buffer.get(), kChunkBytes);
    if (n == 0) return copied;
    writeAll(to, buffer.get(), n);
    copied += n;
    if (copied > limit) throw EngineError(kMaximumExceeded, "content of 4 GiB or more");
  }
}

void readStored(int fd, void* buffer, size_t size) {
  size_t read = readAt(fd, 0, buffer, size);
  if (read != size) {
    throw EngineError(kReadFailure, "a stored content holds " + std::to_string(read) +
                                        " bytes, not " + std::to_string(size));
  }
}

void copyStored(int from, int to, uint64_t size) {
  uint64_t copied = copyWhole(from, to);
  if (copied != size) {
    throw EngineError(kReadFailure, "a stored content holds " + std::to_string(copied) +
                                        " bytes, not " + std::to_string(size));
  }
}

void syncFile(int fd) {
  if (::fsync(fd) != 0) fail(writeStatus(errno), "flushing", errno);
}

FileDescriptor openSaveTarget(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) fail(kOpenFailure, std::string("cannot open '") + path + "' for writing", errno);
  return FileDescriptor(fd);
}

// --- BlobRemovalLock ------------------------------------------------------

BlobRemovalLock::BlobRemovalLock(const fs::path& postOfficeDirectory, Kind kind) {
  int fd = ::open(postOfficeDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (kind == Kind::kCopy) {
      fail(kDatabaseInaccessible, "cannot open the folder " + postOfficeDirectory.string(), errno);
    }
    return;
  }
  // An flock belongs to the open descriptor, so keeping it in folder_ holds the lock for as long
  // as this object lives.
  folder_ = FileDescriptor(fd);
  if (kind == Kind::kCopy) {
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) {
        fail(kDatabaseInaccessible, "cannot lock the folder " + postOfficeDirectory.string(),
             errno);
      }
    }
    return;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Only EWOULDBLOCK, another holder's lock, forbids removal; other failures leave it allowed.
  mayRemove_ = rc == 0 || errno != EWOULDBLOCK;
}

// --- BlobFiles ------------------------------------------------------------

BlobFiles::BlobFiles(const fs::path& postOfficeDirectory)
    : folder_(postOfficeDirectory / kFolderName) {}

// Also runs when an exception cuts the writing short, which is how a half-written file disappears.
// It unlinks by path, so it works after finish has closed the descriptor too.
BlobFiles::NewFile::~NewFile() {
  if (kept_ || name_.empty()) return;
  fd_ = FileDescriptor();
  ::unlink(path_.c_str());
}

void BlobFiles::NewFile::finish() {
  syncFile(fd_.get());
  // Released before closing, so the destructor cannot close the same number again, which might by
  // then belong to another file. An EINTR from close is no failure, as Linux has freed the
  // descriptor by then.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) fail(writeStatus(errno), "closing a blob file", errno);
}

BlobFiles::NewFile BlobFiles::create() {
  const mode_t mode = databaseMode(folder_.parent_path());
  // Only a folder made by this call gets its mode set; one that exists keeps its own.
  if (::mkdir(folder_.c_str(), 0700) == 0) {
    ::chmod(folder_.c_str(), folderMode(mode));
    // The new folder's own name must survive a power cut too.
    int parent = ::open(folder_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0) {
      ::fsync(parent);
      ::close(parent);
    }
  } else if (errno != EEXIST) {
    fail(kDatabaseInaccessible, "cannot make the folder " + folder_.string(), errno);
  }
  for (;;) {
    // 16 random bytes become 32 hex digits, and name has 33 places for the closing zero.
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char name[2 * sizeof random + 1];
    sodium_bin2hex(name, sizeof name, random, sizeof random);
    fs::path path = folder_ / name;
    // O_EXCL makes an existing name fail with EEXIST instead of opening that file, and the loop
    // then draws another name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Past the umask, as SQLite does for the files beside the database.
      ::fchmod(fd, mode);
      return NewFile(std::move(path), name, FileDescriptor(fd));
    }
    if (errno == EEXIST) continue;
    fail(writeStatus(errno) == kDiskFull ? kDiskFull : kDatabaseInaccessible,
         "cannot make a blob file", errno);
  }
}

void BlobFiles::syncFolder() {
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(kDatabaseInaccessible, "cannot open the folder " + folder_.string(), errno);
  FileDescriptor folder(fd);
  syncFile(fd);
}

namespace {

// Throws kReadFailure unless the blob file name holds size bytes.
void checkBlobSize(const std::string& name, uint64_t held, uint64_t size) {
  if (held != size) {
    throw EngineError(kReadFailure, "the blob file " + name + " holds " + std::to_string(held) +
                                        " bytes, not " + std::to_string(size));
  }
}

}  // namespace

FileDescriptor BlobFiles::open(const std::string& name, uint64_t size) const {
  int fd = ::open((folder_ / name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(kReadFailure, "cannot open the blob file " + name, errno);
  FileDescriptor file(fd);
  // file already owns the descriptor, so a size mismatch closes it on the way out.
  checkBlobSize(name, fileSize(fd), size);
  return file;
}

void BlobFiles::verify(const std::string& name, uint64_t size) const {
  struct stat info;
  if (::stat((folder_ / name).c_str(), &info) != 0) {
    fail(kReadFailure, "cannot examine the blob file " + name, errno);
  }
  checkBlobSize(name, static_cast<uint64_t>(info.st_size), size);
}

bool BlobFiles::remove(const std::string& name) const {
  std::error_code error;
  fs::remove(folder_ / name, error);
  // fs::remove reports a missing file through its return value, not through error, so such a file
  // answers true.
  return !error;
}

}  // namespace postrix

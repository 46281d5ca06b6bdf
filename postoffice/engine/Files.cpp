// Attachment files, save targets and chunked copies over POSIX file
// descriptors.
#include "postoffice/engine/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace postrix::engine {
namespace {

// Copies with copy_file_range, which stays inside the kernel; answers false
// (having copied nothing) where the file systems do not support it, so the
// caller falls back to read and write.
bool copyInKernel(int from, int to, uint64_t limit, uint64_t& copied) {
  copied = 0;
  loff_t offset = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(from, &offset, to, nullptr, kChunkBytes, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
        return false;
      }
      if (errno == ENOSPC || errno == EDQUOT) throwFileError(Errc::kDiskFull, "copying", errno);
      // Tell a failing source from a failing target by going on by hand.
      return false;
    }
    copied += static_cast<uint64_t>(n);
    if (copied > limit) throw EngineError(Errc::kMaximumExceeded, "content of 4 GiB or more");
  }
}

}  // namespace

Errc writeFailure(int error) {
  return error == ENOSPC || error == EDQUOT ? Errc::kDiskFull : Errc::kWriteFailure;
}

void throwFileError(Errc code, const std::string& what, int error) {
  throw EngineError(code, what + ": " + std::strerror(error));
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor openAttachmentSource(const char* path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below like every file that is not a regular one.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throwFileError(Errc::kOpenFailure, std::string("cannot open '") + path + "'", errno);
  FileDescriptor file(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0)
    throwFileError(Errc::kOpenFailure, "cannot examine the attachment", errno);
  if (!S_ISREG(info.st_mode)) {
    throw EngineError(Errc::kOpenFailure, std::string("'") + path + "' is not a regular file");
  }
  if (static_cast<uint64_t>(info.st_size) > kMaxItemBytes) {
    throw EngineError(Errc::kMaximumExceeded, std::string("'") + path + "' holds 4 GiB or more");
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

uint64_t fileSize(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throwFileError(Errc::kReadFailure, "cannot examine a file", errno);
  return static_cast<uint64_t>(info.st_size);
}

size_t readAt(int fd, uint64_t offset, void* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError(Errc::kReadFailure, "reading", errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void writeAll(int fd, const void* data, size_t size) {
  const char* from = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, from, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError(writeFailure(errno), "writing", errno);
    }
    from += n;
    size -= static_cast<size_t>(n);
  }
}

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
    if (copied > limit) throw EngineError(Errc::kMaximumExceeded, "content of 4 GiB or more");
  }
}

void syncFile(int fd) {
  if (::fsync(fd) != 0) throwFileError(writeFailure(errno), "flushing", errno);
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throwFileError(Errc::kDatabaseInaccessible, "cannot open the folder " + folder.string(), errno);
  FileDescriptor held(fd);
  syncFile(fd);
}

FileDescriptor openSaveTarget(const char* path) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0)
    throwFileError(Errc::kOpenFailure, std::string("cannot open '") + path + "' for writing",
                   errno);
  return FileDescriptor(fd);
}

}  // namespace postrix::engine

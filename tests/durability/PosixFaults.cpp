// The engine's own POSIX file calls, wrapped at link time (-Wl,--wrap=...):
// only the objects linked into the test shell are affected (the engine and
// the commands), not Tcl or SQLite.
//
// Faults: the n-th write() or copy_file_range() fails with EIO or ENOSPC,
// the n-th fsync() with EIO; as read faults, the n-th pread() or
// copy_file_range() fails with EIO.
//
// Power-loss ledger: every file the engine creates, every folder it makes,
// and every sync (with the file's size then) is logged, one line each, so the
// parent can undo afterwards what a power cut would have lost: files whose
// folder was not synced after they were made, and bytes written after a
// file's last sync. The engine's files are written once and never rewritten
// in place, so cutting a file back to its synced size is exact.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "tests/durability/FaultLayer.h"

extern "C" {
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_pread(int fd, void* data, size_t size, off_t offset);
int __real_fsync(int fd);
ssize_t __real_copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size,
                               unsigned int flags);
int __real_open(const char* path, int flags, ...);
int __real_mkdir(const char* path, mode_t mode);
}

namespace postrix::faults {
namespace {

int ledgerFd = -1;

std::string pathOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void logLine(const std::string& line) {
  if (ledgerFd < 0) return;
  std::string text = line + "\n";
  // One write per line, appended: a kill leaves whole lines, at worst the
  // last one cut, which the reader ignores.
  __real_write(ledgerFd, text.data(), text.size());
}

int writeErrno() { return armedError() == Error::kFull ? ENOSPC : EIO; }

}  // namespace

void setLedger(const std::string& ledger) {
  if (ledger.empty()) return;
  ledgerFd = __real_open(ledger.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (ledgerFd < 0) {
    std::perror("fault layer: cannot open the power-loss ledger");
    _exit(70);
  }
}

}  // namespace postrix::faults

using postrix::faults::Kind;
using postrix::faults::logLine;
using postrix::faults::pathOf;
using postrix::faults::strike;
using postrix::faults::writeErrno;

extern "C" {

ssize_t __wrap_write(int fd, const void* data, size_t size) {
  if (strike(Kind::kFileWrite)) {
    errno = writeErrno();
    return -1;
  }
  return __real_write(fd, data, size);
}

ssize_t __wrap_pread(int fd, void* data, size_t size, off_t offset) {
  if (strike(Kind::kFileRead)) {
    errno = EIO;
    return -1;
  }
  return __real_pread(fd, data, size, offset);
}

ssize_t __wrap_copy_file_range(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t size,
                               unsigned int flags) {
  if (strike(Kind::kFileWrite)) {
    errno = writeErrno();
    return -1;
  }
  // Reads as much as it writes: a failing read of the source fails it too.
  if (strike(Kind::kFileRead)) {
    errno = EIO;
    return -1;
  }
  return __real_copy_file_range(in, inOffset, out, outOffset, size, flags);
}

int __wrap_fsync(int fd) {
  if (strike(Kind::kFileSync)) {
    errno = EIO;
    return -1;
  }
  int rc = __real_fsync(fd);
  if (rc == 0 && postrix::faults::ledgerFd >= 0) {
    struct stat info;
    if (::fstat(fd, &info) == 0) {
      if (S_ISDIR(info.st_mode)) {
        logLine("dirsync " + pathOf(fd));
      } else {
        logLine("sync " + pathOf(fd) + " " + std::to_string(info.st_size));
      }
    }
  }
  return rc;
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  int fd = __real_open(path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) logLine("create " + pathOf(fd));
  return fd;
}

int __wrap_mkdir(const char* path, mode_t mode) {
  int rc = __real_mkdir(path, mode);
  if (rc == 0 && postrix::faults::ledgerFd >= 0) {
    char full[PATH_MAX];
    if (::realpath(path, full)) logLine(std::string("mkdir ") + full);
  }
  return rc;
}

}  // extern "C"

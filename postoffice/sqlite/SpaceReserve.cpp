// The space reserve of a post office folder, over POSIX file calls.
#include "postoffice/sqlite/SpaceReserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {
namespace {

uint64_t allocatedBytes(const struct stat& info) {
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

bool isWhole(const struct stat& info) {
  return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) >= SpaceReserve::kBytes &&
         allocatedBytes(info) >= SpaceReserve::kBytes;
}

// Opens the reserve for writing, never through a symbolic link (emptying
// one would empty whatever it points at); -1 when it cannot be opened or is
// not a regular file.
int openReserve(const std::filesystem::path& file, int flags) {
  int fd = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | flags, 0600);
  if (fd < 0) return -1;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives fd the permissions of the post office's database file, and as root
// its owner too (as SQLite does for the files beside the database), so that
// every account that uses the post office can empty it.
void takeDatabaseMode(int fd, const std::filesystem::path& directory) {
  struct stat database;
  if (::stat((directory / kDatabaseFileName).c_str(), &database) != 0) return;
  ::fchmod(fd, database.st_mode & 0666);
  if (::geteuid() == 0) {
    if (::fchown(fd, database.st_uid, database.st_gid) != 0) {
      // Left to root; it can still be emptied by root.
    }
  }
}

// Bytes this process may still allocate on the file system of directory.
uint64_t freeBytes(const std::filesystem::path& directory) {
  struct statvfs disk;
  if (::statvfs(directory.c_str(), &disk) != 0) return 0;
  // Root may use the blocks kept back for it.
  const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
  return blocks * static_cast<uint64_t>(disk.f_frsize);
}

}  // namespace

SpaceReserve::SpaceReserve(const std::filesystem::path& postOfficeDirectory)
    : file_(postOfficeDirectory / kFileName) {}

bool SpaceReserve::whole() const noexcept {
  struct stat info;
  return ::lstat(file_.c_str(), &info) == 0 && isWhole(info);
}

bool SpaceReserve::release() noexcept {
  int fd = openReserve(file_, 0);
  if (fd < 0) return false;
  struct stat info;
  bool held = ::fstat(fd, &info) == 0 && allocatedBytes(info) > 0;
  bool released = held && ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return released;
}

bool SpaceReserve::restore() noexcept {
  if (whole()) return true;
  const std::filesystem::path directory = file_.parent_path();
  // Allocating what is not there fails, and would take (and give back)
  // what there is meanwhile.
  if (freeBytes(directory) < kBytes) return false;
  int fd = openReserve(file_, O_CREAT);
  if (fd < 0) return false;
  takeDatabaseMode(fd, directory);
  int error = ::posix_fallocate(fd, 0, static_cast<off_t>(kBytes));
  // A part allocated before the disk filled goes back.
  if (error != 0 && ::ftruncate(fd, 0) != 0) {
    // Nothing more to do: the next restore or release tries again.
  }
  ::close(fd);
  return error == 0;
}

}  // namespace postrix::sqlite

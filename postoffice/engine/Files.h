// Files: the files callers name (attachments taken in, items saved out) and
// the chunked copies between files and memory, over POSIX descriptors.
//
// Copies move at most kChunkBytes at a time, so memory stays flat whatever
// the size. Storage backends that keep contents in files use them too.
//
// Failures throw EngineError: kOpenFailure (a file cannot be opened),
// kReadFailure, kWriteFailure, kDiskFull (no space or quota),
// kMaximumExceeded (4 GiB or more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"

namespace postrix::engine {

// Bytes moved per step of a copy.
inline constexpr size_t kChunkBytes = 1u << 20;

// An open file descriptor, closed on destruction.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the file a sender attaches, for reading: a regular file below 4 GiB.
// Throws kOpenFailure when it is missing, unreadable or not a regular file
// (a directory, a device), kMaximumExceeded when it holds 4 GiB or more.
FileDescriptor openAttachmentSource(const char* path);

// The size of the open regular file fd; throws kReadFailure.
uint64_t fileSize(int fd);

// Reads up to size bytes of fd from offset into buffer; answers the bytes
// read (fewer only at the end of the file). Throws kReadFailure.
size_t readAt(int fd, uint64_t offset, void* buffer, size_t size);

// Writes size bytes to fd. Throws kDiskFull or kWriteFailure.
void writeAll(int fd, const void* data, size_t size);

// Copies the bytes of from, from its start to its end, to the end of to;
// answers the bytes copied. Throws kReadFailure for from, kDiskFull or
// kWriteFailure for to, kMaximumExceeded once more than limit bytes came.
uint64_t copyWhole(int from, int to, uint64_t limit = kMaxItemBytes);

// Flushes fd to stable storage. Throws kDiskFull or kWriteFailure.
void syncFile(int fd);

// Flushes the folder itself, so that names made or removed in it survive a
// power cut. Throws kDatabaseInaccessible when it cannot be opened, kDiskFull
// or kWriteFailure when the flush fails.
void syncFolder(const std::filesystem::path& folder);

// The condition of a failed write or flush that set errno to error:
// kDiskFull for no space or quota, else kWriteFailure.
Errc writeFailure(int error);

// Throws EngineError(code) with what and the text of errno value error.
[[noreturn]] void throwFileError(Errc code, const std::string& what, int error);

// Opens the file a reader saves an item into: created or truncated, never
// through a symbolic link. Throws kOpenFailure.
FileDescriptor openSaveTarget(const char* path);

}  // namespace postrix::engine

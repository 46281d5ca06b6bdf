// BlobStream: the files of large item contents kept beside the database, and
// the chunked copies between them, the files callers name and memory.
//
// A blob file is written whole, fsynced (with its folder) and only then
// named by a blobs row, so a committed row never names a missing or partial
// file; a crash before the commit leaves an orphan file, which `postrix-po
// check` collects. Files are never changed once written. Copies move at most
// kChunkBytes at a time, so memory stays flat whatever the size.
//
// Failures throw EngineError: kOpenFailure (a file cannot be opened),
// kReadFailure, kWriteFailure, kDiskFull (no space or quota),
// kMaximumExceeded (4 GiB or more), kDatabaseInaccessible (the blobs folder
// cannot be used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "service/StatusCode.h"

namespace postrix {

// Bytes moved per step of a copy.
inline constexpr size_t kChunkBytes = 1u << 20;
// Item sizes are 32-bit: a content must stay below 4 GiB.
inline constexpr uint64_t kMaxItemBytes = 0xFFFFFFFFull;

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

// Reads the first size bytes of the stored content fd into buffer. Throws
// kReadFailure when fewer are there.
void readStored(int fd, void* buffer, size_t size);

// Copies the stored content fd, recorded as size bytes, to the end of to.
// Throws kReadFailure when fd holds fewer or more, kDiskFull or
// kWriteFailure for to.
void copyStored(int from, int to, uint64_t size);

// Flushes fd to stable storage. Throws kDiskFull or kWriteFailure.
void syncFile(int fd);

// Opens the file a reader saves an item into: created or truncated, never
// through a symbolic link. Throws kOpenFailure.
FileDescriptor openSaveTarget(const char* path);

// Keeps blob files in place while a backup copies them. A backup holds the
// post office folder's shared lock (flock) from before it fixes the state
// of the database it copies until it has copied every file that state
// names; whatever removes blob files (the sweep of released files, the
// check's collection of orphans) first asks for the exclusive lock without
// waiting, and while a backup holds the folder it leaves the files for a
// later sweep. Commits are never held up: a backup's read transaction does
// not keep writers out, and a release that commits meanwhile keeps its file
// listed until the backup is done.
class BlobRemovalLock {
 public:
  enum class Kind {
    kCopy,    // waits for the lock; throws kDatabaseInaccessible if it cannot be had
    kRemove,  // never waits
  };
  BlobRemovalLock(const std::filesystem::path& postOfficeDirectory, Kind kind);

  // For kRemove: whether files may be removed now. True also where the
  // folder cannot be locked at all, since no backup could lock it either.
  bool mayRemove() const { return mayRemove_; }

 private:
  FileDescriptor folder_;
  bool mayRemove_ = true;
};

// The blobs/ folder of one post office.
class BlobFiles {
 public:
  explicit BlobFiles(const std::filesystem::path& postOfficeDirectory);

  // A blob file being written under a fresh random name. Removed on
  // destruction unless keep() was called after the commit naming it.
  class NewFile {
   public:
    NewFile(std::filesystem::path path, std::string name, FileDescriptor fd)
        : path_(std::move(path)), name_(std::move(name)), fd_(std::move(fd)) {}
    ~NewFile();
    NewFile(NewFile&& other) noexcept
        : path_(std::move(other.path_)),
          name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          kept_(other.kept_) {
      other.kept_ = true;  // the moved-from object removes nothing
    }
    NewFile& operator=(NewFile&&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }
    // Flushes the content and closes the file.
    void finish();
    // The file is named by a committed row now: never remove it.
    void keep() { kept_ = true; }

   private:
    std::filesystem::path path_;
    std::string name_;
    FileDescriptor fd_;
    bool kept_ = false;
  };

  // Creates the folder if needed and a new empty file in it.
  NewFile create();
  // Flushes the folder, so the names of files just made survive a power cut.
  void syncFolder();
  // Opens the blob file name for reading, checked to hold exactly size
  // bytes, the size recorded for it. Throws kReadFailure when it is gone or
  // holds another size (cut short or grown by damage or a bad restore).
  FileDescriptor open(const std::string& name, uint64_t size) const;
  // Checks the blob file name as open does, without keeping it open.
  void verify(const std::string& name, uint64_t size) const;
  // Removes the blob file name; answers whether it is gone (a file gone
  // already counts).
  bool remove(const std::string& name) const;

  const std::filesystem::path& folder() const { return folder_; }

  // The name of the folder inside a post office.
  static constexpr const char* kFolderName = "blobs";

 private:
  std::filesystem::path folder_;
};

}  // namespace postrix

// BlobFiles: the files of large item contents, kept in the blobs/ folder
// beside the database, and the blob streams of the SQLite store over them.
//
// A blob file is written whole, fsynced (with its folder) and only then
// named by a blobs row, so a committed row never names a missing or partial
// file; a crash before the commit leaves an orphan file, which `postrix-po
// check` collects. Files are never changed once written. Their permissions
// follow the database file's, so a post office shared by a group through
// its files' modes stays shared.
//
// Failures throw EngineError: kReadFailure, kWriteFailure, kDiskFull,
// kMaximumExceeded (4 GiB or more), kDatabaseInaccessible (the blobs folder
// cannot be used).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "postoffice/engine/Files.h"
#include "postoffice/store/BlobStream.h"

namespace postrix::sqlite {

class BlobFiles {
 public:
  explicit BlobFiles(const std::filesystem::path& postOfficeDirectory);

  // A blob file being written under a fresh random name. Removed on
  // destruction unless keep() was called after the commit naming it.
  class NewFile final : public store::NewBlob {
   public:
    NewFile(std::filesystem::path path, std::string name, engine::FileDescriptor fd)
        : path_(std::move(path)), name_(std::move(name)), fd_(std::move(fd)) {}
    ~NewFile() override;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }

    void write(const void* data, size_t size) override;
    uint64_t copyFrom(int fd, uint64_t limit) override;
    // Flushes the content and closes the file.
    void finish() override;
    uint64_t size() const override { return size_; }
    std::unique_ptr<store::ContentSource> openWritten() const override;
    void keep() override { kept_ = true; }

   private:
    std::filesystem::path path_;
    std::string name_;
    engine::FileDescriptor fd_;
    uint64_t size_ = 0;
    bool kept_ = false;
  };

  // Creates the folder if needed and a new empty file in it.
  std::unique_ptr<NewFile> create();
  // Flushes the folder, so the names of files just made survive a power cut.
  void syncFolder();
  // Opens the blob file name for reading, checked to hold exactly size
  // bytes, the size recorded for it. Throws kReadFailure when it is gone or
  // holds another size (cut short or grown by damage or a bad restore).
  engine::FileDescriptor open(const std::string& name, uint64_t size) const;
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
  engine::FileDescriptor folder_;
  bool mayRemove_ = true;
};

// The bytes of a blob file, read through a descriptor opened while its row
// was there: they stay readable if the file is removed meanwhile.
class FileSource final : public store::ContentSource {
 public:
  explicit FileSource(engine::FileDescriptor fd) : fd_(std::move(fd)) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override;
  uint64_t copyTo(int fd) override;

 private:
  engine::FileDescriptor fd_;
};

// The bytes of an item held in its row, copied out of it.
class InlineSource final : public store::ContentSource {
 public:
  explicit InlineSource(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override;
  uint64_t copyTo(int fd) override;

 private:
  std::string bytes_;
};

}  // namespace postrix::sqlite

// PostOffice: one opened post office folder and its database connection.
//
// Every session of the process on the same folder shares one PostOffice
// (looked up by the folder's canonical path); it closes when the last
// session holding it lets go. createPostOffice makes a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "postoffice/Database.h"

namespace postrix {

class PostOffice {
 public:
  enum class Access {
    kWrite,  // sessions: the post office must be writable
    kRead,   // tools that may only read: read-only where it cannot be written
  };

  // The open post office at path, opening it if no session of the process
  // holds it yet (a read-only one is never shared). Throws EngineError:
  // kPostOfficeNotFound when path is no folder or holds no post office
  // database; kDatabaseInaccessible when the database is damaged or not a
  // post office's, when the account may not read the post office (reason
  // permission-denied), or for kWrite when it may read but not write it
  // (reason read-only); kIncompatibleVersion when a newer engine made it.
  // A post office is writable when its file system is mounted read-write
  // and its folder, its database and those of its -wal, -shm and blobs/
  // that exist may be written by the account.
  static std::shared_ptr<PostOffice> open(const std::string& path, Access access = Access::kWrite);

  // Use open(); public only for make_shared. readOnlyWhy is empty for a
  // writable post office, else why it is read-only.
  PostOffice(std::filesystem::path directory, const std::filesystem::path& file,
             std::string readOnlyWhy = {});
  PostOffice(const PostOffice&) = delete;
  PostOffice& operator=(const PostOffice&) = delete;

  // The post office folder, canonical.
  const std::filesystem::path& directory() const { return directory_; }
  Connection& db() { return db_; }
  // Why the post office was opened read-only ("read-only file system"), or
  // empty when it was opened for writing.
  const std::string& readOnlyWhy() const { return readOnlyWhy_; }

  // Identifies a database file (device and inode), so that a post office
  // made anew at the same path is not served from the old one's connection.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  const FileIdentity& identity() const { return identity_; }

 private:
  std::filesystem::path directory_;
  std::string readOnlyWhy_;
  Connection db_;
  FileIdentity identity_;
};

// Makes a new post office in directory (created if missing; if it exists it
// must be empty) whose administrator is the local user administrator with
// password. The database is built under a temporary name and linked into
// place, so a failure leaves no post office behind. Throws EngineError:
// kNameAlreadyPresent when directory already holds a post office or anything
// else, kBadParam for an empty name, kNameTooLong for a name longer than
// kMaxAdministratorNameBytes, kDatabaseInaccessible when the folder or file
// cannot be made. The messages say which.
void createPostOffice(const std::filesystem::path& directory, std::string_view administrator,
                      std::string_view password);

// The checks createPostOffice makes before it makes anything, for callers
// that want to refuse early (before asking for a password). Throws as
// createPostOffice does.
void checkNewPostOffice(const std::filesystem::path& directory, std::string_view administrator);

}  // namespace postrix

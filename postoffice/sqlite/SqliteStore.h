// SqliteStore: the storage interface (store/Store.h) over one SQLite
// database in a post office folder, and the SQLite backend's entry points
// for the table of backends (postoffice/Backends.cpp).
//
// A post office here is a folder holding postoffice.db (in WAL mode, with
// its -wal and -shm files while open) and the blobs/ folder of large
// contents. Opening never creates a database: a folder without one is no
// post office.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Types.h"
#include "postoffice/sqlite/AddressStore.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/ImapStore.h"
#include "postoffice/sqlite/ListStore.h"
#include "postoffice/sqlite/MailStore.h"
#include "postoffice/sqlite/QueueStore.h"
#include "postoffice/store/Store.h"

namespace postrix::sqlite {

class SqliteStore final : public store::Store {
 public:
  // Opens the post office database file of the folder directory (which
  // must exist) and checks that this engine can serve it, adding what an
  // earlier version of the schema lacks. A location with a readOnlyWhy is
  // opened for reading only and changed in nothing. Throws as store::open
  // does, and kDatabaseInaccessible with Reason::kReadOnly when SQLite can
  // open the file for reading only although the checks before found it
  // writable (a security module, say).
  SqliteStore(engine::Location location, const std::filesystem::path& directory,
              const std::filesystem::path& file);

  store::DirectoryStore& directory() override { return directory_; }
  store::ListStore& lists() override { return lists_; }
  store::MailStore& mail() override { return mail_; }
  store::QueueStore& queue() override { return queue_; }
  store::AddressStore& addresses() override { return addresses_; }
  store::ImapStore& imap() override { return imap_; }

  // The connection's own change count and the commit stamp of the WAL index
  // (Connection::commitStamp).
  engine::ChangeMark changeMark() const override;
  // This connection's count of changes to the directory's tables and of
  // rollbacks (Connection::directoryChanges), and the commit stamp as it
  // stood when a commit by another connection was last seen: a stamp moved
  // from one seen before by a write transaction of this connection alone
  // (Connection::lastWriteHold) leaves it as it was.
  engine::ChangeMark directoryMark() const override;

  ~SqliteStore() override;

  void mapForBulkReads() override;
  bool holdSoleLock(std::string_view name) override;
  // The files stay locked as long as the store: always true.
  bool soleLocksHeld() override { return true; }
  void sweepReleased() override;
  std::vector<std::string> checkConsistency() override;
  std::vector<std::string> checkContents(std::vector<std::string>& notes) override;
  bool releaseReserve() noexcept override;
  bool restoreReserve() noexcept override;
  engine::BackupSummary backupTo(const std::string& destination) override;
  std::unique_ptr<store::CopyReader> copyReader() override;

  const engine::Location& location() const override { return location_; }
  std::chrono::milliseconds busyTimeout() const override {
    return std::chrono::milliseconds(db_.busyTimeout());
  }

  Connection& connection() { return db_; }
  // The post office folder, canonical.
  const std::filesystem::path& folder() const { return folder_; }

 protected:
  // Writes open with BEGIN IMMEDIATE, so a busy database is waited for by
  // the busy timeout rather than failing when a read turns into a write.
  void begin(Access access) override;
  void commit() override;
  void rollback() noexcept override { db_.rollback(); }

 private:
  engine::Location location_;
  std::filesystem::path folder_;
  Connection db_;
  // The files of the sole locks held (holdSoleLock), closed with the store.
  std::vector<int> soleLocks_;
  // The stamps of directoryMark: the last one seen, and the one it stood at
  // when another connection's commit was last seen.
  struct DirectoryStamps {
    Connection::CommitStamp seen;
    Connection::CommitStamp base;
  };
  mutable std::optional<DirectoryStamps> directoryStamps_;
  DirectoryStore directory_;
  ListStore lists_;
  MailStore mail_;
  QueueStore queue_;
  AddressStore addresses_;
  ImapStore imap_;
};

// --- The backend's entry points ---------------------------------------------

// Whether this backend serves path: every path that is no URI of another
// backend is a folder for SQLite.
bool servesPath(const std::string& path);
// The folder path names, canonical, with the identity of its database
// file, and why it is read-only if it is: a post office is writable when
// its file system is mounted read-write and its folder, its database and
// those of its -wal, -shm and blobs/ that exist may be written by the
// account. Throws kPostOfficeNotFound when path is no folder or holds no
// post office database, kDatabaseInaccessible (Reason::kPermissionDenied)
// when the account may not read it.
engine::Location locate(const std::string& path);
// A writable post office is opened with its space reserve at hand (the
// first opening makes the WAL index, which on a full disk takes it) and
// made whole again after.
std::unique_ptr<store::Store> open(const engine::Location& location);
// Moves the finished database file temporary, made in directory, to the
// post office's name there (never over a database that appeared meanwhile)
// and flushes the folder. Throws kNameAlreadyPresent when one did appear,
// kDatabaseInaccessible when the file cannot be linked or renamed.
void putDatabaseInPlace(const std::filesystem::path& temporary,
                        const std::filesystem::path& directory);
// Throws kNameAlreadyPresent when the folder exists and is not empty (or
// is no folder, or holds a post office).
void checkNew(const std::string& path);
// Makes the folder (if missing) and a new database in it, built under a
// temporary name, initialized, and linked into place, so a failure leaves
// no post office behind. Throws as checkNew, and kDatabaseInaccessible when
// the folder or file cannot be made.
void create(const std::string& path, const store::Initializer& initialize);
// Makes a new post office folder as create does, filled through a
// CopyWriter (Copy.h) in one transaction; its blob files are kept only
// once the database is in place.
void createCopy(const std::string& path, const std::function<void(store::CopyWriter&)>& fill);

}  // namespace postrix::sqlite

// PostOffice: one engine connection to one post office, and making new post
// offices. The threading contract of the engine is in Engine.h: a
// PostOffice, and everything opened through it, is used by one thread at a
// time; open one per thread.
//
//   engine::PostOffice::create(dir, "admin", password);
//   auto po = engine::PostOffice::open(dir);
//   engine::Session alice = engine::Session::signOn(*po, "alice", "secret");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"

namespace postrix::message {
class Composer;
}  // namespace postrix::message

namespace postrix::store {
class Store;
}  // namespace postrix::store

namespace postrix::engine {

class FolderReads;

// Prepares the libraries the engine uses. Call once before the first
// operation (calling again is harmless, from any thread). Answers false
// when they cannot start.
bool initialize() noexcept;

class PostOffice {
 public:
  // Where path's post office is, without opening it. Throws EngineError:
  // kPostOfficeNotFound when path names no post office (no folder, or one
  // without a post office database); kDatabaseInaccessible when the account
  // may not read it (Reason::kPermissionDenied), or, for Access::kWrite,
  // when it may read but not write it (Reason::kReadOnly).
  static Location locate(const std::string& path, Access access = Access::kWrite);

  // A new connection to the post office at path (or at location). Every
  // call opens a connection of its own; many may serve one post office in
  // one process and in many. Access::kRead opens a post office that cannot
  // be written for reading only (readOnlyWhy() says why). Throws
  // EngineError: as locate; kDatabaseInaccessible when the database is
  // damaged or not a post office's; kIncompatibleVersion when a newer
  // engine made it. Opening a post office made by an earlier version of the
  // engine may add what that version lacked (committed in a transaction of
  // its own).
  static std::unique_ptr<PostOffice> open(const std::string& path, Access access = Access::kWrite);
  static std::unique_ptr<PostOffice> open(const Location& location);

  // The checks create makes before it makes anything, for callers that
  // want to refuse early (before asking for a password). Throws
  // EngineError: kBadParam for an empty name, kNameTooLong for one longer
  // than kMaxAdministratorNameBytes, kBadParam when mailDomain (or, when it
  // is empty, hostMailDomain()) is no valid domain, kNameAlreadyPresent
  // when path holds a post office or anything else. The messages say which.
  static void checkNew(const std::string& path, std::string_view administrator,
                       std::string_view mailDomain = {});

  // Makes a new post office at path (a folder is created if missing; if it
  // exists it must be empty) whose administrator is the local user
  // administrator with password, and whose mail domain is mailDomain in
  // lower case (empty: the host's name, hostMailDomain() in Addresses.h).
  // The administrator gets its derived address and is the postmaster, who
  // receives mail to postmaster@ and abuse@ (Addresses::postmaster). Throws as checkNew, and
  // kDatabaseInaccessible when it cannot be made; a failure leaves no post
  // office behind. Commits before it returns.
  static void create(const std::string& path, std::string_view administrator,
                     std::string_view password, std::string_view mailDomain = {});

  // Copies the post office at source, one committed state of it, to the
  // folder destination while other connections go on using it (a read-only
  // source too). destination must not exist (it is made, readable by its
  // owner only) or be an empty folder; a backup that fails leaves nothing
  // in it. Throws EngineError: as open for source; kNameAlreadyPresent when
  // destination exists and is not an empty folder; kBadParam when it lies
  // inside the source; kReadFailure when a content the post office names is
  // missing or damaged; kDiskFull, kWriteFailure or kDatabaseInaccessible
  // when the copy cannot be written. The messages say which.
  static BackupSummary backup(const std::string& source, const std::string& destination);

  // What a copy copied: the rows of each table (store::CopyTable), by its
  // name, in the order they were copied.
  struct CopySummary {
    std::vector<std::pair<std::string, int64_t>> rows;
    int64_t of(std::string_view table) const;
  };
  // Called as a copy goes: the name of the table being copied and its rows
  // so far (every kCopyProgressRows rows, and once when the table is done).
  using CopyProgress = std::function<void(const char* table, int64_t rows, bool done)>;
  static constexpr int64_t kCopyProgressRows = 10000;

  // Copies the whole post office at source to destination, a post office
  // of any backend that does not exist yet (a folder that is not there or
  // is empty, a PostgreSQL schema that is not there): its directory, lists,
  // settings, mailboxes, folders and the IMAP view (UIDs, UIDVALIDITYs,
  // modification sequences, vanished UIDs), contents and attachments (each
  // stored once, as in the source), and the outbound queue with its state.
  // The source is read in one read transaction, one committed state of it,
  // while other connections go on writing; destination appears whole, or
  // not at all. Throws EngineError: as open for source; as store::checkNew
  // for destination (kNameAlreadyPresent when it exists); kBadParam when a
  // folder destination lies inside a folder source; kReadFailure for
  // contents that are damaged; kDiskFull, kWriteFailure or
  // kDatabaseInaccessible when the copy cannot be written.
  static CopySummary copy(const std::string& source, const std::string& destination,
                          const CopyProgress& progress = {});

  // A post office over a store opened already (store::open).
  explicit PostOffice(std::unique_ptr<store::Store> store);
  ~PostOffice();
  PostOffice(const PostOffice&) = delete;
  PostOffice& operator=(const PostOffice&) = delete;

  // Where this post office is, as located when it was opened.
  const Location& location() const;
  // Why the post office was opened for reading only, or empty when it was
  // opened for writing.
  const std::string& readOnlyWhy() const { return location().readOnlyWhy; }

  // The cheap change mark (Types.h): no lock, no query. Equal marks mean
  // nothing was committed to this post office in between, by anyone.
  ChangeMark changeMark() const;
  // changeMark, or one taken at most maxAge ago (Store::recentChangeMark).
  ChangeMark recentChangeMark(std::chrono::milliseconds maxAge) const;
  // The mark of the directory and the mailing lists alone
  // (store::Store::directoryMark): it stays equal across this connection's
  // own sends.
  ChangeMark directoryMark() const;
  // directoryMark, or one read at most kRecentDirectoryMark ago
  // (Store::recentDirectoryMark): for composing a draft, whose send checks
  // its sender and recipients again against the directory as it commits.
  ChangeMark recentDirectoryMark() const;
  static constexpr std::chrono::milliseconds kRecentDirectoryMark{10};

  // Runs body() in one read transaction, so that everything it reads
  // agrees; inside an open transaction it joins it. Throws what body throws
  // and the store's errors.
  template <typename Body>
  void read(Body&& body) {
    readWith([](void* b) { (*static_cast<std::remove_reference_t<Body>*>(b))(); }, &body);
  }

  // The name recorded as the post office's administrator. Throws
  // EngineError(kDatabaseInaccessible) when none is recorded.
  std::string administrator();

  // The messages waiting in the outbound queue, oldest first.
  std::vector<QueuedMessage> outboundQueue();

  // The post office's consistency check, as `postrix-po check` runs it:
  // the store's integrity check and the post office's rules; when they
  // find nothing, the contents kept outside the database, whose orphans it
  // removes (noted in the report; a read-only post office is checked as it
  // stands). Run it while no other process writes.
  CheckReport check();

  // Makes this connection's reads as cheap as they can be from here on, for
  // a process that reads much of the post office, as an export does: the
  // database is mapped into memory (store::Store::mapForBulkReads). A disk
  // that fails a read under a mapped page then raises SIGBUS in the
  // process instead of an EngineError: call it only where that signal is
  // handled.
  void mapForBulkReads();

  // Takes the lock called name (a word of a-z, such as "relayd") that one
  // connection at a time may hold for this post office, in any process,
  // for as long as this connection lives: answers false, without waiting,
  // when another holds it (store::Store::holdSoleLock). Throws
  // EngineError(kDatabaseInaccessible) when it cannot be taken.
  bool holdSoleLock(std::string_view name);
  // Whether the locks holdSoleLock took are still held
  // (store::Store::soleLocksHeld).
  bool soleLocksHeld();

  // The storage this connection runs on: for the engine's own classes.
  store::Store& store() { return *store_; }

  // What composes the standard form of the mail sent through this
  // connection, keeping the header fields that recur (message::Composer).
  message::Composer& composer();

  // The folders read at the current change mark, shared by the FolderViews
  // on this connection (FolderReads.h).
  FolderReads& folderReads();

 private:
  void readWith(void (*call)(void*), void* body);

  std::unique_ptr<store::Store> store_;
  std::unique_ptr<message::Composer> composer_;  // made when first needed
  std::unique_ptr<FolderReads> folderReads_;     // made when first needed
};

}  // namespace postrix::engine

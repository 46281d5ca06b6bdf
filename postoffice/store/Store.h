// Store: the storage interface of the post office engine. Everything the
// engine keeps goes through it; a backend (postoffice/sqlite, one folder
// each) implements it, and postoffice/Backends.cpp picks the backend for a
// post office path.
//
// What every implementation promises:
//
//   Atomicity. The changes of a write transaction become visible to every
//   connection together when it commits, or never: a body that throws
//   leaves nothing behind.
//   Isolation. A read transaction sees one committed state from its first
//   read to its end. While a writer's transaction is open, every other
//   connection sees the state before it; a writer sees its own changes.
//   Durability. A commit returns once its changes survive a crash of the
//   process and a power cut.
//   Ids. Entry, list, member, message, outbound and address ids ascend in the order
//   their rows are made and are never reused, not even after the row with
//   the highest id is removed. With one writer at a time (as SQLite runs)
//   they also become visible in that order.
//   Waiting. A connection that finds the post office busy waits for it up
//   to busyTimeout() before failing with kDatabaseLocked; a busy
//   post office never surfaces as an error while another writer is merely
//   writing. A transaction that lost a conflict is run again (Retry.h).
//   Threads. A Store is one connection: used by one thread at a time. Many
//   Stores may serve one post office, in one process and in many.
//
// Failures throw engine::EngineError (kDatabaseInaccessible, kDiskFull,
// kNameAlreadyPresent for a taken unique name, ...) or std::bad_alloc.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"
#include "postoffice/store/AddressStore.h"
#include "postoffice/store/Copy.h"
#include "postoffice/store/DirectoryStore.h"
#include "postoffice/store/ImapStore.h"
#include "postoffice/store/ListStore.h"
#include "postoffice/store/MailStore.h"
#include "postoffice/store/QueueStore.h"
#include "postoffice/store/Retry.h"

namespace postrix::store {

class Store {
 public:
  enum class Access { kRead, kWrite };

  Store() = default;
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- Transactions -------------------------------------------------------

  // Runs body() in one transaction and answers what it answers. write()
  // takes the write lock at the start (waiting as promised above) and
  // commits when body returns; read() gives body one consistent snapshot.
  // Whatever body throws rolls the transaction back and goes to the
  // caller. A body may run more than once (the retry rule), so it changes
  // nothing outside the store but its own locals. Called inside an open
  // transaction, both join it (no nesting, no retry of their own); a write
  // cannot join a read transaction (kDatabaseInaccessible).
  template <typename Body>
  decltype(auto) read(Body&& body) {
    return transact(Access::kRead, body);
  }
  template <typename Body>
  decltype(auto) write(Body&& body) {
    return transact(Access::kWrite, body);
  }
  bool inTransaction() const { return open_.has_value(); }

  // --- The rows -----------------------------------------------------------

  virtual DirectoryStore& directory() = 0;
  virtual ListStore& lists() = 0;
  virtual MailStore& mail() = 0;
  virtual QueueStore& queue() = 0;
  virtual AddressStore& addresses() = 0;
  virtual ImapStore& imap() = 0;

  // --- The change mark ----------------------------------------------------

  // A mark of what this connection has seen: cheap (no lock, no query), so
  // it can be taken on every call. Equal marks mean nothing was committed
  // in between by any connection of any process (engine::ChangeMark).
  virtual engine::ChangeMark changeMark() const = 0;
  // The same for the directory and the mailing lists alone (entries, their
  // settings, lists, members and addresses): equal marks mean none of them changed in
  // between, through any connection. A backend may keep it equal across
  // this connection's own commits that left them alone, so that what a
  // session found of them holds across its own sends; every change this
  // connection makes to them, and every rollback, moves it.
  virtual engine::ChangeMark directoryMark() const { return changeMark(); }
  // changeMark, or the one this connection took at most maxAge ago when it
  // has ended no writing transaction since: for a listing served a few rows a call
  // from what it read, which need not ask the server again on each call. A
  // backend whose changeMark asks nothing answers changeMark.
  virtual engine::ChangeMark recentChangeMark(std::chrono::milliseconds maxAge) const {
    (void)maxAge;
    return changeMark();
  }
  // directoryMark, or the one this connection read at most maxAge ago
  // (outside a transaction, or in a write's commit) when it has ended no
  // writing transaction since: for calls whose findings a write checks
  // again in its own transaction (a draft's sender and recipients, which
  // the send finds afresh when the directory moved). A backend whose
  // directoryMark asks nothing answers directoryMark.
  virtual engine::ChangeMark recentDirectoryMark(std::chrono::milliseconds maxAge) const {
    (void)maxAge;
    return directoryMark();
  }

  // --- Reading much ---------------------------------------------------------

  // Asks that this connection's reads cost as little as they can from here
  // on, for a process that reads much of the post office (an export): the
  // SQLite store maps its database file into memory. A read error of the
  // disk under a mapped page then reaches the process as the signal SIGBUS,
  // not as an EngineError, so only a process that handles that signal
  // should ask. A backend may ignore it.
  virtual void mapForBulkReads() {}

  // --- One process at a time ----------------------------------------------

  // Takes the lock called name (a word of a-z, such as "relayd"), which one
  // connection at a time holds per post office, in any process, for as long
  // as it lives; answers false, without waiting, when another connection
  // holds it. Throws EngineError(kDatabaseInaccessible) when it cannot be
  // taken. (SQLite: flock of the file NAME.lock in the post office folder;
  // PostgreSQL: a session advisory lock of the name and the schema.)
  virtual bool holdSoleLock(std::string_view name) = 0;
  // Whether every lock holdSoleLock took is still this connection's, for a
  // process that holds one for long (ask every few seconds). SQLite: the
  // file lock stays as long as the store, so always true. PostgreSQL: a
  // lost session took them with it; the connection takes them again on a
  // new one, and answers false when the server cannot be reached or
  // another connection took one in the gap (then it is not had back).
  virtual bool soleLocksHeld() = 0;

  // --- Housekeeping -------------------------------------------------------

  // Removes what committed removals released and the backend keeps outside
  // its database (SQLite: blob files). Runs its own transaction, so call it
  // outside one; a failure leaves the rest for the next call.
  virtual void sweepReleased() = 0;
  // The backend's own integrity check, then the post office's rules over
  // its rows (the administrator is a local user; nothing refers to what is
  // gone; reference counts match; no orphans): one line per problem.
  virtual std::vector<std::string> checkConsistency() = 0;
  // Contents kept outside the database: one line per one that is missing
  // or of the wrong size; collects what nothing names any more, noting each
  // removal in notes. A read-only store, or one a backup is copying,
  // removes nothing and notes what it left.
  virtual std::vector<std::string> checkContents(std::vector<std::string>& notes) = 0;

  // The space reserve: room the backend keeps in hand so that deleting
  // still works on a full disk (SQLite: a file beside the database).
  // releaseReserve gives it back to the file system and answers whether
  // that freed anything; restoreReserve makes it whole where there is room
  // and answers whether it is. Neither ever fails an operation: a backend
  // without a reserve answers false. freeingSpace (below) uses them.
  virtual bool releaseReserve() noexcept = 0;
  virtual bool restoreReserve() noexcept = 0;

  // Copies the post office, one committed state of it, to destination,
  // which must not exist or be an empty folder, while other connections go
  // on using it; a failure leaves nothing there. Throws EngineError:
  // kNameAlreadyPresent when destination is in use, kBadParam when it lies
  // inside the post office, kReadFailure for contents that are damaged,
  // kDiskFull, kWriteFailure or kDatabaseInaccessible when the copy cannot
  // be written.
  virtual engine::BackupSummary backupTo(const std::string& destination) = 0;

  // A reader of every row of the post office in the form a copy takes
  // (Copy.h), for use inside one read transaction of this store, which it
  // must not outlive: all it reads is that one committed state.
  virtual std::unique_ptr<CopyReader> copyReader() = 0;

  // Where this post office is.
  virtual const engine::Location& location() const = 0;
  // How long a busy post office is waited for.
  virtual std::chrono::milliseconds busyTimeout() const = 0;

 protected:
  // Open, commit and roll back the one transaction of this connection.
  // rollback() is also called after a failed begin or commit.
  virtual void begin(Access access) = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

 private:
  template <typename Body>
  decltype(auto) transact(Access access, Body& body);

  std::optional<Access> open_;
};

// Runs operation, which frees space (removing mail or entries); when it
// fails for a full disk, releases the store's reserve and runs it once
// more. operation must have undone what it began when it throws (its
// transaction rolled back).
template <typename Operation>
decltype(auto) freeingSpace(Store& store, Operation&& operation) {
  try {
    return operation();
  } catch (const engine::EngineError& error) {
    if (error.code() != engine::Errc::kDiskFull || !store.releaseReserve()) throw;
  }
  return operation();
}

// --- Opening post offices --------------------------------------------------

// What a new post office starts with, written in its first transaction.
using Initializer = std::function<void(Store&)>;

// These pick the backend that serves path (postoffice/Backends.cpp). Each
// throws EngineError: kPostOfficeNotFound when path names no post office,
// kDatabaseInaccessible when it is damaged or not a post office's, or when
// the account may not read it (Reason::kPermissionDenied),
// kIncompatibleVersion when a newer engine made it. locate tells in the
// location why a post office can only be read; open opens such a one for
// reading only.
engine::Location locate(const std::string& path);
std::unique_ptr<Store> open(const engine::Location& location);
// Throws kNameAlreadyPresent when a post office cannot be made at path (one
// is there, or something else is), with a message that says which.
void checkNew(const std::string& path);
// Makes a new post office at path and runs initialize in its first write
// transaction; a failure leaves no post office behind.
void create(const std::string& path, const Initializer& initialize);

// --- Transactions (template) -----------------------------------------------

template <typename Body>
decltype(auto) Store::transact(Access access, Body& body) {
  if (open_) {
    if (access == Access::kWrite && *open_ == Access::kRead) {
      throw engine::EngineError(engine::Errc::kDatabaseInaccessible,
                                "a write cannot join a read transaction");
    }
    return body();
  }
  // Rolls back on every way out but commit().
  struct Scope {
    Store& store;
    bool done = false;
    Scope(Store& s, Access a) : store(s) {
      try {
        store.begin(a);
      } catch (...) {
        store.rollback();
        throw;
      }
      store.open_ = a;
    }
    ~Scope() {
      if (done) return;
      store.open_.reset();
      store.rollback();
    }
    void commit() {
      store.commit();
      store.open_.reset();
      done = true;
    }
  };
  return retryOnConflict(busyTimeout(), [&]() -> decltype(auto) {
    Scope scope(*this, access);
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      scope.commit();
    } else {
      auto result = body();
      scope.commit();
      return result;
    }
  });
}

}  // namespace postrix::store

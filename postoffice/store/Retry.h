// The retry rule of the storage interface: a transaction that lost a
// conflict with another writer is run again, within the store's busy
// timeout.
//
// A backend throws Conflict when the database refused a transaction that
// may well succeed if run again: a serialization failure or a deadlock
// (PostgreSQL), a snapshot that went stale before the first write (SQLite).
// It has rolled the transaction back when it throws. A connection to the
// server lost before the commit was asked for (PostgreSQL: a restart, a
// network cut) is one too: the server rolled its transaction back, and the
// run again begins on a new connection. Waiting for a lock is not a
// conflict: backends wait for those themselves (SQLite's busy
// timeout, PostgreSQL's lock_timeout) and answer kDatabaseLocked when the
// wait runs out.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "postoffice/engine/Error.h"

namespace postrix::store {

// A conflict that is run again until the budget is spent is then a lock
// that could not be had: kDatabaseLocked; or, where the backend says so
// (a lost connection), what it stands for then (kDatabaseInaccessible).
class Conflict : public engine::EngineError {
 public:
  explicit Conflict(std::string message, engine::Errc spent = engine::Errc::kDatabaseLocked)
      : EngineError(spent, std::move(message)) {}
};

// Runs attempt() and answers what it answers. When it throws Conflict, runs
// it again after a short pause that grows with each try (1 ms, 2 ms, up to
// 16 ms), for as long as budget allows; the Conflict of the last try goes to
// the caller. Any other exception goes to the caller at once.
template <typename Attempt>
decltype(auto) retryOnConflict(std::chrono::milliseconds budget, Attempt&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (int tries = 1;; ++tries) {
    try {
      return attempt();
    } catch (const Conflict&) {
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(tries - 1, 4)));
  }
}

}  // namespace postrix::store

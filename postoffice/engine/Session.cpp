// Signing on, and what a session knows of its user.
#include "postoffice/engine/Session.h"

#include "postoffice/engine/Password.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// Re-hashes a password whose stored hash uses outdated settings. Signing on
// has succeeded already, so a failure here only leaves the old hash.
void refreshHash(store::Store& store, const DirectoryEntry& entry, std::string_view password) {
  try {
    std::string hash = hashPassword(password);
    store.write([&] { store.directory().setPasswordHash(entry.id, hash); });
  } catch (const EngineError&) {
  }
}

}  // namespace

Session Session::signOn(PostOffice& postOffice, std::string_view name, std::string_view password) {
  store::Store& store = postOffice.store();
  auto entry = store.directory().findByName(name);
  if (!entry) throw EngineError(Errc::kUnknownUser, "no such user");
  if (entry->type != kEntryTypeLocalUser) {
    throw EngineError(Errc::kRemoteUserNoLocalAccess, "the entry is not a local user");
  }
  // An entry without a password cannot sign on.
  if (!entry->passwordHash || !verifyPassword(*entry->passwordHash, password)) {
    throw EngineError(Errc::kIncorrectPassword, "incorrect password");
  }
  if (passwordNeedsRehash(*entry->passwordHash)) refreshHash(store, *entry, password);
  return Session(postOffice, entry->id);
}

void Session::checkUser() {
  // Another session, or another process, may have removed the user. While
  // nothing has been committed since the entry was last found, it is there
  // still, and a call needs no read transaction of its own to know it.
  const ChangeMark now = postOffice_->changeMark();
  if (userSeen_.matches(now)) return;
  if (!postOffice_->store().directory().exists(userId_)) {
    throw EngineError(Errc::kUnknownUser, "the session's user is no longer in the directory");
  }
  userSeen_ = now;
}

std::string Session::userName() {
  auto entry = postOffice_->store().directory().findById(userId_);
  if (!entry)
    throw EngineError(Errc::kUnknownUser, "the session's user is no longer in the directory");
  return entry->name;
}

bool Session::isAdministrator() {
  const ChangeMark now = postOffice_->changeMark();
  if (adminSeen_.matches(now)) return administrator_;
  administrator_ = postOffice_->store().directory().administratorId() == userId_;
  adminSeen_ = now;
  return administrator_;
}

}  // namespace postrix::engine

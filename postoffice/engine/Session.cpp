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
  // the directory has not changed since the entry was last found, it is
  // there still, and a call needs no read transaction of its own to know it.
  checkUser(postOffice_->directoryMark());
}

void Session::checkUser(const ChangeMark& now) {
  if (userSeen_.matches(now)) return;
  if (!postOffice_->store().directory().exists(userId_)) {
    throw EngineError(Errc::kUnknownUser, "the session's user is no longer in the directory");
  }
  userSeen_ = now;
}

std::string Session::userName() {
  const ChangeMark now = postOffice_->directoryMark();
  if (nameSeen_.matches(now)) return name_;
  auto entry = postOffice_->store().directory().findById(userId_);
  if (!entry)
    throw EngineError(Errc::kUnknownUser, "the session's user is no longer in the directory");
  name_ = entry->name;
  nameSeen_ = now;
  return name_;
}

const Recipient* Session::knownRecipient(const std::string& name, const ChangeMark& now) const {
  if (!recipientsSeen_.matches(now)) return nullptr;
  auto found = recipients_.find(name);
  return found == recipients_.end() ? nullptr : &found->second;
}

void Session::rememberRecipient(const std::string& name, const Recipient& recipient,
                                const ChangeMark& before) {
  // A few names a session writes to often; bounded whatever it sends.
  constexpr size_t kMaxKnownRecipients = 256;
  if (!recipientsSeen_.matches(before) || recipients_.size() >= kMaxKnownRecipients) {
    recipients_.clear();
    recipientsSeen_ = before;
  }
  recipients_.insert_or_assign(name, recipient);
}

Session::Writing& Session::writing(const ChangeMark& now) {
  // Bounded whatever the session sends.
  constexpr size_t kMaxWrittenRecipients = 256;
  if (!writing_.seen.matches(now) || writing_.to.size() >= kMaxWrittenRecipients) {
    writing_ = Writing{};
    writing_.seen = now;
  }
  return writing_;
}

bool Session::isAdministrator() {
  const ChangeMark now = postOffice_->directoryMark();
  if (adminSeen_.matches(now)) return administrator_;
  administrator_ = postOffice_->store().directory().administratorId() == userId_;
  adminSeen_ = now;
  return administrator_;
}

}  // namespace postrix::engine

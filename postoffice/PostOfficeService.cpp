// The process's engine, the statuses of the engine's conditions, and the
// checks shared by every area of operations.
#include "postoffice/PostOfficeService.h"

#include <utility>

namespace postrix {

// Creates the service on the first call and returns that same object on every later one, so its
// handles and open connections are shared by all callers. Operations reach a session through
// signedOn and a post office through connect, and both report failure by throwing. run() catches
// what they throw and uses statusFor and reasonWord to turn engine errors into answers.
MessagingService& postOfficeEngine() {
  static PostOfficeService engine;
  return engine;
}

StatusCode statusFor(engine::Errc code) {
  using engine::Errc;
  switch (code) {
    case Errc::kBadParam:
      return kBadParam;
    case Errc::kNameNotFound:
      return kNameNotFound;
    case Errc::kOpenFailure:
      return kOpenFailure;
    case Errc::kReadFailure:
      return kReadFailure;
    case Errc::kWriteFailure:
      return kWriteFailure;
    case Errc::kNoRecipients:
      return kNoRecipients;
    case Errc::kRecipientNotFound:
      return kRecipientNotFound;
    case Errc::kInvalidMessage:
      return kInvalidMessage;
    case Errc::kGroupMemberIsPostOffice:
      return kGroupMemberIsPostOffice;
    case Errc::kNameTooLong:
      return kNameTooLong;
    case Errc::kNameAlreadyPresent:
      return kNameAlreadyPresent;
    case Errc::kRemoteUserNoLocalAccess:
      return kRemoteUserNoLocalAccess;
    case Errc::kPostOfficeNotFound:
      return kPostOfficeNotFound;
    case Errc::kIncompatibleVersion:
      return kIncompatibleVersion;
    case Errc::kDatabaseLocked:
      return kDatabaseLocked;
    case Errc::kDatabaseInaccessible:
      return kDatabaseInaccessible;
    case Errc::kUnknownUser:
      return kUnknownUser;
    case Errc::kPermissionDenied:
      return kPermissionDenied;
    case Errc::kIncorrectPassword:
      return kIncorrectPassword;
    case Errc::kInsufficientMemory:
      return kInsufficientMemory;
    case Errc::kDiskFull:
      return kDiskFull;
    case Errc::kMaximumExceeded:
      return kMaximumExceeded;
  }
  // Reached only by a value with no case above; it gets the same status run() gives an
  // unrecognised exception.
  return kDatabaseInaccessible;
}

const char* reasonWord(engine::Reason reason) {
  switch (reason) {
    case engine::Reason::kReadOnly:
      return kReasonReadOnly;
    case engine::Reason::kPermissionDenied:
      return kReasonPermissionDenied;
    case engine::Reason::kNone:
      break;
  }
  // With nullptr kept as the last reason, StatusReason answers nullptr even for a matching status.
  return nullptr;
}

SessionObject& PostOfficeService::signedOn(Handle session) {
  auto& object = handles_.get<SessionObject>(session);
  // Runs after the handle lookup, so a bad handle is reported before a removed user.
  object.session().checkUser();
  return object;
}

std::shared_ptr<engine::PostOffice> PostOfficeService::connect(const char* path) {
  engine::Location location = engine::PostOffice::locate(path);
  if (auto found = postOffices_.find(location.key); found != postOffices_.end()) {
    // Locking yields null once the last session has let go; otherwise it keeps the connection
    // alive during the comparison.
    auto open = found->second.lock();
    // The same post office still: one made anew in its place is another.
    if (open && open->location().identity == location.identity) return open;
  }
  // Opening comes before the table is touched, so a throw here leaves the existing entry as it
  // was.
  std::shared_ptr<engine::PostOffice> postOffice = engine::PostOffice::open(location);
  // Replaces an expired entry or one for an earlier database at this key; sessions on the earlier
  // one keep their own shared_ptr. The local postOffice keeps the new entry from counting as
  // expired in the sweep below.
  postOffices_[location.key] = postOffice;
  // Drop expired entries so the table stays the size of what is open.
  std::erase_if(postOffices_, [](const auto& entry) { return entry.second.expired(); });
  return postOffice;
}

}  // namespace postrix

// The names of the engine's conditions.
#include "postoffice/engine/Error.h"

namespace postrix::engine {

const char* errcName(Errc code) noexcept {
  switch (code) {
    case Errc::kBadParam:
      return "bad parameter";
    case Errc::kNameNotFound:
      return "name not found";
    case Errc::kOpenFailure:
      return "file cannot be opened";
    case Errc::kReadFailure:
      return "read failure";
    case Errc::kWriteFailure:
      return "write failure";
    case Errc::kNoRecipients:
      return "no recipients";
    case Errc::kRecipientNotFound:
      return "recipient not found";
    case Errc::kInvalidMessage:
      return "no such message";
    case Errc::kGroupMemberIsPostOffice:
      return "a post office cannot be a list member";
    case Errc::kNameTooLong:
      return "name too long";
    case Errc::kNameAlreadyPresent:
      return "name already present";
    case Errc::kRemoteUserNoLocalAccess:
      return "not a local user";
    case Errc::kPostOfficeNotFound:
      return "post office not found";
    case Errc::kIncompatibleVersion:
      return "made by a newer version";
    case Errc::kDatabaseLocked:
      return "database cannot be locked";
    case Errc::kDatabaseInaccessible:
      return "database cannot be accessed";
    case Errc::kUnknownUser:
      return "unknown user";
    case Errc::kPermissionDenied:
      return "permission denied";
    case Errc::kIncorrectPassword:
      return "incorrect password";
    case Errc::kInsufficientMemory:
      return "insufficient memory";
    case Errc::kDiskFull:
      return "disk full";
    case Errc::kMaximumExceeded:
      return "maximum exceeded";
  }
  return "unknown condition";
}

}  // namespace postrix::engine

// EngineError: the one exception type of the post office engine, and Errc,
// the conditions it names.
//
// Code of the engine and of its storage backends throws EngineError with the
// condition an operation failed on; callers above the engine decide what to
// answer for it (the seam's adapter turns each into its StatusCode, see
// PostOfficeService.cpp). The message is for diagnostics (postrix-po prints
// it) and never holds a password. A Reason may go with it where the
// condition alone does not say why (read-only, permission denied). Out of
// memory is std::bad_alloc, as everywhere in C++.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace postrix::engine {

enum class Errc {
  kBadParam,                 // an argument the operation cannot take
  kNameNotFound,             // no entry, list, member or folder of that name
  kOpenFailure,              // a file named by the caller cannot be opened
  kReadFailure,              // reading a file failed
  kWriteFailure,             // writing or flushing a file failed
  kNoRecipients,             // a draft sent to no one
  kRecipientNotFound,        // a recipient name found nowhere
  kInvalidMessage,           // no such message in the mailbox (any longer)
  kGroupMemberIsPostOffice,  // post offices cannot be list members
  kNameTooLong,              // a name or text longer than its field
  kNameAlreadyPresent,       // the name is taken (or the folder is in use)
  kRemoteUserNoLocalAccess,  // the entry is not a local user
  kPostOfficeNotFound,       // the path holds no post office
  kIncompatibleVersion,      // the post office was made by a newer engine
  kDatabaseLocked,           // another writer held the lock past the busy timeout
  kDatabaseInaccessible,     // the store cannot be read or written
  kUnknownUser,              // the user is not (or no longer) in the directory
  kPermissionDenied,         // the session may not make this change
  kIncorrectPassword,        // the password does not match
  kInsufficientMemory,       // a library ran out of memory
  kDiskFull,                 // no space left (or over quota)
  kMaximumExceeded,          // a size or id past its limit
};

// Why a condition arose, where the condition alone does not say.
enum class Reason {
  kNone,
  kReadOnly,          // the post office may be read, not written
  kPermissionDenied,  // the account may not read the post office
};

// A short English name of code, for messages.
const char* errcName(Errc code) noexcept;

class EngineError : public std::exception {
 public:
  explicit EngineError(Errc code, std::string message = {}, Reason reason = Reason::kNone)
      : code_(code), message_(std::move(message)), reason_(reason) {
    if (message_.empty()) message_ = std::string("post office engine: ") + errcName(code_);
  }

  Errc code() const noexcept { return code_; }
  Reason reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Errc code_;
  std::string message_;
  Reason reason_;
};

}  // namespace postrix::engine

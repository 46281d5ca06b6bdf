// The process's engine and the checks shared by every area of operations.
#include "postoffice/PostOfficeService.h"

#include "postoffice/DirectoryStore.h"

namespace postrix {

MessagingService& postOfficeEngine() {
  static PostOfficeService engine;
  return engine;
}

SessionObject& PostOfficeService::signedOn(Handle session) {
  auto& object = handles_.get<SessionObject>(session);
  // Another session, or another process, may have removed the user. While
  // nothing has been committed since the entry was last found, it is there
  // still, and a call needs no read transaction of its own to know it.
  Connection& db = object.postOffice().db();
  const CommitMark now = CommitMark::of(db);
  if (object.userSeen().matches(now)) return object;
  if (!DirectoryStore(db).exists(object.entryId())) {
    throw EngineError(kUnknownUser, "the session's user is no longer in the directory");
  }
  object.userSeen() = now;
  return object;
}

const std::filesystem::path* PostOfficeService::postOfficeDirectoryOf(Handle handle) noexcept {
  try {
    Handle session = handles_.get<HandleObject>(handle).session();
    return &handles_.get<SessionObject>(session != 0 ? session : handle).postOffice().directory();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace postrix

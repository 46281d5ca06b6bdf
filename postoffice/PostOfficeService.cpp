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
  // Another session, or another process, may have removed the user.
  if (!DirectoryStore(object.postOffice().db()).exists(object.entryId())) {
    throw EngineError(kUnknownUser, "the session's user is no longer in the directory");
  }
  return object;
}

}  // namespace postrix

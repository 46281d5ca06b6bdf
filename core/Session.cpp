// The process-wide sessionTable and the lookups on it.
#include "core/Session.h"

#include <tcl.h>

#include <cstring>

#include "core/Allocation.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

Tcl_HashTable sessionTable;
bool sessionTableReady = false;

// The interpreter's mark that it holds a start of the service: present or
// absent; its value is only ever this address.
constexpr const char* kServiceStartKey = "postrix::serviceStart";
char serviceStartMark;

// The administrator test's buffers: attribute 302 and the session entity.
char administratorName[256];
AttributeDescriptor administratorDescriptor;
EntityRecord sessionEntity;

}  // namespace

Tcl_HashTable* sessionTableForCommands() { return &sessionTable; }

void initSessionTable() {
  if (sessionTableReady) return;
  Tcl_InitHashTable(&sessionTable, TCL_STRING_KEYS);
  sessionTableReady = true;
}

SessionRecord* findSession(const char* id) {
  if (!sessionTableReady) return nullptr;
  Tcl_HashEntry* entry = Tcl_FindHashEntry(&sessionTable, id);
  return entry ? static_cast<SessionRecord*>(Tcl_GetHashValue(entry)) : nullptr;
}

bool holdsServiceStart(Tcl_Interp* interp) {
  return Tcl_GetAssocData(interp, kServiceStartKey, nullptr) != nullptr;
}

void setHoldsServiceStart(Tcl_Interp* interp, bool holds) {
  if (holds) {
    Tcl_SetAssocData(interp, kServiceStartKey, nullptr, &serviceStartMark);
  } else {
    Tcl_DeleteAssocData(interp, kServiceStartKey);
  }
}

bool isAdministratorLogin(const SessionRecord* session) {
  administratorDescriptor = {kSessionAdministrator, sizeof administratorName, administratorName};
  std::memset(administratorName, 0, sizeof administratorName);
  StatusCode attributes =
      messagingService().GetSessionAttributes(session->serviceSession, 1, &administratorDescriptor);
  StatusCode entity = messagingService().GetSessionEntity(session->serviceSession, &sessionEntity);
  if (attributes != 0 || entity != 0) return false;
  // The service terminates both texts; the comparison must not rely on it.
  administratorName[sizeof administratorName - 1] = '\0';
  sessionEntity.name[sizeof sessionEntity.name - 1] = '\0';
  return std::strcmp(administratorName, sessionEntity.name) == 0;
}

void closeAllSessionsForTesting() {
  if (!sessionTableReady) return;
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(&sessionTable, &search); entry;
       entry = Tcl_NextHashEntry(&search)) {
    freeBlock(static_cast<char*>(Tcl_GetHashValue(entry)));
    Tcl_DeleteHashEntry(entry);
  }
}

}  // namespace postrix

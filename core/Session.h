// The registry of open sessions: the process-wide sessionTable, keyed by
// session id ("user1", "admin2"), and the lookups every command makes.
#pragma once

#include <tcl.h>

#include <cstdint>

#include "service/Records.h"

namespace postrix {

// One open session: the service session and the containers opened with it.
struct SessionRecord {
  Handle serviceSession;
  Handle inbox;         // 0 in an administrator session
  Handle directory;     // address book ""
  Handle mailingLists;  // "PO_PUBLIC" (administrator) or "PO_PRIVATE" (user)
  uint16_t isAdmin;
};

// Prepares the process-wide sessionTable once; later calls do nothing, so
// every interpreter of the process shares one table.
void initSessionTable();

// The session stored under id, or null. Ids match byte for byte.
SessionRecord* findSession(const char* id);

// Whether interp's load of the package holds a start of the messaging
// service that no prx_Stop of interp has released yet. Starts are counted
// by the service for the whole process; each interpreter releases only the
// one it made, so one interpreter's prx_Stop cannot end another's service.
bool holdsServiceStart(Tcl_Interp* interp);
void setHoldsServiceStart(Tcl_Interp* interp, bool holds);

// Whether the open session is signed on as the post office administrator:
// session attribute 302 equals the name of the session's entity.
bool isAdministratorLogin(const SessionRecord* session);

}  // namespace postrix

namespace postrix {

// Test support: removes every session from the table and frees the records
// without calling the service. The session number counter is not reset.
void closeAllSessionsForTesting();

}  // namespace postrix

struct Tcl_HashTable;

namespace postrix {

// The table itself, for the session commands that add and remove entries.
Tcl_HashTable* sessionTableForCommands();

}  // namespace postrix

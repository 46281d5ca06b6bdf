// The session commands: prx_Open, prx_Close, prx_Stop and prx_Query.
#include <tcl.h>

#include <cstdio>
#include <cstring>

#include "core/Allocation.h"
#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "core/StatusText.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// Supplies the number of the next session id; shared by administrator and
// user ids, never reset, so ids are not reused within a process.
uint32_t nextSessionNumber = 1;

// prx_Query's capability text: at most 16 bytes with its terminator.
char capabilityText[16];

// Closes the containers of a session and the session itself, in the order
// prx_Close and prx_Stop use, and answers which closes failed.
struct CloseFailures {
  bool inbox = false, directory = false, mailingLists = false, session = false;
};

CloseFailures closeSessionRecord(const SessionRecord* record) {
  MessagingService& service = messagingService();
  CloseFailures failed;
  if (!record->isAdmin) failed.inbox = service.CloseMessageContainer(record->inbox) != 0;
  failed.directory = service.CloseAddressBook(record->directory) != 0;
  failed.mailingLists = service.CloseAddressBook(record->mailingLists) != 0;
  failed.session = service.CloseSession(record->serviceSession) != 0;
  return failed;
}

}  // namespace

/*
 * prx_Open poPath poName poPassword
 *
 * Results: the new session id ("user1", "admin2") or an error text.
 * Side effects: signs on to the post office; opens the inbox (user sessions
 * only), the directory and the mailing lists; adds the session to the
 * table. A failing open releases what it opened and leaves no trace.
 */
int prxOpenCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 4) return errorResult(interp, "Wrong args. Expected poPath poName poPassword");
  MessagingService& service = messagingService();
  auto* record = reinterpret_cast<SessionRecord*>(allocBlock(sizeof(SessionRecord)));
  std::memset(record, 0, sizeof *record);

  StatusCode status =
      service.OpenSession(argv[1], argv[2], argv[3], 100, 16, &record->serviceSession);
  if (status != 0) {
    freeBlock(reinterpret_cast<char*>(record));
    return statusError(interp, "Error. Opening session. ", status);
  }

  if (isAdministratorLogin(record)) {
    record->inbox = 0;
    record->isAdmin = 1;
  } else {
    record->isAdmin = 0;
    status = service.OpenMessageContainer(record->serviceSession, nullptr, &record->inbox);
    if (status != 0) {
      statusError(interp, "Error. Opening inbox. ", status);
      service.CloseSession(record->serviceSession);
      freeBlock(reinterpret_cast<char*>(record));
      return TCL_ERROR;
    }
  }

  status = service.OpenAddressBook(record->serviceSession, "", &record->directory);
  if (status != 0) {
    statusError(interp, "Error. Opening directory. ", status);
    service.CloseSession(record->serviceSession);
    if (!record->isAdmin) service.CloseMessageContainer(record->inbox);
    freeBlock(reinterpret_cast<char*>(record));
    return TCL_ERROR;
  }

  status = service.OpenAddressBook(
      record->serviceSession, record->isAdmin ? "PO_PUBLIC" : "PO_PRIVATE", &record->mailingLists);
  if (status != 0) {
    statusError(interp, "Error. Opening mailing lists. ", status);
    service.CloseSession(record->serviceSession);
    if (!record->isAdmin) service.CloseMessageContainer(record->inbox);
    service.CloseAddressBook(record->directory);
    freeBlock(reinterpret_cast<char*>(record));
    return TCL_ERROR;
  }

  // Skip any id still in use after the counter wraps.
  char id[32];
  Tcl_HashEntry* entry;
  int isNew = 0;
  do {
    std::snprintf(id, sizeof id, record->isAdmin ? "admin%u" : "user%u", nextSessionNumber);
    ++nextSessionNumber;
    entry = Tcl_CreateHashEntry(sessionTableForCommands(), id, &isNew);
  } while (!isNew);
  Tcl_SetHashValue(entry, record);
  Tcl_SetResult(interp, id, TCL_VOLATILE);
  return TCL_OK;
}

/*
 * prx_Close sessionId
 *
 * Results: "ok.", preceded by a text for each close that failed.
 * Side effects: closes the session's containers and the session, and
 * removes it from the table whatever the closes answered.
 */
int prxCloseCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  Tcl_HashEntry* entry = Tcl_FindHashEntry(sessionTableForCommands(), argv[1]);
  if (!entry) return errorResult(interp, "Error. Session not open.");
  auto* record = static_cast<SessionRecord*>(Tcl_GetHashValue(entry));

  Tcl_ResetResult(interp);
  CloseFailures failed = closeSessionRecord(record);
  if (failed.inbox) Tcl_AppendResult(interp, " Error. Cannot close inbox.", nullptr);
  if (failed.directory) Tcl_AppendResult(interp, " Error. Cannot close directory.", nullptr);
  if (failed.mailingLists) {
    Tcl_AppendResult(interp, " Error. Cannot close mailing list.", nullptr);
  }
  if (failed.session) Tcl_AppendResult(interp, " Error. Cannot close session.", nullptr);

  Tcl_DeleteHashEntry(entry);
  freeBlock(reinterpret_cast<char*>(record));
  Tcl_AppendResult(interp, "ok.", nullptr);
  return TCL_OK;
}

/*
 * prx_Stop
 *
 * Results: each closed session's id followed by " closed. ", then "ok." or
 * the text of a failing stop of the service.
 * Side effects: closes every session of the process, whichever interpreter
 * opened it, then releases this interpreter's start of the service; a
 * start already released answers as a stopped service does, and another
 * interpreter's start is never touched.
 */
int prxStopCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  Tcl_ResetResult(interp);
  Tcl_HashSearch search;
  for (Tcl_HashEntry* entry = Tcl_FirstHashEntry(sessionTableForCommands(), &search); entry;
       entry = Tcl_NextHashEntry(&search)) {
    auto* record = static_cast<SessionRecord*>(Tcl_GetHashValue(entry));
    Tcl_AppendResult(interp,
                     static_cast<const char*>(Tcl_GetHashKey(sessionTableForCommands(), entry)),
                     nullptr);
    closeSessionRecord(record);
    Tcl_DeleteHashEntry(entry);
    freeBlock(reinterpret_cast<char*>(record));
    Tcl_AppendResult(interp, " closed. ", nullptr);
  }
  // Only this interpreter's own start is released: a second prx_Stop here
  // answers as a stopped service does and leaves other interpreters' alone.
  StatusCode status = holdsServiceStart(interp) ? messagingService().Terminate() : kNotInitialized;
  if (status == 0) setHoldsServiceStart(interp, false);
  if (status != 0) {
    Tcl_AppendResult(interp, "Error. Closing messaging. ", nullptr);
    appendStatus(interp, status);
    return TCL_ERROR;
  }
  Tcl_AppendResult(interp, "ok.", nullptr);
  return TCL_OK;
}

/*
 * prx_Query
 *
 * Results: a two-element list, {Version n} and the service's capability
 * text. The statuses of the queries are not tested: the command cannot fail.
 */
int prxQueryCmd(ClientData, Tcl_Interp* interp, int, const char*[]) {
  MessagingService& service = messagingService();
  uint32_t version = 0;
  service.QueryCapability(kCapabilityVersion, sizeof version, &version);
  char versionText[32];
  std::snprintf(versionText, sizeof versionText, "Version %lu",
                static_cast<unsigned long>(version));
  Tcl_ResetResult(interp);
  Tcl_AppendElement(interp, versionText);

  std::memset(capabilityText, 0, sizeof capabilityText);
  service.QueryCapability(kCapabilityText, sizeof capabilityText, capabilityText);
  capabilityText[sizeof capabilityText - 1] = '\0';
  Tcl_AppendElement(interp, capabilityText);
  return TCL_OK;
}

}  // namespace postrix

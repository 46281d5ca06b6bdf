// The mailing list listing commands: prx_GrpList and prx_GrpListUsr.
//
// Both page through the session's mailing-list address book ("PO_PUBLIC"
// for an administrator, "PO_PRIVATE" for a user) in batches of at most ten
// rows, into static buffers that hold exactly one batch.
#include <tcl.h>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

constexpr uint16_t kBatchRows = 10;

// prx_GrpList's batch: one NUL-terminated mailing-list name per row.
char groupNames[kBatchRows][1024];
AttributeDescriptor groupNamesBlock[1];

// prx_GrpListUsr's batch: one EntityRecord per member.
EntityRecord memberRows[kBatchRows];
AttributeDescriptor memberRowsBlock[1];

// The rows of a reply that lie within the batch buffer. A service that
// claims more than were asked for is not believed, and the next call asks
// for no more than the buffer holds.
uint16_t rowsWithinBatch(uint16_t* rowCount) {
  if (*rowCount > kBatchRows) *rowCount = kBatchRows;
  return *rowCount;
}

}  // namespace

/*
 * prx_GrpList sessionId
 *
 * Results: a flat list of the names of the mailing lists in the session's
 * mailing-list address book, in the order the service gives them; or an
 * error text, which replaces any names already listed.
 *
 * Side effects: none beyond the static buffers.
 */
int prxGrpListCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");

  MessagingService& service = messagingService();
  groupNamesBlock[0] = {kSelectorName, sizeof groupNames[0], groupNames};
  Position position = 0;
  // Set once: each later call asks for as many rows as the last one gave.
  uint16_t rowCount = kBatchRows;
  uint16_t more = 0;
  Tcl_ResetResult(interp);
  do {
    StatusCode status = service.EnumerateAddressBookEntries(session->mailingLists, 0, nullptr,
                                                            &position, 1, 1, groupNamesBlock,
                                                            &rowCount, kClassMailingList, 0, &more);
    if (status != 0) return statusError(interp, "Error. Getting directory. ", status);
    const uint16_t rows = rowsWithinBatch(&rowCount);
    for (uint16_t i = 0; i < rows; ++i) {
      groupNames[i][sizeof groupNames[i] - 1] = '\0';
      appendListElement(interp, groupNames[i]);
    }
    // A reply without rows ends the listing: asking again for zero rows
    // would never get further.
  } while (more != 0 && rowCount != 0);
  return TCL_OK;
}

/*
 * prx_GrpListUsr sessionId groupName
 *
 * Results: a flat list of the member names of the named mailing list, in
 * the order the service gives them; or an error text, which replaces any
 * names already listed.
 *
 * Side effects: none beyond the static buffers.
 */
int prxGrpListUsrCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, group");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");

  MessagingService& service = messagingService();
  memberRowsBlock[0] = {kSelectorName, sizeof memberRows[0], memberRows};
  Position position = 0;
  uint16_t rowCount = kBatchRows;
  uint16_t more = 0;
  Tcl_ResetResult(interp);
  do {
    StatusCode status = service.EnumerateGroupMembers(session->mailingLists, 0, argv[2], &position,
                                                      1, 1, memberRowsBlock, &rowCount, &more);
    if (status != 0) return statusError(interp, "Error. Getting group list. ", status);
    const uint16_t rows = rowsWithinBatch(&rowCount);
    for (uint16_t i = 0; i < rows; ++i) {
      memberRows[i].name[sizeof memberRows[i].name - 1] = '\0';
      appendListElement(interp, memberRows[i].name);
    }
  } while (more != 0 && rowCount != 0);
  return TCL_OK;
}

}  // namespace postrix

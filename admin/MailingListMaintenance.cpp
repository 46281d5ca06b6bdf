// The mailing list maintenance commands: prx_GrpAdd, prx_GrpDel,
// prx_GrpAddUsr and prx_GrpDelUsr.
//
// They change the session's mailing-list address book ("PO_PUBLIC" for an
// administrator, "PO_PRIVATE" for a user); groups and members are named by
// text. Names that could not be listed back, because they do not fit the
// 1024-byte name rows of a listing with their NUL, are refused before the
// service is asked.
#include <tcl.h>

#include <cstring>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"
#include "service/StatusCode.h"

namespace postrix {

namespace {

constexpr size_t kNameField = sizeof(EntityRecord::name);

// prx_GrpAdd's new-group block.
AttributeDescriptor newGroupBlock[1];

// The member records of prx_GrpAddUsr and prx_GrpDelUsr, one each.
EntityRecord addedMember;
EntityRecord removedMember;

bool fitsNameField(const char* name) { return std::strlen(name) < kNameField; }

// Makes record carry name alone, with an empty text: nothing of an earlier
// call's member survives in it. name fits the field.
void fillMemberRecord(EntityRecord* record, const char* name) {
  std::memset(record->text, 0, sizeof record->text);
  std::memset(record->name, 0, sizeof record->name);
  std::memcpy(record->name, name, std::strlen(name) + 1);
}

}  // namespace

/*
 * prx_GrpAdd sessionId groupName
 *
 * Results: "ok." or an error text.
 *
 * Side effects: creates the mailing list in the session's address book.
 */
int prxGrpAddCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, Group");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");
  if (!fitsNameField(argv[2])) {
    return statusError(interp, "Error. Adding group name. ", kNameTooLong);
  }

  newGroupBlock[0] = {kSelectorName, 4, const_cast<char*>(argv[2])};
  StatusCode status =
      messagingService().CreateEntry(session->mailingLists, kClassMailingList, 1, newGroupBlock);
  if (status != 0) return statusError(interp, "Error. Adding group name. ", status);
  return okResult(interp);
}

/*
 * prx_GrpDel sessionId groupName
 *
 * Results: "ok." or an error text naming the group.
 *
 * Side effects: removes the mailing list from the session's address book.
 */
int prxGrpDelCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 3) return errorResult(interp, "Wrong args. Expected session id, Group");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");

  StatusCode status = messagingService().RemoveEntry(session->mailingLists, 0, argv[2]);
  if (status != 0) return statusError(interp, {"Error. Deleting group  ", argv[2], ". "}, status);
  return okResult(interp);
}

/*
 * prx_GrpAddUsr sessionId groupName memberName
 *
 * Results: "ok." or an error text naming the member, then the group.
 *
 * Side effects: adds the member to the mailing list.
 */
int prxGrpAddUsrCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 4) return errorResult(interp, "Wrong args. Expected session id, Group, Name");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");
  if (!fitsNameField(argv[3])) {
    return statusError(interp, {"Error. Adding ", argv[3], " to ", argv[2], ". "}, kNameTooLong);
  }

  fillMemberRecord(&addedMember, argv[3]);
  StatusCode status =
      messagingService().AddGroupMember(session->mailingLists, 0, argv[2], &addedMember);
  if (status != 0) {
    return statusError(interp, {"Error. Adding ", argv[3], " to ", argv[2], ". "}, status);
  }
  return okResult(interp);
}

/*
 * prx_GrpDelUsr sessionId groupName memberName
 *
 * Results: "ok." or an error text naming the member, then the group.
 *
 * Side effects: removes the member from the mailing list.
 */
int prxGrpDelUsrCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 4) return errorResult(interp, "Wrong args. Expected session id, Group, Name");
  SessionRecord* session = findSession(argv[1]);
  if (!session) return errorResult(interp, "Error. session not open.");
  if (!fitsNameField(argv[3])) {
    return statusError(interp, {"Error. Deleting ", argv[3], " from ", argv[2], ". "},
                       kNameTooLong);
  }

  fillMemberRecord(&removedMember, argv[3]);
  StatusCode status =
      messagingService().RemoveGroupMember(session->mailingLists, 0, argv[2], &removedMember);
  if (status != 0) {
    return statusError(interp, {"Error. Deleting ", argv[3], " from ", argv[2], ". "}, status);
  }
  return okResult(interp);
}

}  // namespace postrix

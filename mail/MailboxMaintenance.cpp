// The commands that keep a session's mailbox: prx_MsgUnread,
// prx_MsgListFolder, prx_MsgMarkRead, prx_MsgDel and prx_MsgMove. Each makes
// one service operation on the session's inbox (the folder listing one per
// page); none looks at whether the session is an administrator's.
#include <tcl.h>

#include <cstdio>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// Names one EnumerateFolderNames call can fill, and the width of each.
constexpr uint16_t kFolderRows = 5;
constexpr uint32_t kFolderNameSize = 64;

char folderNameRows[kFolderRows][kFolderNameSize];

// The frame of the three message commands: the argument count (usage text
// when below minArgc), the session, then the message id. On failure the
// result holds the error text and null is answered.
SessionRecord* findMessage(Tcl_Interp* interp, int argc, const char* argv[], int minArgc,
                           const char* usage, MessageRef* ref) {
  if (argc < minArgc) {
    errorResult(interp, usage);
    return nullptr;
  }
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) {
    errorResult(interp, "Error. session not open.");
    return nullptr;
  }
  uint32_t id = 0;
  if (!readMessageId(interp, argv[2], &id)) {
    errorResult(interp, "Error. Msg ref not a valid number.");
    return nullptr;
  }
  *ref = messageRef(id);
  return session;
}

}  // namespace

/*
 * prx_MsgUnread sessionId
 *
 * Results: the number of unread messages of the inbox in decimal, or an
 * error text.
 *
 * Side effects: none.
 */
int prxMsgUnreadCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) return errorResult(interp, "Error. Inbox not open.");
  int32_t count = 0;
  StatusCode status = messagingService().QueryUnreadCount(session->inbox, &count);
  if (status != 0) return statusError(interp, "Error. Getting unread mail count. ", status);
  char countText[12];
  std::snprintf(countText, sizeof countText, "%ld", static_cast<long>(count));
  Tcl_SetResult(interp, countText, TCL_VOLATILE);
  return TCL_OK;
}

/*
 * prx_MsgListFolder sessionId
 *
 * Results: a list of the folder names in the order the service gives them,
 * or "Error. Getting folder names. " and the status text when a call fails.
 *
 * Side effects: rewrites the static name rows.
 */
int prxMsgListFolderCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) return errorResult(interp, "Error. Inbox not open.");
  Position position = 0;
  uint16_t rowCount = 0;
  uint16_t more = 0;
  do {
    rowCount = kFolderRows;
    StatusCode status = messagingService().EnumerateFolderNames(
        session->inbox, kCategoryFolder, &position, 1, kFolderNameSize, &folderNameRows[0][0],
        &rowCount, &more);
    if (lowWord(status) != 0) return statusError(interp, "Error. Getting folder names. ", status);
    if (rowCount > kFolderRows) rowCount = kFolderRows;
    for (int i = 0; i < rowCount; ++i) {
      folderNameRows[i][kFolderNameSize - 1] = '\0';
      appendListElement(interp, folderNameRows[i]);
    }
    // A reply without names that says more follow would be asked again for
    // ever: it ends the listing.
  } while (more != 0 && rowCount != 0);
  return TCL_OK;
}

/*
 * prx_MsgMarkRead sessionId messageId
 *
 * Results: "ok." or an error text.
 *
 * Side effects: marks the message read.
 */
int prxMsgMarkReadCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  MessageRef ref = 0;
  SessionRecord* session =
      findMessage(interp, argc, argv, 3, "Wrong args. Expected session id, message id", &ref);
  if (session == nullptr) return TCL_ERROR;
  StatusCode status = messagingService().MarkMessageRead(session->inbox, ref);
  if (status != 0) return statusError(interp, "Error. Marking message as read. ", status);
  return okResult(interp);
}

/*
 * prx_MsgDel sessionId messageId
 *
 * Results: "ok." or an error text.
 *
 * Side effects: removes the message from the mailbox.
 */
int prxMsgDelCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  MessageRef ref = 0;
  SessionRecord* session =
      findMessage(interp, argc, argv, 3, "Wrong args. Expected session id, message id", &ref);
  if (session == nullptr) return TCL_ERROR;
  StatusCode status = messagingService().RemoveMessage(session->inbox, ref);
  if (status != 0) return statusError(interp, "Error. Removing message. ", status);
  return okResult(interp);
}

/*
 * prx_MsgMove sessionId messageId folder
 *
 * Results: "ok." or an error text. The folder name goes to the service as
 * it stands; the service decides whether it will do.
 *
 * Side effects: moves the message into the folder.
 */
int prxMsgMoveCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  MessageRef ref = 0;
  SessionRecord* session = findMessage(interp, argc, argv, 4,
                                       "Wrong args. Expected session id, message id, folder", &ref);
  if (session == nullptr) return TCL_ERROR;
  StatusCode status = messagingService().MoveMessageToFolder(session->inbox, ref, argv[3]);
  if (status != 0) return statusError(interp, "Error. Setting message folder. ", status);
  return okResult(interp);
}

}  // namespace postrix

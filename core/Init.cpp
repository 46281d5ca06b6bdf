// The package entry point and the command table.
#include <tcl.h>

#include <mutex>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "service/MessagingService.h"

namespace postrix {

namespace {

struct CommandEntry {
  const char* name;
  Tcl_CmdProc* proc;
};

// Registration order.
const CommandEntry kCommands[] = {
    {"prx_Open", prxOpenCmd},
    {"prx_Query", prxQueryCmd},
    {"prx_Close", prxCloseCmd},
    {"prx_Stop", prxStopCmd},
    {"prx_MsgUnread", prxMsgUnreadCmd},
    {"prx_MsgScan", prxMsgScanCmd},
    {"prx_MsgItems", prxMsgItemsCmd},
    {"prx_MsgSend", prxMsgSendCmd},
    {"prx_MsgMarkRead", prxMsgMarkReadCmd},
    {"prx_MsgDel", prxMsgDelCmd},
    {"prx_MsgReply", prxMsgReplyCmd},
    {"prx_MsgForward", prxMsgForwardCmd},
    {"prx_MsgText", prxMsgTextCmd},
    {"prx_MsgFile", prxMsgFileCmd},
    {"prx_MsgListFolder", prxMsgListFolderCmd},
    {"prx_MsgMove", prxMsgMoveCmd},
    {"prx_DirAddUsr", prxDirAddUsrCmd},
    {"prx_DirDelUsr", prxDirDelUsrCmd},
    {"prx_DirSetUsrPW", prxDirSetUsrPWCmd},
    {"prx_DirList", prxDirListCmd},
    {"prx_DirInfo", prxDirInfoCmd},
    {"prx_GrpList", prxGrpListCmd},
    {"prx_GrpListUsr", prxGrpListUsrCmd},
    {"prx_GrpAdd", prxGrpAddCmd},
    {"prx_GrpDel", prxGrpDelCmd},
    {"prx_GrpAddUsr", prxGrpAddUsrCmd},
    {"prx_GrpDelUsr", prxGrpDelUsrCmd},
};

// The commands share static buffers and one session table, so they serve
// only the thread that first loaded the extension.
bool isServingThread() {
  static std::mutex mutex;
  static bool claimed = false;
  static Tcl_ThreadId owner;
  std::lock_guard<std::mutex> lock(mutex);
  if (!claimed) {
    owner = Tcl_GetCurrentThread();
    claimed = true;
  }
  return owner == Tcl_GetCurrentThread();
}

}  // namespace

}  // namespace postrix

/*
 * Postrix_Init
 *
 * Results: TCL_OK once the package is provided; TCL_ERROR with "Error.
 * Initialising messaging. " and the status text when the service does not
 * start, in which case no command is registered.
 * Side effects: starts the messaging service (one counted start per
 * interpreter, which that interpreter's prx_Stop releases), prepares the
 * process-wide session table on the first load, registers the commands in
 * this interpreter and provides package Postrix.
 */
extern "C" DLLEXPORT int Postrix_Init(Tcl_Interp* interp) {
  using namespace postrix;
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
  if (!isServingThread()) {
    return errorResult(interp,
                       "Error. Postrix is already loaded in another thread of this process.");
  }
  // A second load into one interpreter shares the start of the first.
  if (!holdsServiceStart(interp)) {
    StatusCode status = messagingService().Initialize();
    if (status != 0) return statusError(interp, "Error. Initialising messaging. ", status);
    setHoldsServiceStart(interp, true);
  }
  initSessionTable();
  for (const CommandEntry& command : kCommands) {
    Tcl_CreateCommand(interp, command.name, command.proc, nullptr, nullptr);
  }
  return Tcl_PkgProvide(interp, "Postrix", POSTRIX_PACKAGE_VERSION);
}

// The command procedures of the extension, one per Tcl command, in the
// string-argument form. Each is registered by Postrix_Init (core/Init.cpp).
#pragma once

#include <tcl.h>

namespace postrix {

#define POSTRIX_COMMAND(name) \
  int name(ClientData clientData, Tcl_Interp* interp, int argc, const char* argv[])

// core/SessionCommands.cpp
POSTRIX_COMMAND(prxOpenCmd);
POSTRIX_COMMAND(prxQueryCmd);
POSTRIX_COMMAND(prxCloseCmd);
POSTRIX_COMMAND(prxStopCmd);

// mail/MessageScan.cpp
POSTRIX_COMMAND(prxMsgScanCmd);
// mail/MessageContents.cpp
POSTRIX_COMMAND(prxMsgItemsCmd);
POSTRIX_COMMAND(prxMsgTextCmd);
POSTRIX_COMMAND(prxMsgFileCmd);
// mail/MailboxMaintenance.cpp
POSTRIX_COMMAND(prxMsgUnreadCmd);
POSTRIX_COMMAND(prxMsgListFolderCmd);
POSTRIX_COMMAND(prxMsgMarkReadCmd);
POSTRIX_COMMAND(prxMsgDelCmd);
POSTRIX_COMMAND(prxMsgMoveCmd);
// mail/NewMessage.cpp
POSTRIX_COMMAND(prxMsgSendCmd);
// mail/ReplyForward.cpp
POSTRIX_COMMAND(prxMsgReplyCmd);
POSTRIX_COMMAND(prxMsgForwardCmd);

// admin/DirectoryListing.cpp
POSTRIX_COMMAND(prxDirListCmd);
POSTRIX_COMMAND(prxDirInfoCmd);
// admin/UserAdministration.cpp
POSTRIX_COMMAND(prxDirAddUsrCmd);
POSTRIX_COMMAND(prxDirDelUsrCmd);
POSTRIX_COMMAND(prxDirSetUsrPWCmd);
// admin/MailingListListing.cpp
POSTRIX_COMMAND(prxGrpListCmd);
POSTRIX_COMMAND(prxGrpListUsrCmd);
// admin/MailingListMaintenance.cpp
POSTRIX_COMMAND(prxGrpAddCmd);
POSTRIX_COMMAND(prxGrpDelCmd);
POSTRIX_COMMAND(prxGrpAddUsrCmd);
POSTRIX_COMMAND(prxGrpDelUsrCmd);

#undef POSTRIX_COMMAND

}  // namespace postrix

extern "C" {
// The package entry point: starts the service, registers the commands and
// provides package Postrix 1.0.
DLLEXPORT int Postrix_Init(Tcl_Interp* interp);
}

// prx_MsgSend: composes a new message with one recipient, a subject, an
// optional text and an optional attached file, and sends it.
#include <tcl.h>

#include <cstring>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "mail/PathElements.h"
#include "mail/Recipient.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// Kept from one call to the next, as the service sees them: the attachment
// reuses the size the text item left in the descriptor.
RecipientRecord sendRecipient;
ItemDataDescriptor sendItem;

}  // namespace

/*
 * prx_MsgSend sessionId name subject ?text? ?path?
 *
 * Results: "ok." once the message is sent, or an error text.
 *
 * Side effects: creates a draft in the session, addresses it to name, gives
 * it the subject, a text item when text is given and the file at path as an
 * attachment when path is given, and sends it. A draft whose composing or
 * sending fails is closed; a sent one is left to the service.
 */
int prxMsgSendCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 4) {
    return errorResult(interp, "Wrong args. Expected session id, name, subject and message");
  }
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) return errorResult(interp, "Error. session not open.");
  MessagingService& service = messagingService();

  Handle draft = 0;
  StatusCode status = service.CreateMessage(session->serviceSession, "PO_MAIL", &draft);
  if (status != 0) return statusError(interp, "Error. Creating message. ", status);

  if (!fillRecipient(&sendRecipient, argv[2])) {
    service.CloseMessage(draft);
    return statusError(interp, "Error. Setting message recipient. ", kNameTooLong);
  }
  status = service.SetMessageRecipient(draft, 97, &sendRecipient);
  if (status != 0) {
    service.CloseMessage(draft);
    return statusError(interp, "Error. Setting message recipient. ", status);
  }

  status = service.SetMessageHeader(draft, kSelectorSubject,
                                    static_cast<uint32_t>(std::strlen(argv[3])), argv[3]);
  if (status != 0) {
    service.CloseMessage(draft);
    return statusError(interp, "Error. Setting message subject. ", status);
  }

  if (argc >= 5) {
    sendItem.size = static_cast<uint32_t>(std::strlen(argv[4]));
    sendItem.data = const_cast<char*>(argv[4]);
    sendItem.fileName = nullptr;
    status = service.SetMessageItem(draft, kItemNote, "PO_TEXT", 0, "Text_Item", &sendItem);
    if (status != 0) {
      service.CloseMessage(draft);
      return statusError(interp, "Error. Setting message text. ", status);
    }
  }

  if (argc >= 6) {
    sendItem.data = nullptr;
    sendItem.fileName = argv[5];
    {
      // The item is named by the path's last element; an empty path has
      // none and gives an empty name, and the service reports the file.
      PathElements elements(argv[5]);
      const char* itemName = elements.last();
      status = service.SetMessageItem(draft, kItemAttachment, nullptr, 55, itemName ? itemName : "",
                                      &sendItem);
    }
    if (status != 0) {
      service.CloseMessage(draft);
      Tcl_SetResult(interp, const_cast<char*>("Error. Adding attachment. "), TCL_STATIC);
      Tcl_AppendResult(interp, argv[5], static_cast<char*>(nullptr));
      appendStatus(interp, status);
      return TCL_ERROR;
    }
  }

  status = service.SendMessage(draft, 0, 0);
  if (status != 0) {
    service.CloseMessage(draft);
    return statusError(interp, "Error. Sending message. ", status);
  }
  return okResult(interp);
}

}  // namespace postrix

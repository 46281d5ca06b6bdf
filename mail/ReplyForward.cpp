// prx_MsgReply and prx_MsgForward: answer a message of the inbox, or send it
// on to a recipient, through a message the service derives from it.
#include <tcl.h>

#include <cstring>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "mail/Recipient.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

RecipientRecord forwardRecipient;

// What a reply and a forward do differently.
struct Derivation {
  const char* usage;
  uint32_t kind;          // kDeriveReply or kDeriveForward
  uint32_t flag;          // 0 for a reply, 1 for a forward
  const char* recipient;  // null for a reply
  const char* text;       // null when no text item is added
};

// Opens the received message, derives the reply or forward from it, adds
// the recipient and the text and sends it. The received message is closed
// last on every path that opened it; a derived message that is not sent is
// closed before it.
int sendDerived(Tcl_Interp* interp, int argc, const char* argv[], const Derivation& how) {
  if (argc < 4) return errorResult(interp, how.usage);
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) return errorResult(interp, "Error. session not open.");
  uint32_t id = 0;
  if (!readMessageId(interp, argv[2], &id)) {
    return errorResult(interp, "Error. Msg ref not a valid number.");
  }
  MessagingService& service = messagingService();

  Handle received = 0;
  StatusCode status = service.OpenMessage(session->inbox, messageRef(id), 0, &received);
  if (status != 0) return statusError(interp, "Error. Opening message. ", status);

  Handle derived = 0;
  status = service.CreateDerivedMessage(received, how.kind, how.flag, &derived);
  if (status != 0) {
    statusError(interp, "Error. Creating message. ", status);
    service.CloseMessage(received);
    return TCL_ERROR;
  }

  if (how.recipient != nullptr) {
    status = fillRecipient(&forwardRecipient, how.recipient)
                 ? service.SetMessageRecipient(derived, 97, &forwardRecipient)
                 : kNameTooLong;
    if (status != 0) {
      statusError(interp, "Error. Recipient not valid. ", status);
      service.CloseMessage(derived);
      service.CloseMessage(received);
      return TCL_ERROR;
    }
  }

  if (how.text != nullptr) {
    ItemDataDescriptor data{static_cast<uint32_t>(std::strlen(how.text)),
                            const_cast<char*>(how.text), 0, nullptr};
    status = service.SetMessageItem(derived, kItemNote, "PO_TEXT", 0, nullptr, &data);
    if (status != 0) {
      service.CloseMessage(derived);
      statusError(interp, "Error. Adding message item. ", status);
      service.CloseMessage(received);
      return TCL_ERROR;
    }
  }

  status = service.SendMessage(derived, 0, 0);
  if (status != 0) {
    service.CloseMessage(derived);
    statusError(interp, "Error. Sending message. ", status);
    service.CloseMessage(received);
    return TCL_ERROR;
  }
  service.CloseMessage(received);
  return okResult(interp);
}

}  // namespace

/*
 * prx_MsgReply sessionId messageId text
 *
 * Results: "ok." once the reply is sent, or an error text.
 *
 * Side effects: opens the message, sends a reply derived from it with text
 * as its text item (even when empty), closes the message.
 */
int prxMsgReplyCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sendDerived(interp, argc, argv,
                     {"Wrong args. Expected session id, message id, message text", kDeriveReply, 0,
                      nullptr, argc >= 4 ? argv[3] : nullptr});
}

/*
 * prx_MsgForward sessionId messageId recipient ?text?
 *
 * Results: "ok." once the forward is sent, or an error text.
 *
 * Side effects: opens the message, sends a forward derived from it to
 * recipient, with text as a text item of its own when given, closes the
 * message.
 */
int prxMsgForwardCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  return sendDerived(interp, argc, argv,
                     {"Wrong args. Expected session id, message id, address", kDeriveForward, 1,
                      argc >= 4 ? argv[3] : nullptr, argc >= 5 ? argv[4] : nullptr});
}

}  // namespace postrix

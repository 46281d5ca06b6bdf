// The commands that look inside one message of the inbox: prx_MsgItems lists
// its items, prx_MsgText returns its texts, prx_MsgFile saves its
// attachments in the current directory.
#include <sys/stat.h>
#include <tcl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Allocation.h"
#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "mail/PathElements.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// The name shown for a text item whose own name is empty.
const char* const kFallbackName = "Text_Item";

// The frame all three commands share: the argument count, the session, the
// message id (refused with badIdText), then OpenMessage on the inbox. On
// failure the result holds the error text and false is answered; on success
// *message is open and the caller must close it.
bool openNamedMessage(Tcl_Interp* interp, int argc, const char* argv[], const char* badIdText,
                      Handle* message) {
  if (argc < 3) {
    errorResult(interp, "Wrong args. Expected session id, message id");
    return false;
  }
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) {
    errorResult(interp, "Error. Inbox not open.");
    return false;
  }
  uint32_t id = 0;
  if (!readMessageId(interp, argv[2], &id)) {
    errorResult(interp, badIdText);
    return false;
  }
  StatusCode status = messagingService().OpenMessage(session->inbox, messageRef(id), 0, message);
  if (status != 0) {
    statusError(interp, "Error. Opening message. ", status);
    return false;
  }
  return true;
}

// Walks the items of an open message, one per call, handing each to
// perItem, then closes the message. A call that reports no row ends the
// list. Answers TCL_OK, or TCL_ERROR with "Error. Getting message items. "
// and the status text when the enumeration fails.
template <typename PerItem>
int walkItemsAndClose(Tcl_Interp* interp, Handle message, PerItem perItem) {
  MessagingService& service = messagingService();
  Position position = 0;
  uint16_t rowCount = 1;
  uint16_t more = 0;
  ItemRecord item{};
  do {
    StatusCode status = service.EnumerateMessageItems(message, &position, 1, &rowCount, &item,
                                                      kCategoryInbox, 0, &more);
    if (lowWord(status) != 0) {
      statusError(interp, "Error. Getting message items. ", status);
      service.CloseMessage(message);
      return TCL_ERROR;
    }
    if (rowCount == 0) break;
    item.typeName[sizeof item.typeName - 1] = '\0';
    item.itemName[sizeof item.itemName - 1] = '\0';
    perItem(item);
  } while (more != 0);
  service.CloseMessage(message);
  return TCL_OK;
}

bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return *a == *b;
}

bool isTextItem(const ItemRecord& item) {
  return equalsIgnoringCase(item.typeName, "PO_TEXT") ||
         equalsIgnoringCase(item.typeName, "PO_UNWRAPPED_TEXT") ||
         equalsIgnoringCase(item.typeName, "PO_RTF");
}

// Fetches an item's content into a fresh buffer of its size and a
// terminator: as "PO_TEXT" for a text item, untyped otherwise. Answers the
// buffer (free it with freeBlock) or null when the item is too large to hold
// or the fetch fails.
char* fetchContent(Handle message, const ItemRecord& item, bool asText) {
  // The allocator takes an unsigned int: size + 1 must fit it.
  if (item.size >= UINT_MAX) return nullptr;
  char* buffer = attemptAllocBlock(size_t{item.size} + 1);
  if (buffer == nullptr) return nullptr;
  // The service may write fewer bytes than the size; the text read from the
  // buffer must not run into bytes it did not write.
  std::memset(buffer, 0, size_t{item.size} + 1);
  ItemDataDescriptor data{item.size, buffer, 0, nullptr};
  MessagingService& service = messagingService();
  const bool fetched =
      asText ? service.GetMessageItem(message, item.itemRef, "PO_TEXT", 0, &data) == 0
             : lowWord(service.GetMessageItem(message, item.itemRef, nullptr, 55, &data)) == 0;
  if (!fetched) {
    freeBlock(buffer);
    return nullptr;
  }
  buffer[item.size] = '\0';
  return buffer;
}

// Whether name, the last element of an attachment's name, names a file
// directly in the current directory. A name beginning with ~ is a plain
// name here: the file is written by the C library, which knows no ~.
bool isPlainFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return name[0] == '~' || Tcl_GetPathType(name) == TCL_PATH_RELATIVE;
}

// Saves an attachment as fileName in the current directory. The service
// writes a temporary file created afresh beside it, which then takes
// fileName's place: a failed save leaves nothing behind, and a link already
// standing at fileName is replaced, never followed. Answers whether the
// file was written.
bool saveAttachment(Handle message, const ItemRecord& item, const char* fileName) {
  char temporary[] = ".postrix-XXXXXX";
  const int fd = mkstemp(temporary);
  if (fd < 0) return false;
  // mkstemp makes the file private; a saved attachment gets the mode any
  // new file of the process gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
  ItemDataDescriptor data{};
  data.fileName = temporary;
  StatusCode status = messagingService().GetMessageItem(message, item.itemRef, nullptr, 55, &data);
  if (lowWord(status) == 0 && std::rename(temporary, fileName) == 0) return true;
  std::remove(temporary);
  return false;
}

}  // namespace

/*
 * prx_MsgItems sessionId messageId
 *
 * Results: the message id as typed, then per item its class label ("NOTE",
 * "ATTACHMENT", "APP_DEFINED"; none for other classes), its name ("Text_Item"
 * when empty) and its size; or an error text.
 *
 * Side effects: opens the message and closes it again.
 */
int prxMsgItemsCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Handle message = 0;
  if (!openNamedMessage(interp, argc, argv, "Error. Msg ref not valid.", &message)) {
    return TCL_ERROR;
  }
  Tcl_AppendElement(interp, argv[2]);
  return walkItemsAndClose(interp, message, [interp](const ItemRecord& item) {
    switch (item.itemClass) {
      case kItemNote:
        Tcl_AppendElement(interp, "NOTE");
        break;
      case kItemAttachment:
        Tcl_AppendElement(interp, "ATTACHMENT");
        break;
      case kItemAppDefined:
        Tcl_AppendElement(interp, "APP_DEFINED");
        break;
      default:
        break;
    }
    Tcl_AppendElement(interp, item.itemName[0] ? item.itemName : kFallbackName);
    char sizeText[12];
    std::snprintf(sizeText, sizeof sizeText, "%ld",
                  static_cast<long>(static_cast<int32_t>(item.size)));
    Tcl_AppendElement(interp, sizeText);
  });
}

/*
 * prx_MsgText sessionId messageId ?all?
 *
 * Results: per text item (type PO_TEXT, PO_UNWRAPPED_TEXT or PO_RTF in any
 * letter case) its name ("Text_Item" when empty) and its text; with the
 * fourth and last word "all" also per other item its name as it stands and
 * its content up to the first zero byte. Empty items, and items that cannot
 * be fetched or held in memory, add nothing. Or an error text.
 *
 * Side effects: opens the message and closes it again.
 */
int prxMsgTextCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Handle message = 0;
  if (!openNamedMessage(interp, argc, argv, "Error. Msg ref not valid.", &message)) {
    return TCL_ERROR;
  }
  const bool all = argc == 4 && std::strcmp(argv[3], "all") == 0;
  return walkItemsAndClose(interp, message, [interp, message, all](const ItemRecord& item) {
    if (item.size == 0) return;
    const bool text = isTextItem(item);
    if (!text && !all) return;
    char* content = fetchContent(message, item, text);
    if (content == nullptr) return;
    appendListElement(interp, text && !item.itemName[0] ? kFallbackName : item.itemName);
    appendListElement(interp, content);
    freeBlock(content);
  });
}

/*
 * prx_MsgFile sessionId messageId
 *
 * Results: the current directory (as pwd gives it, not quoted as a list
 * element), then per attachment the last element of its name, followed by
 * "ok." when the file was written; or an error text.
 *
 * Side effects: opens the message and closes it again; writes each
 * attachment into the current directory under the last element of its name,
 * replacing whatever stood there. Names whose last element is empty, "." or
 * ".." are listed and not written.
 */
int prxMsgFileCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  Handle message = 0;
  if (!openNamedMessage(interp, argc, argv, "Error. Msg ref not a valid number.", &message)) {
    return TCL_ERROR;
  }
  Tcl_VarEval(interp, "pwd", static_cast<char*>(nullptr));
  return walkItemsAndClose(interp, message, [interp, message](const ItemRecord& item) {
    if (item.size == 0 || item.itemClass != kItemAttachment) return;
    PathElements elements(item.itemName);
    const char* fileName = elements.last();
    Tcl_AppendElement(interp, fileName ? fileName : "");
    if (isPlainFileName(fileName) && saveAttachment(message, item, fileName)) {
      Tcl_AppendElement(interp, "ok.");
    }
  });
}

}  // namespace postrix

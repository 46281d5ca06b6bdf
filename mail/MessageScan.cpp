// prx_MsgScan: the message listing of a user session's inbox, drafts, log or
// one named folder.
#include <tcl.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/Session.h"
#include "mail/DateText.h"
#include "service/MessagingService.h"
#include "service/Selectors.h"

namespace postrix {

namespace {

// Rows one EnumerateMessages call can fill.
constexpr uint16_t kScanRows = 5;

// The row arrays the service writes, one per listed attribute; row i of every
// array belongs to the same message. The odd widths (8, 61, 12) are the
// service's, so rows are read with memcpy, never through a cast.
unsigned char refRows[kScanRows][8];
char textRows[kScanRows][1024];
char subjectRows[kScanRows][61];
unsigned char dateRows[kScanRows][12];
unsigned char readStateRows[kScanRows][2];

AttributeDescriptor scanDescriptors[5];

void writeScanDescriptors() {
  scanDescriptors[0] = {kSelectorRef, sizeof refRows[0], refRows};
  scanDescriptors[1] = {kSelectorSender, sizeof textRows[0], textRows};
  scanDescriptors[2] = {kSelectorSubject, sizeof subjectRows[0], subjectRows};
  scanDescriptors[3] = {kSelectorDate, sizeof dateRows[0], dateRows};
  scanDescriptors[4] = {kSelectorReadState, sizeof readStateRows[0], readStateRows};
}

// What the words after the session id ask for.
struct ScanForm {
  uint32_t filterSelector = kCategoryInbox;
  const char* filterValue = nullptr;
  uint32_t flag = 1;
  bool refOnly = false;
};

ScanForm readForm(int argc, const char* argv[]) {
  ScanForm form;
  if (argc == 3) {
    if (std::strcmp(argv[2], "inbox") == 0) {
      form.flag = 0;
    } else if (std::strcmp(argv[2], "draft") == 0) {
      form.filterSelector = kCategoryDrafts;
    } else if (std::strcmp(argv[2], "log") == 0) {
      form.filterSelector = kCategoryLog;
    } else if (std::strcmp(argv[2], "ref") == 0) {
      form.refOnly = true;
    }
  } else if (argc == 4 && std::strcmp(argv[2], "folder") == 0) {
    form.filterSelector = kCategoryFolder;
    form.filterValue = argv[3];
  }
  if (form.filterSelector != kCategoryInbox) form.flag = 0;
  return form;
}

// The element objects of a listing that rows share: the date of the row
// before (messages that arrive together share their second) and the last
// senders seen, by a hash of their text (a mailbox's mail comes from few
// senders). Each object is held until the listing is made.
class SharedElements {
 public:
  SharedElements() = default;
  SharedElements(const SharedElements&) = delete;
  SharedElements& operator=(const SharedElements&) = delete;
  ~SharedElements() {
    if (date_) Tcl_DecrRefCount(date_);
    for (Sender& sender : senders_) {
      if (sender.object) Tcl_DecrRefCount(sender.object);
    }
  }

  Tcl_Obj* date(const MessageDate& date) {
    if (date_ && std::memcmp(&date, &dateKey_, sizeof date) == 0) return date_;
    char text[kDateTextSize];
    dateText(date, text);
    return hold(date_, Tcl_NewStringObj(text, -1), date, dateKey_);
  }

  Tcl_Obj* sender(const char* text) {
    const size_t length = std::strlen(text);
    const std::string_view key(text, length);
    Sender& slot = senders_[std::hash<std::string_view>{}(key) % kSenders];
    if (slot.object && slot.text == key) return slot.object;
    Tcl_Obj* object = Tcl_NewStringObj(text, static_cast<int>(length));
    Tcl_IncrRefCount(object);
    if (slot.object) Tcl_DecrRefCount(slot.object);
    slot.object = object;
    slot.text.assign(key);
    return object;
  }

 private:
  static constexpr size_t kSenders = 64;
  struct Sender {
    std::string text;
    Tcl_Obj* object = nullptr;
  };

  template <typename Key>
  static Tcl_Obj* hold(Tcl_Obj*& slot, Tcl_Obj* object, const Key& key, Key& kept) {
    Tcl_IncrRefCount(object);
    if (slot) Tcl_DecrRefCount(slot);
    slot = object;
    kept = key;
    return object;
  }

  Tcl_Obj* date_ = nullptr;
  MessageDate dateKey_{};
  std::array<Sender, kSenders> senders_{};
};

// Appends the elements of row i to the listing: id, date, text, subject
// and, in the "inbox" form (readStates given: the objects "Unread" and
// "Read", shared by every row), the read state. The listing is a list
// object, whose string form is the one element-by-element appends would
// give.
void appendRow(Tcl_Obj* listing, int i, Tcl_Obj* const readStates[2], SharedElements& shared) {
  MessageRef ref;
  std::memcpy(&ref, refRows[i], sizeof ref);
  MessageDate date;
  std::memcpy(&date, dateRows[i], sizeof date);
  uint16_t readState;
  std::memcpy(&readState, readStateRows[i], sizeof readState);
  // A row the service left unterminated must not run into the next one.
  textRows[i][sizeof textRows[i] - 1] = '\0';
  subjectRows[i][sizeof subjectRows[i] - 1] = '\0';

  Tcl_Obj* elements[5] = {
      // A number's object: its decimal text is made only when it is asked.
      Tcl_NewIntObj(static_cast<int32_t>(messageId(ref))),
      shared.date(date),
      shared.sender(textRows[i]),
      Tcl_NewStringObj(subjectRows[i], -1),
      readStates ? readStates[readState == 1 ? 0 : 1] : nullptr,
  };
  Tcl_ListObjReplace(nullptr, listing, INT_MAX, 0, readStates ? 5 : 4, elements);
}

}  // namespace

/*
 * prx_MsgScan sessionId ?inbox|draft|log|ref? | sessionId folder name
 *
 * Lists the messages of a user session: without a word those of the
 * inbox; "inbox" the inbox with the read state of each message; "draft",
 * "log" or "folder name" another part of the mailbox; "ref" walks the inbox
 * and lists nothing.
 *
 * Results: a flat list of four elements per message (id, date, text,
 * subject), five in the "inbox" form (the read state "Unread" or "Read"
 * added), none in the "ref" form; or an error text. The form is judged
 * before the session is looked up.
 *
 * Side effects: rewrites the static descriptors and row arrays.
 */
int prxMsgScanCmd(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
  if (argc < 2) return errorResult(interp, "Wrong args. Expected session id");
  const ScanForm form = readForm(argc, argv);
  if (argc > 2 && form.filterSelector == kCategoryInbox && form.flag == 1 && !form.refOnly) {
    return errorResult(interp, "Error. Unknown flag.");
  }
  SessionRecord* session = findSession(argv[1]);
  if (session == nullptr) return errorResult(interp, "Error. Inbox not open.");
  if (session->isAdmin) return errorResult(interp, "Error. Admin session!");

  const bool withReadState = form.flag == 0 && form.filterSelector == kCategoryInbox;
  writeScanDescriptors();
  Position position = 0;
  // Each call asks for as many rows as the last reply gave.
  uint16_t rowCount = kScanRows;
  uint16_t more = 0;
  Tcl_Obj* listing = Tcl_NewObj();
  Tcl_IncrRefCount(listing);
  Tcl_Obj* readStates[2] = {Tcl_NewStringObj("Unread", -1), Tcl_NewStringObj("Read", -1)};
  Tcl_IncrRefCount(readStates[0]);
  Tcl_IncrRefCount(readStates[1]);
  SharedElements shared;
  auto release = [&] {
    Tcl_DecrRefCount(readStates[0]);
    Tcl_DecrRefCount(readStates[1]);
    Tcl_DecrRefCount(listing);
  };
  do {
    StatusCode status = messagingService().EnumerateMessages(
        session->inbox, &position, 1, 5, scanDescriptors, &rowCount, form.filterSelector,
        form.filterValue, form.flag, &more);
    if (status != 0) {
      release();
      return statusError(interp, "Error. Getting message. ", status);
    }
    if (rowCount > kScanRows) rowCount = kScanRows;
    if (!form.refOnly) {
      for (int i = 0; i < rowCount; ++i) {
        appendRow(listing, i, withReadState ? readStates : nullptr, shared);
      }
    }
    // A reply without rows would make the next call ask for none: the end.
  } while (more != 0 && rowCount != 0);
  Tcl_SetObjResult(interp, listing);
  release();
  return TCL_OK;
}

}  // namespace postrix

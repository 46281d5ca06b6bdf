// FakeService: the recording double's call lines and default answers.
#include "tests/support/FakeService.h"

#include <cstring>
#include <sstream>

namespace postrix::testing {

// Constructing a std::string from a null pointer is undefined, so null becomes the text "(null)"
// here. An empty string stays empty, which in a call line shows as nothing between two spaces.
std::string shown(const char* text) { return text ? std::string(text) : std::string("(null)"); }

// Joins selector/size pairs with spaces: descriptors 5/4 and 7/64 give "5/4 7/64". The addresses
// are left out because they would differ from run to run, which would make a call line impossible
// to compare with a fixed text. With count 0 the pointer isn't touched, so it may be null then.
std::string shownDescriptors(uint32_t count, const AttributeDescriptor* descriptors) {
  std::ostringstream out;
  for (uint32_t i = 0; i < count; ++i) {
    if (i) out << ' ';
    out << descriptors[i].selector << '/' << descriptors[i].size;
  }
  return out.str();
}

namespace {

// The fold writes a space before each argument, so op "OpenMessage" with 3, 7 and 0 gives
// "OpenMessage 3 7 0". Nothing is quoted or escaped: an empty argument still leaves its space, and
// a blank inside an argument looks like a separator. Expected lines in tests depend on this exact
// spacing.
template <typename... Args>
std::string line(const char* op, const Args&... args) {
  std::ostringstream out;
  out << op;
  ((out << ' ' << args), ...);
  return out.str();
}

// Tells only whether the data pointer is set, since its address would change between runs. The
// bytes behind it stay out of the line; a test that wants them has to read them in a hook.
std::string shownItemData(const ItemDataDescriptor* data) {
  if (!data) return "(null)";
  std::ostringstream out;
  out << "size=" << data->size << " data=" << (data->data ? "set" : "null")
      << " reserved=" << data->reserved << " file=" << shown(data->fileName);
  return out.str();
}

// Both texts are read up to their first NUL or the size of the field, whichever comes first, so a
// value that fills its field without a terminator is still read within bounds. The quotes around
// text make an empty value or outer blanks visible.
std::string shownEntity(const EntityRecord* entity) {
  if (!entity) return "(null)";
  std::ostringstream out;
  out << "number=" << entity->number << " text='"
      << std::string(entity->text, strnlen(entity->text, sizeof entity->text))
      << "' name=" << std::string(entity->name, strnlen(entity->name, sizeof entity->name));
  return out.str();
}

}  // namespace

FakeService::FakeService() = default;
FakeService::~FakeService() = default;

// Answers copies of the matching lines, in the order calls_ holds them.
std::vector<std::string> FakeService::callsOf(const std::string& op) const {
  std::vector<std::string> found;
  for (const auto& call : calls_) {
    // The space after op keeps one name from matching a longer one: "OpenMessage" finds
    // "OpenMessage 3 7 0" but not "OpenMessageContainer 1 x". The equality test is for calls
    // recorded without arguments, such as Initialize.
    if (call == op || call.rfind(op + " ", 0) == 0) found.push_back(call);
  }
  return found;
}

// Takes the next status waiting for op, first in, first out. With 5 queued once, the first call
// answers 5 and the second 0, the success value. The key is the bare operation name, not the
// recorded line.
StatusCode FakeService::queued(const std::string& op) {
  auto it = queued_.find(op);
  // A queue that has run dry stays in the map, so finding the entry isn't enough: front() on an
  // empty queue is undefined.
  if (it == queued_.end() || it->second.empty()) return 0;
  StatusCode status = it->second.front();
  it->second.pop_front();
  return status;
}

// Sessions, containers, messages, drafts and address books all draw on this one counter, so a
// handle of one kind passed where another belongs shows up in the call lines. From 1, a session
// gets 1 and the container opened next gets 2. On a failed status, or with a null out, nothing is
// written and no number is used up.
StatusCode FakeService::handOut(StatusCode status, Handle* out) {
  if (status == 0 && out) *out = nextHandle++;
  return status;
}

// Recording comes first, so the call is listed whatever the hook does. A hook that is set replaces
// the queue altogether: statuses queued for the operation stay there unused. The other operations
// with a hook follow the same order.
StatusCode FakeService::Initialize() {
  record("Initialize");
  return onInitialize ? onInitialize() : queued("Initialize");
}

StatusCode FakeService::Terminate() {
  record("Terminate");
  return onTerminate ? onTerminate() : queued("Terminate");
}

// Without a hook the buffer isn't written, even when the status is 0; a test whose caller reads
// the value must set onQueryCapability.
StatusCode FakeService::QueryCapability(uint32_t selector, uint32_t size, void* buffer) {
  record(line("QueryCapability", selector, size));
  if (onQueryCapability) return onQueryCapability(selector, size, buffer);
  return queued("QueryCapability");
}

StatusCode FakeService::OpenSession(const char* path, const char* name, const char* password,
                                    uint32_t mode, uint32_t flags, Handle* session) {
  record(line("OpenSession", shown(path), shown(name), shown(password), mode, flags));
  // The hook isn't given mode and flags, which can be checked only in the call line. It must also
  // set *session itself, as handOut is skipped.
  if (onOpenSession) return onOpenSession(path, name, password, session);
  return handOut(queued("OpenSession"), session);
}

// No record is kept of which handles are open, so closing one twice, or one that was not handed
// out, answers the same as a proper close. Tests check the pairing through the call lines.
StatusCode FakeService::CloseSession(Handle session) {
  record(line("CloseSession", session));
  return queued("CloseSession");
}

StatusCode FakeService::GetSessionEntity(Handle session, EntityRecord* entity) {
  record(line("GetSessionEntity", session));
  if (onGetSessionEntity) return onGetSessionEntity(session, entity);
  return queued("GetSessionEntity");
}

StatusCode FakeService::GetSessionAttributes(Handle session, uint32_t count,
                                             AttributeDescriptor* descriptors) {
  // The line is made before the hook runs, so it shows the sizes the caller passed even if the
  // hook changes the descriptors.
  record(line("GetSessionAttributes", session, shownDescriptors(count, descriptors)));
  if (onGetSessionAttributes) return onGetSessionAttributes(session, count, descriptors);
  return queued("GetSessionAttributes");
}

StatusCode FakeService::OpenMessageContainer(Handle session, const char* name, Handle* container) {
  record(line("OpenMessageContainer", session, shown(name)));
  return handOut(queued("OpenMessageContainer"), container);
}

StatusCode FakeService::CloseMessageContainer(Handle container) {
  record(line("CloseMessageContainer", container));
  return queued("CloseMessageContainer");
}

// The default leaves *count as the caller set it; success alone doesn't mean zero unread.
StatusCode FakeService::QueryUnreadCount(Handle container, int32_t* count) {
  record(line("QueryUnreadCount", container));
  if (onQueryUnreadCount) return onQueryUnreadCount(container, count);
  return queued("QueryUnreadCount");
}

StatusCode FakeService::EnumerateMessages(Handle container, Position* position, uint32_t one,
                                          uint32_t count, AttributeDescriptor* descriptors,
                                          uint16_t* rowCount, uint32_t filterSelector,
                                          const char* filterValue, uint32_t flag, uint16_t* more) {
  // *rowCount carries a value in both directions and must not be null. It has to be recorded here,
  // before the hook or the default below overwrites it, or the line would lose what the caller
  // asked for.
  record(line("EnumerateMessages", container, one, shownDescriptors(count, descriptors),
              "rows=" + std::to_string(*rowCount), filterSelector, shown(filterValue), flag));
  if (onEnumerateMessages) {
    return onEnumerateMessages(container, position, count, descriptors, rowCount, filterSelector,
                               filterValue, flag, more);
  }
  *rowCount = 0;
  *more = 0;
  // By now the answer is an empty last page, no rows and no more to come, so a caller that loops
  // while more is set stops after one call. Both are zeroed even when the queued status is a
  // failure.
  return queued("EnumerateMessages");
}

StatusCode FakeService::EnumerateFolderNames(Handle container, uint32_t selector,
                                             Position* position, uint32_t one, uint32_t nameSize,
                                             char* names, uint16_t* rowCount, uint16_t* more) {
  record(line("EnumerateFolderNames", container, selector, one, nameSize,
              "rows=" + std::to_string(*rowCount)));
  if (onEnumerateFolderNames) {
    return onEnumerateFolderNames(container, position, nameSize, names, rowCount, more);
  }
  *rowCount = 0;
  *more = 0;
  return queued("EnumerateFolderNames");
}

StatusCode FakeService::MarkMessageRead(Handle container, MessageRef message) {
  record(line("MarkMessageRead", container, message));
  return queued("MarkMessageRead");
}

// Nothing is removed from anywhere: a later EnumerateMessages answers as before unless its hook
// takes the removal into account.
StatusCode FakeService::RemoveMessage(Handle container, MessageRef message) {
  record(line("RemoveMessage", container, message));
  return queued("RemoveMessage");
}

StatusCode FakeService::MoveMessageToFolder(Handle container, MessageRef message,
                                            const char* folder) {
  record(line("MoveMessageToFolder", container, message, shown(folder)));
  return queued("MoveMessageToFolder");
}

StatusCode FakeService::OpenMessage(Handle container, MessageRef ref, uint32_t zero,
                                    Handle* message) {
  record(line("OpenMessage", container, ref, zero));
  if (onOpenMessage) return onOpenMessage(container, ref, message);
  return handOut(queued("OpenMessage"), message);
}

StatusCode FakeService::CloseMessage(Handle message) {
  record(line("CloseMessage", message));
  return queued("CloseMessage");
}

StatusCode FakeService::EnumerateMessageItems(Handle message, Position* position, uint32_t one,
                                              uint16_t* rowCount, ItemRecord* item,
                                              uint32_t selector, uint32_t zero, uint16_t* more) {
  record(line("EnumerateMessageItems", message, one, "rows=" + std::to_string(*rowCount), selector,
              zero));
  if (onEnumerateMessageItems) {
    // Neither the selector nor the two constant arguments reach the hook. Without a hook the item
    // record is left unwritten, which the row count of 0 tells the caller.
    return onEnumerateMessageItems(message, position, rowCount, item, more);
  }
  *rowCount = 0;
  *more = 0;
  return queued("EnumerateMessageItems");
}

StatusCode FakeService::GetMessageItem(Handle message, ItemRef item, const char* typeName,
                                       uint32_t flag, ItemDataDescriptor* data) {
  record(line("GetMessageItem", message, item, shown(typeName), flag, shownItemData(data)));
  if (onGetMessageItem) return onGetMessageItem(message, item, typeName, flag, data);
  return queued("GetMessageItem");
}

StatusCode FakeService::CreateMessage(Handle session, const char* type, Handle* draft) {
  record(line("CreateMessage", session, shown(type)));
  return handOut(queued("CreateMessage"), draft);
}

StatusCode FakeService::CreateDerivedMessage(Handle message, uint32_t kind, uint32_t flag,
                                             Handle* draft) {
  record(line("CreateDerivedMessage", message, kind, flag));
  return handOut(queued("CreateDerivedMessage"), draft);
}

StatusCode FakeService::SetMessageHeader(Handle draft, uint32_t selector, uint32_t size,
                                         const void* value) {
  // The value is taken as exactly size bytes, not as a C string, so it needs no terminator, but
  // size must not exceed what value points to. A NUL counted in size ends up in the line too.
  record(line("SetMessageHeader", draft, selector, size,
              value ? std::string(static_cast<const char*>(value), size) : "(null)"));
  return queued("SetMessageHeader");
}

StatusCode FakeService::SetMessageRecipient(Handle draft, uint32_t kind,
                                            const RecipientRecord* recipient) {
  // The kind appears twice, first as the argument and then as the record's own field, so a test
  // can see whether they agree. The recipient is read without a null check and must be set.
  record(line(
      "SetMessageRecipient", draft, kind, "kind=" + std::to_string(recipient->kind),
      "nameKind=" + std::to_string(recipient->nameKind),
      "name=" + std::string(recipient->name, strnlen(recipient->name, sizeof recipient->name))));
  return queued("SetMessageRecipient");
}

StatusCode FakeService::SetMessageItem(Handle draft, uint32_t itemClass, const char* typeName,
                                       uint32_t flag, const char* itemName,
                                       const ItemDataDescriptor* data) {
  record(line("SetMessageItem", draft, itemClass, shown(typeName), flag, shown(itemName),
              shownItemData(data)));
  if (onSetMessageItem) return onSetMessageItem(draft, typeName, flag, itemName, data);
  return queued("SetMessageItem");
}

StatusCode FakeService::SendMessage(Handle draft, uint32_t zero1, uint32_t zero2) {
  record(line("SendMessage", draft, zero1, zero2));
  return queued("SendMessage");
}

StatusCode FakeService::OpenAddressBook(Handle session, const char* name, Handle* book) {
  // The quotes keep an empty name visible as '' in the line; a null one reads '(null)'.
  record(line("OpenAddressBook", session, "'" + shown(name) + "'"));
  return handOut(queued("OpenAddressBook"), book);
}

StatusCode FakeService::CloseAddressBook(Handle book) {
  record(line("CloseAddressBook", book));
  return queued("CloseAddressBook");
}

StatusCode FakeService::EnumerateAddressBookEntries(Handle book, EntryRef entry, const char* name,
                                                    Position* position, uint32_t one,
                                                    uint32_t count,
                                                    AttributeDescriptor* descriptors,
                                                    uint16_t* rowCount, uint32_t entryClass,
                                                    uint32_t zero, uint16_t* more) {
  record(line("EnumerateAddressBookEntries", book, entry, shown(name), one,
              shownDescriptors(count, descriptors), "rows=" + std::to_string(*rowCount), entryClass,
              zero));
  if (onEnumerateAddressBookEntries) {
    return onEnumerateAddressBookEntries(book, entry, name, position, count, descriptors, rowCount,
                                         entryClass, more);
  }
  *rowCount = 0;
  *more = 0;
  return queued("EnumerateAddressBookEntries");
}

StatusCode FakeService::EnumerateGroupMembers(Handle book, EntryRef entry, const char* group,
                                              Position* position, uint32_t one, uint32_t count,
                                              AttributeDescriptor* descriptors, uint16_t* rowCount,
                                              uint16_t* more) {
  record(line("EnumerateGroupMembers", book, entry, shown(group), one,
              shownDescriptors(count, descriptors), "rows=" + std::to_string(*rowCount)));
  if (onEnumerateGroupMembers) {
    return onEnumerateGroupMembers(book, entry, group, position, count, descriptors, rowCount,
                                   more);
  }
  *rowCount = 0;
  *more = 0;
  return queued("EnumerateGroupMembers");
}

StatusCode FakeService::GetEntryAttributes(Handle book, EntryRef entry, const char* name,
                                           uint32_t count, AttributeDescriptor* descriptors) {
  record(
      line("GetEntryAttributes", book, entry, shown(name), shownDescriptors(count, descriptors)));
  if (onGetEntryAttributes) return onGetEntryAttributes(book, entry, name, count, descriptors);
  return queued("GetEntryAttributes");
}

StatusCode FakeService::CreateEntry(Handle book, uint32_t entryClass, uint16_t count,
                                    const AttributeDescriptor* descriptors) {
  // Only selectors and sizes are recorded; the values of the new entry can be checked only through
  // onCreateEntry, which gets the descriptors themselves.
  record(line("CreateEntry", book, entryClass, count, shownDescriptors(count, descriptors)));
  if (onCreateEntry) return onCreateEntry(book, entryClass, count, descriptors);
  return queued("CreateEntry");
}

StatusCode FakeService::UpdateEntryAttributes(Handle book, EntryRef entry, const char* name,
                                              uint32_t count,
                                              const AttributeDescriptor* descriptors) {
  std::string value;
  // Only the first descriptor's value is shown, and it is read up to its NUL whatever its size
  // says, so callers must pass terminated text there. No descriptors, a null address and an empty
  // text all give "value=".
  if (count > 0 && descriptors[0].address) {
    value = static_cast<const char*>(descriptors[0].address);
  }
  record(line("UpdateEntryAttributes", book, entry, shown(name),
              shownDescriptors(count, descriptors), "value=" + value));
  return queued("UpdateEntryAttributes");
}

StatusCode FakeService::RemoveEntry(Handle book, EntryRef entry, const char* name) {
  record(line("RemoveEntry", book, entry, shown(name)));
  return queued("RemoveEntry");
}

// Membership isn't kept: adding the same member twice just records two equal lines, and
// EnumerateGroupMembers doesn't see either.
StatusCode FakeService::AddGroupMember(Handle book, EntryRef entry, const char* group,
                                       const EntityRecord* member) {
  record(line("AddGroupMember", book, entry, shown(group), shownEntity(member)));
  return queued("AddGroupMember");
}

StatusCode FakeService::RemoveGroupMember(Handle book, EntryRef entry, const char* group,
                                          const EntityRecord* member) {
  record(line("RemoveGroupMember", book, entry, shown(group), shownEntity(member)));
  return queued("RemoveGroupMember");
}

}  // namespace postrix::testing

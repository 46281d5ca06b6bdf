// Placeholder engine: answers "Not supported" until the post office engine lands.
#include "postoffice/PostOfficeService.h"

namespace postrix {
namespace {

class PlaceholderEngine : public MessagingService {
 public:
  StatusCode Initialize() override { return kNotSupported; }
  StatusCode Terminate() override { return kNotSupported; }
  StatusCode QueryCapability(uint32_t, uint32_t, void*) override { return kNotSupported; }
  StatusCode OpenSession(const char*, const char*, const char*, uint32_t, uint32_t, Handle*) override { return kNotSupported; }
  StatusCode CloseSession(Handle) override { return kNotSupported; }
  StatusCode GetSessionEntity(Handle, EntityRecord*) override { return kNotSupported; }
  StatusCode GetSessionAttributes(Handle, uint32_t, AttributeDescriptor*) override { return kNotSupported; }
  StatusCode OpenMessageContainer(Handle, const char*, Handle*) override { return kNotSupported; }
  StatusCode CloseMessageContainer(Handle) override { return kNotSupported; }
  StatusCode QueryUnreadCount(Handle, int32_t*) override { return kNotSupported; }
  StatusCode EnumerateMessages(Handle, Position*, uint32_t, uint32_t, AttributeDescriptor*, uint16_t*, uint32_t, const char*, uint32_t, uint16_t*) override { return kNotSupported; }
  StatusCode EnumerateFolderNames(Handle, uint32_t, Position*, uint32_t, uint32_t, char*, uint16_t*, uint16_t*) override { return kNotSupported; }
  StatusCode MarkMessageRead(Handle, MessageRef) override { return kNotSupported; }
  StatusCode RemoveMessage(Handle, MessageRef) override { return kNotSupported; }
  StatusCode MoveMessageToFolder(Handle, MessageRef, const char*) override { return kNotSupported; }
  StatusCode OpenMessage(Handle, MessageRef, uint32_t, Handle*) override { return kNotSupported; }
  StatusCode CloseMessage(Handle) override { return kNotSupported; }
  StatusCode EnumerateMessageItems(Handle, Position*, uint32_t, uint16_t*, ItemRecord*, uint32_t, uint32_t, uint16_t*) override { return kNotSupported; }
  StatusCode GetMessageItem(Handle, ItemRef, const char*, uint32_t, ItemDataDescriptor*) override { return kNotSupported; }
  StatusCode CreateMessage(Handle, const char*, Handle*) override { return kNotSupported; }
  StatusCode CreateDerivedMessage(Handle, uint32_t, uint32_t, Handle*) override { return kNotSupported; }
  StatusCode SetMessageHeader(Handle, uint32_t, uint32_t, const void*) override { return kNotSupported; }
  StatusCode SetMessageRecipient(Handle, uint32_t, const RecipientRecord*) override { return kNotSupported; }
  StatusCode SetMessageItem(Handle, uint32_t, const char*, uint32_t, const char*, const ItemDataDescriptor*) override { return kNotSupported; }
  StatusCode SendMessage(Handle, uint32_t, uint32_t) override { return kNotSupported; }
  StatusCode OpenAddressBook(Handle, const char*, Handle*) override { return kNotSupported; }
  StatusCode CloseAddressBook(Handle) override { return kNotSupported; }
  StatusCode EnumerateAddressBookEntries(Handle, EntryRef, const char*, Position*, uint32_t, uint32_t, AttributeDescriptor*, uint16_t*, uint32_t, uint32_t, uint16_t*) override { return kNotSupported; }
  StatusCode EnumerateGroupMembers(Handle, EntryRef, const char*, Position*, uint32_t, uint32_t, AttributeDescriptor*, uint16_t*, uint16_t*) override { return kNotSupported; }
  StatusCode GetEntryAttributes(Handle, EntryRef, const char*, uint32_t, AttributeDescriptor*) override { return kNotSupported; }
  StatusCode CreateEntry(Handle, uint32_t, uint16_t, const AttributeDescriptor*) override { return kNotSupported; }
  StatusCode UpdateEntryAttributes(Handle, EntryRef, const char*, uint32_t, const AttributeDescriptor*) override { return kNotSupported; }
  StatusCode RemoveEntry(Handle, EntryRef, const char*) override { return kNotSupported; }
  StatusCode AddGroupMember(Handle, EntryRef, const char*, const EntityRecord*) override { return kNotSupported; }
  StatusCode RemoveGroupMember(Handle, EntryRef, const char*, const EntityRecord*) override { return kNotSupported; }
};

}  // namespace

MessagingService& postOfficeEngine() {
  static PlaceholderEngine engine;
  return engine;
}

}  // namespace postrix

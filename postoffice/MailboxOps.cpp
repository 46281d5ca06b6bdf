// Operations on a mailbox and its received messages: the unread count,
// listings of messages, folders and items, reading items, marking read,
// moving and removing. Not built yet: each answers kNotSupported.
#include "postoffice/PostOfficeService.h"

namespace postrix {

StatusCode PostOfficeService::QueryUnreadCount(Handle, int32_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::EnumerateMessages(Handle, Position*, uint32_t, uint32_t,
                                                AttributeDescriptor*, uint16_t*, uint32_t,
                                                const char*, uint32_t, uint16_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::EnumerateFolderNames(Handle, uint32_t, Position*, uint32_t, uint32_t,
                                                   char*, uint16_t*, uint16_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::MarkMessageRead(Handle, MessageRef) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::RemoveMessage(Handle, MessageRef) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::MoveMessageToFolder(Handle, MessageRef, const char*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::OpenMessage(Handle, MessageRef, uint32_t, Handle*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::CloseMessage(Handle) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::EnumerateMessageItems(Handle, Position*, uint32_t, uint16_t*,
                                                    ItemRecord*, uint32_t, uint32_t, uint16_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::GetMessageItem(Handle, ItemRef, const char*, uint32_t,
                                             ItemDataDescriptor*) {
  return run([] { return kNotSupported; });
}

}  // namespace postrix

// Operations on drafts: creating new mail, replies and forwards, setting
// their subject, recipients and items, and sending them. Not built yet: each
// answers kNotSupported.
#include "postoffice/PostOfficeService.h"

namespace postrix {

StatusCode PostOfficeService::CreateMessage(Handle, const char*, Handle*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::CreateDerivedMessage(Handle, uint32_t, uint32_t, Handle*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::SetMessageHeader(Handle, uint32_t, uint32_t, const void*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::SetMessageRecipient(Handle, uint32_t, const RecipientRecord*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::SetMessageItem(Handle, uint32_t, const char*, uint32_t, const char*,
                                             const ItemDataDescriptor*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::SendMessage(Handle, uint32_t, uint32_t) {
  return run([] { return kNotSupported; });
}

}  // namespace postrix

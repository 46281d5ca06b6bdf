// Operations on address books: listing, reading, creating, changing and
// removing directory entries and mailing lists, and keeping list members.
// Not built yet: each answers kNotSupported.
#include "postoffice/PostOfficeService.h"

namespace postrix {

StatusCode PostOfficeService::EnumerateAddressBookEntries(Handle, EntryRef, const char*, Position*,
                                                          uint32_t, uint32_t, AttributeDescriptor*,
                                                          uint16_t*, uint32_t, uint32_t,
                                                          uint16_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::EnumerateGroupMembers(Handle, EntryRef, const char*, Position*,
                                                    uint32_t, uint32_t, AttributeDescriptor*,
                                                    uint16_t*, uint16_t*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::GetEntryAttributes(Handle, EntryRef, const char*, uint32_t,
                                                 AttributeDescriptor*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::CreateEntry(Handle, uint32_t, uint16_t, const AttributeDescriptor*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::UpdateEntryAttributes(Handle, EntryRef, const char*, uint32_t,
                                                    const AttributeDescriptor*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::RemoveEntry(Handle, EntryRef, const char*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::AddGroupMember(Handle, EntryRef, const char*, const EntityRecord*) {
  return run([] { return kNotSupported; });
}

StatusCode PostOfficeService::RemoveGroupMember(Handle, EntryRef, const char*,
                                                const EntityRecord*) {
  return run([] { return kNotSupported; });
}

}  // namespace postrix

// Operations on the members of mailing lists: listing, adding and removing.
//
// A member is a directory entry or another list of the same address book,
// named in the name field of an EntityRecord; a list of that name in the
// book is taken before a directory entry, as delivery resolves names.
// Post offices (types 273, 274) cannot be members.
#include <cstring>
#include <string>
#include <string_view>

#include "postoffice/AddressBooks.h"
#include "postoffice/PostOfficeService.h"
#include "postoffice/TextBuffers.h"
#include "postoffice/engine/Directory.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

// The member name of record, read within its 1024-byte field.
std::string_view memberName(const EntityRecord* member) {
  if (!member) throw ServiceError(kBadParam, "no member record");
  const void* end = std::memchr(member->name, '\0', sizeof member->name);
  if (!end) throw ServiceError(kNameTooLong, "the member name does not end in its 1024 bytes");
  std::string_view name(member->name, static_cast<const char*>(end) - member->name);
  if (name.empty()) throw ServiceError(kBadParam, "the member name is empty");
  return name;
}

// Member rows are whole EntityRecords: selector 53 with room for one.
void checkMemberDescriptors(uint32_t count, const AttributeDescriptor* descriptors) {
  if (count > 0 && !descriptors) throw ServiceError(kBadParam, "no attribute descriptors");
  for (uint32_t i = 0; i < count; ++i) {
    if (descriptors[i].selector != kSelectorName) {
      throw ServiceError(kInvalidSelector, "members are listed by name (53) only");
    }
    if (!descriptors[i].address) throw ServiceError(kBadParam, "member buffer is null");
    if (descriptors[i].size < sizeof(EntityRecord)) {
      throw ServiceError(kBufferTooSmall, "a member row is an EntityRecord");
    }
  }
}

}  // namespace

StatusCode PostOfficeService::EnumerateGroupMembers(Handle bookHandle, EntryRef entry,
                                                    const char* group, Position* position,
                                                    uint32_t /*one*/, uint32_t count,
                                                    AttributeDescriptor* descriptors,
                                                    uint16_t* rowCount, uint16_t* more) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& opener = openerOf(book);
    requireListBook(book);
    checkMemberDescriptors(count, descriptors);
    std::string key = entry != 0 ? "#" + std::to_string(entry)
                      : group    ? "=" + std::string(group)
                                 : "";
    engine::MailingLists lists = listsOf(book, opener);
    servePage<engine::ListMember>(
        book, opener.postOffice(), key, position, rowCount, more,
        [&] {
          sessionOf(book);
          return lists.get(keyOf(entry, group)).id;
        },
        [&](const ListingCursor& cursor, int limit) {
          return lists.members(cursor.scope, cursor.started ? &cursor.lastName : nullptr,
                               cursor.lastId, limit);
        },
        [&](size_t row, const engine::ListMember& member) {
          for (uint32_t i = 0; i < count; ++i) {
            auto* record = reinterpret_cast<EntityRecord*>(
                static_cast<char*>(descriptors[i].address) + row * descriptors[i].size);
            std::memset(record, 0, sizeof *record);
            copyText(record->name, sizeof record->name, member.name);
          }
        });
    return kSuccess;
  });
}

StatusCode PostOfficeService::AddGroupMember(Handle bookHandle, EntryRef entry, const char* group,
                                             const EntityRecord* member) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    requireListBook(book);
    requireChange(book, session);
    std::string_view name = memberName(member);
    listsOf(book, session).addMember(keyOf(entry, group), name);
    return kSuccess;
  });
}

StatusCode PostOfficeService::RemoveGroupMember(Handle bookHandle, EntryRef entry,
                                                const char* group, const EntityRecord* member) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    requireListBook(book);
    requireChange(book, session);
    std::string_view name = memberName(member);
    listsOf(book, session).removeMember(keyOf(entry, group), name);
    return kSuccess;
  });
}

}  // namespace postrix

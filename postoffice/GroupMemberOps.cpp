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
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/ListStore.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

// The member name of record, read within its 1024-byte field.
std::string_view memberName(const EntityRecord* member) {
  if (!member) throw EngineError(kBadParam, "no member record");
  const void* end = std::memchr(member->name, '\0', sizeof member->name);
  if (!end) throw EngineError(kNameTooLong, "the member name does not end in its 1024 bytes");
  std::string_view name(member->name, static_cast<const char*>(end) - member->name);
  if (name.empty()) throw EngineError(kBadParam, "the member name is empty");
  return name;
}

// Member rows are whole EntityRecords: selector 53 with room for one.
void checkMemberDescriptors(uint32_t count, const AttributeDescriptor* descriptors) {
  if (count > 0 && !descriptors) throw EngineError(kBadParam, "no attribute descriptors");
  for (uint32_t i = 0; i < count; ++i) {
    if (descriptors[i].selector != kSelectorName) {
      throw EngineError(kInvalidSelector, "members are listed by name (53) only");
    }
    if (!descriptors[i].address) throw EngineError(kBadParam, "member buffer is null");
    if (descriptors[i].size < sizeof(EntityRecord)) {
      throw EngineError(kBufferTooSmall, "a member row is an EntityRecord");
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
    Connection& db = connectionOf(book);
    requireListBook(book);
    checkMemberDescriptors(count, descriptors);
    std::string key = entry != 0 ? "#" + std::to_string(entry)
                      : group    ? "=" + std::string(group)
                                 : "";
    servePage<ListMember>(
        book, db, key, position, rowCount, more,
        [&] {
          sessionOf(book);
          return findList(db, book, entry, group).id;
        },
        [&](const ListingCursor& cursor, int limit) {
          return ListStore(db).memberPage(cursor.scope, cursor.started ? &cursor.lastName : nullptr,
                                          cursor.lastId, limit);
        },
        [&](size_t row, const ListMember& member) {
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
    Connection& db = session.postOffice().db();
    requireListBook(book);
    requireChange(book, session);
    std::string_view name = memberName(member);
    Transaction tx(db);
    MailingList list = findList(db, book, entry, group);
    ListStore lists(db);
    if (auto sublist = lists.findByName(book.listOwner(), name)) {
      lists.addMember(list.id, sublist->name, 0, sublist->id);
    } else if (auto found = DirectoryStore(db).findByName(name)) {
      if (found->type == kEntryTypePostOffice || found->type == kEntryTypeRemotePostOffice) {
        throw EngineError(kGroupMemberIsPostOffice, "a post office cannot be a list member");
      }
      lists.addMember(list.id, found->name, found->id, 0);
    } else {
      throw EngineError(kNameNotFound, "no list or directory entry of that name");
    }
    tx.commit();
    return kSuccess;
  });
}

StatusCode PostOfficeService::RemoveGroupMember(Handle bookHandle, EntryRef entry,
                                                const char* group, const EntityRecord* member) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    Connection& db = session.postOffice().db();
    requireListBook(book);
    requireChange(book, session);
    std::string_view name = memberName(member);
    Transaction tx(db);
    MailingList list = findList(db, book, entry, group);
    ListStore lists(db);
    auto found = lists.findMember(list.id, name);
    if (!found) throw EngineError(kNameNotFound, "no member of that name");
    lists.removeMember(found->id);
    tx.commit();
    return kSuccess;
  });
}

}  // namespace postrix

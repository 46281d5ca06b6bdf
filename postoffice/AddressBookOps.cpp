// Operations on the entries of address books: listing, reading, creating,
// changing and removing directory entries and mailing lists. The members of
// mailing lists are kept by GroupMemberOps.cpp.
//
// Every operation checks the book's handle and its session first (a removed
// user's session fails with kUnknownUser), then the caller's rights, then
// its arguments. Changes are one transaction each, committed before the
// operation answers.
#include <string>

#include "postoffice/AddressBooks.h"
#include "postoffice/EntryAttributes.h"
#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Directory.h"
#include "service/Selectors.h"

namespace postrix {

using engine::DirectoryEntry;
using engine::MailingList;

void requireChange(const AddressBookObject& book, SessionObject& session) {
  if (book.kind() == AddressBookKind::kDirectory) {
    engine::Directory(session.session()).requireChange();
  } else {
    listsOf(book, session).requireChange();
  }
}

void requireListBook(const AddressBookObject& book) {
  if (book.kind() == AddressBookKind::kDirectory) {
    throw ServiceError(kBadParam, "the directory holds no mailing lists");
  }
}

namespace {

EntryValues valuesOf(const DirectoryEntry& entry) {
  EntryValues values;
  values.ref = static_cast<EntryRef>(entry.id);
  values.name = entry.name;
  values.type = entry.type;
  values.tagNumber = static_cast<uint32_t>(entry.tagNumber);
  values.tagText = entry.tagText;
  values.comment = entry.comment;
  return values;
}

EntryValues valuesOf(const MailingList& list) {
  EntryValues values;
  values.ref = static_cast<EntryRef>(list.id);
  values.name = list.name;
  return values;
}

void requireClass(const AddressBookObject& book, uint32_t entryClass) {
  uint32_t expected =
      book.kind() == AddressBookKind::kDirectory ? kClassDirectoryEntry : kClassMailingList;
  if (entryClass != expected) {
    throw ServiceError(kBadParam, "entry class " + std::to_string(entryClass) +
                                      " is not held by this address book");
  }
}

}  // namespace

StatusCode PostOfficeService::EnumerateAddressBookEntries(Handle bookHandle, EntryRef /*entry*/,
                                                          const char* /*name*/, Position* position,
                                                          uint32_t /*one*/, uint32_t count,
                                                          AttributeDescriptor* descriptors,
                                                          uint16_t* rowCount, uint32_t entryClass,
                                                          uint32_t /*zero*/, uint16_t* more) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& opener = openerOf(book);
    engine::PostOffice& postOffice = opener.postOffice();
    requireClass(book, entryClass);
    auto after = [](const ListingCursor& cursor) {
      return cursor.started ? &cursor.lastName : nullptr;
    };
    auto scope = [&] {
      sessionOf(book);
      return int64_t{0};
    };
    if (book.kind() == AddressBookKind::kDirectory) {
      checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
      engine::Directory directory(opener.session());
      servePage<DirectoryEntry>(
          book, postOffice, "", position, rowCount, more, scope,
          [&](const ListingCursor& cursor, int limit) {
            return directory.page(after(cursor), limit);
          },
          [&](size_t row, const DirectoryEntry& entry) {
            writeRow(count, descriptors, row, valuesOf(entry));
          });
    } else {
      checkReadable(EntryKind::kMailingList, count, descriptors);
      engine::MailingLists lists = listsOf(book, opener);
      servePage<MailingList>(
          book, postOffice, "", position, rowCount, more, scope,
          [&](const ListingCursor& cursor, int limit) { return lists.page(after(cursor), limit); },
          [&](size_t row, const MailingList& list) {
            writeRow(count, descriptors, row, valuesOf(list));
          });
    }
    return kSuccess;
  });
}

StatusCode PostOfficeService::GetEntryAttributes(Handle bookHandle, EntryRef entry,
                                                 const char* name, uint32_t count,
                                                 AttributeDescriptor* descriptors) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    if (book.kind() == AddressBookKind::kDirectory) {
      // The directory listing reads each entry it has just listed.
      if (auto* listed = entryJustListed(book, entry, openerOf(book).postOffice())) {
        checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
        writeRow(count, descriptors, 0, valuesOf(*listed));
        return kSuccess;
      }
      SessionObject& session = sessionOf(book);
      checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
      writeRow(count, descriptors, 0,
               valuesOf(engine::Directory(session.session()).get(keyOf(entry, name))));
    } else {
      SessionObject& session = sessionOf(book);
      checkReadable(EntryKind::kMailingList, count, descriptors);
      writeRow(count, descriptors, 0, valuesOf(listsOf(book, session).get(keyOf(entry, name))));
    }
    return kSuccess;
  });
}

StatusCode PostOfficeService::CreateEntry(Handle bookHandle, uint32_t entryClass, uint16_t count,
                                          const AttributeDescriptor* descriptors) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    requireChange(book, session);
    requireClass(book, entryClass);

    if (book.kind() != AddressBookKind::kDirectory) {
      SuppliedAttributes supplied = readSupplied(count, descriptors, {kSelectorName});
      if (!supplied.name) throw ServiceError(kBadParam, "a mailing list needs a name");
      listsOf(book, session).create(*supplied.name);
      return kSuccess;
    }

    SuppliedAttributes supplied =
        readSupplied(count, descriptors,
                     {kSelectorName, kSelectorEntryType, kSelectorTaggedText, kSelectorComment,
                      kSelectorPassword});
    if (!supplied.name) throw ServiceError(kBadParam, "a directory entry needs a name");
    engine::NewEntry entry;
    entry.name = *supplied.name;
    if (supplied.type) entry.type = *supplied.type;
    if (supplied.hasTag) {
      entry.tagNumber = supplied.tagNumber;
      entry.tagText = supplied.tagText;
    }
    if (supplied.comment) entry.comment = *supplied.comment;
    entry.password = supplied.password;
    engine::Directory(session.session()).create(entry);
    return kSuccess;
  });
}

StatusCode PostOfficeService::UpdateEntryAttributes(Handle bookHandle, EntryRef entry,
                                                    const char* name, uint32_t count,
                                                    const AttributeDescriptor* descriptors) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    requireChange(book, session);
    if (book.kind() != AddressBookKind::kDirectory) {
      // A mailing list has no attribute that can change.
      readSupplied(count, descriptors, {});
    }
    SuppliedAttributes supplied = readSupplied(count, descriptors, {kSelectorPassword});
    engine::Directory(session.session()).setPassword(keyOf(entry, name), *supplied.password);
    return kSuccess;
  });
}

StatusCode PostOfficeService::RemoveEntry(Handle bookHandle, EntryRef entry, const char* name) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    requireChange(book, session);
    if (book.kind() == AddressBookKind::kDirectory) {
      engine::Directory(session.session()).remove(keyOf(entry, name));
    } else {
      listsOf(book, session).remove(keyOf(entry, name));
    }
    return kSuccess;
  });
}

}  // namespace postrix

// Operations on the entries of address books: listing, reading, creating,
// changing and removing directory entries and mailing lists. The members of
// mailing lists are kept by GroupMemberOps.cpp.
//
// Every operation checks the book's handle and its session first (a removed
// user's session fails with kUnknownUser), then the caller's rights, then
// its arguments. Changes are one transaction each, committed before the
// operation answers.
#include <exception>
#include <string>

#include "postoffice/AddressBooks.h"
#include "postoffice/DirectoryStore.h"
#include "postoffice/EntryAttributes.h"
#include "postoffice/ListStore.h"
#include "postoffice/MailStore.h"
#include "postoffice/Password.h"
#include "postoffice/PostOfficeService.h"
#include "service/Selectors.h"

namespace postrix {

// Carries out the address book calls, with the book's kind choosing between DirectoryStore and
// ListStore. Each service method runs its work as a lambda under run or runFreeingSpace, and the
// helpers report refusals by throwing EngineError with a status code. Stored records pass through
// valuesOf to writeRow on the way out, while supplied attributes come in through readSupplied. Who
// is administrator is asked of the store at each check, not remembered in the session.
bool isAdministrator(SessionObject& session) {
  return DirectoryStore(session.postOffice().db()).administratorId() == session.entryId();
}

// Private lists pass without an administrator check; every other kind of book needs the
// administrator. Callers obtain the session through sessionOf first, so its checks come before
// this one.
void requireChange(const AddressBookObject& book, SessionObject& session) {
  if (book.kind() == AddressBookKind::kPrivateLists) return;
  if (!isAdministrator(session)) {
    throw EngineError(kPermissionDenied, "only the administrator changes this address book");
  }
}

void requireListBook(const AddressBookObject& book) {
  if (book.kind() == AddressBookKind::kDirectory) {
    throw EngineError(kBadParam, "the directory holds no mailing lists");
  }
}

// A nonzero entry takes precedence and name is then ignored; with entry 0 the name decides. Naming
// neither is kBadParam, while a lookup without a result is kNameNotFound. Both lookups pass the
// book's list owner, so callers need not add it themselves. The result is a copy, not a view into
// the store.
MailingList findList(Connection& db, const AddressBookObject& book, EntryRef entry,
                     const char* name) {
  ListStore lists(db);
  std::optional<MailingList> list;
  if (entry != 0) {
    list = lists.findById(book.listOwner(), static_cast<int64_t>(entry));
  } else if (name) {
    list = lists.findByName(book.listOwner(), name);
  } else {
    throw EngineError(kBadParam, "no mailing list named");
  }
  if (!list) throw EngineError(kNameNotFound, "no such mailing list");
  return *list;
}

namespace {

// The directory entry named by entry or, with entry 0, by name.
DirectoryEntry findEntry(Connection& db, EntryRef entry, const char* name) {
  DirectoryStore directory(db);
  std::optional<DirectoryEntry> found;
  // As in findList, a nonzero reference wins over the name, but directory lookups take no owner.
  if (entry != 0) {
    found = directory.findById(static_cast<int64_t>(entry));
  } else if (name) {
    found = directory.findByName(name);
  } else {
    throw EngineError(kBadParam, "no entry named");
  }
  if (!found) throw EngineError(kNameNotFound, "no such directory entry");
  return *found;
}

// The password hash is deliberately absent from these values, so neither listing nor reading an
// entry can write it to the caller's descriptors. Keep it that way when adding fields.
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

// Fields not set here, such as type and comment, keep the defaults of EntryValues.
EntryValues valuesOf(const MailingList& list) {
  EntryValues values;
  values.ref = static_cast<EntryRef>(list.id);
  values.name = list.name;
  return values;
}

// A directory accepts just kClassDirectoryEntry and any other book just kClassMailingList, so
// later code can branch on the book's kind alone.
void requireClass(const AddressBookObject& book, uint32_t entryClass) {
  uint32_t expected =
      book.kind() == AddressBookKind::kDirectory ? kClassDirectoryEntry : kClassMailingList;
  if (entryClass != expected) {
    throw EngineError(kBadParam, "entry class " + std::to_string(entryClass) +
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
    Connection& db = connectionOf(book);
    requireClass(book, entryClass);
    // Before the first page there is no last name, and null asks the store to start at the
    // beginning. Otherwise the pointer refers into the cursor itself, so it must not be kept
    // longer than the cursor.
    auto after = [](const ListingCursor& cursor) {
      return cursor.started ? &cursor.lastName : nullptr;
    };
    // sessionOf is called for its check, and its result is dropped. The constant 0 means that no
    // narrower scope is told apart within these listings.
    auto scope = [&] {
      sessionOf(book);
      return int64_t{0};
    };
    if (book.kind() == AddressBookKind::kDirectory) {
      // The requested attributes are checked before servePage starts, so an unsuitable request is
      // refused before any row is written.
      checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
      servePage<DirectoryEntry>(
          book, db, "", position, rowCount, more, scope,
          [&](const ListingCursor& cursor, int limit) {
            return DirectoryStore(db).page(after(cursor), limit);
          },
          [&](size_t row, const DirectoryEntry& entry) {
            writeRow(count, descriptors, row, valuesOf(entry));
          });
    } else {
      checkReadable(EntryKind::kMailingList, count, descriptors);
      servePage<MailingList>(
          book, db, "", position, rowCount, more, scope,
          [&](const ListingCursor& cursor, int limit) {
            // Same paging as for the directory, with the addition of the owner, which selects
            // whose lists are shown.
            return ListStore(db).page(book.listOwner(), after(cursor), limit);
          },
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
      if (auto* listed = entryJustListed(book, entry, connectionOf(book))) {
        checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
        writeRow(count, descriptors, 0, valuesOf(*listed));
        return kSuccess;
      }
      Connection& db = sessionOf(book).postOffice().db();
      checkReadable(EntryKind::kDirectoryEntry, count, descriptors);
      writeRow(count, descriptors, 0, valuesOf(findEntry(db, entry, name)));
    } else {
      Connection& db = sessionOf(book).postOffice().db();
      checkReadable(EntryKind::kMailingList, count, descriptors);
      // Row 0 is used because a read answers a single entry, through the same writeRow that fills
      // the pages of a listing.
      writeRow(count, descriptors, 0, valuesOf(findList(db, book, entry, name)));
    }
    return kSuccess;
  });
}

StatusCode PostOfficeService::CreateEntry(Handle bookHandle, uint32_t entryClass, uint16_t count,
                                          const AttributeDescriptor* descriptors) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    Connection& db = session.postOffice().db();
    // Rights are settled before the class and the attributes are looked at, so a caller without
    // them learns nothing about its arguments.
    requireChange(book, session);
    requireClass(book, entryClass);

    if (book.kind() != AddressBookKind::kDirectory) {
      // The name is the sole selector offered for a list; the directory branch below accepts four
      // more.
      SuppliedAttributes supplied = readSupplied(count, descriptors, {kSelectorName});
      if (!supplied.name) throw EngineError(kBadParam, "a mailing list needs a name");
      // The transaction opens after the arguments have been read and checked, so a bad request
      // never reaches it.
      Transaction tx(db);
      ListStore(db).create(book.listOwner(), *supplied.name);
      tx.commit();
      return kSuccess;
    }

    SuppliedAttributes supplied =
        readSupplied(count, descriptors,
                     {kSelectorName, kSelectorEntryType, kSelectorTaggedText, kSelectorComment,
                      kSelectorPassword});
    if (!supplied.name) throw EngineError(kBadParam, "a directory entry needs a name");
    DirectoryEntry entry;
    entry.name = *supplied.name;
    // Optional attributes that were not supplied leave the defaults of DirectoryEntry in place.
    // The tag's number and text are set together, under one flag.
    if (supplied.type) entry.type = *supplied.type;
    if (supplied.hasTag) {
      entry.tagNumber = supplied.tagNumber;
      entry.tagText = supplied.tagText;
    }
    if (supplied.comment) entry.comment = *supplied.comment;
    // Hashing takes a while: do it before the database is locked.
    if (supplied.password) entry.passwordHash = hashPassword(*supplied.password);
    Transaction tx(db);
    DirectoryStore(db).create(entry);
    tx.commit();
    return kSuccess;
  });
}

StatusCode PostOfficeService::UpdateEntryAttributes(Handle bookHandle, EntryRef entry,
                                                    const char* name, uint32_t count,
                                                    const AttributeDescriptor* descriptors) {
  return run([&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    Connection& db = session.postOffice().db();
    requireChange(book, session);
    if (book.kind() != AddressBookKind::kDirectory) {
      // A mailing list has no attribute that can change.
      readSupplied(count, descriptors, {});
    }
    SuppliedAttributes supplied = readSupplied(count, descriptors, {kSelectorPassword});
    // Refuse an unknown name before spending the time to hash.
    findEntry(db, entry, name);
    std::string hash = hashPassword(*supplied.password);
    Transaction tx(db);
    // The entry is looked up again because it may have been removed or replaced while the password
    // was hashed outside the transaction. The id used for the update must come from this second
    // lookup, not the earlier one.
    DirectoryEntry found = findEntry(db, entry, name);
    DirectoryStore(db).setPasswordHash(found.id, hash);
    tx.commit();
    return kSuccess;
  });
}

StatusCode PostOfficeService::RemoveEntry(Handle bookHandle, EntryRef entry, const char* name) {
  return runFreeingSpace(bookHandle, [&] {
    auto& book = handles().get<AddressBookObject>(bookHandle);
    SessionObject& session = sessionOf(book);
    Connection& db = session.postOffice().db();
    requireChange(book, session);
    // Lookup, administrator check and removal share one transaction, so the entry that was checked
    // is the one removed.
    Transaction tx(db);
    if (book.kind() == AddressBookKind::kDirectory) {
      DirectoryEntry found = findEntry(db, entry, name);
      DirectoryStore directory(db);
      // Comparing ids after the lookup covers both ways of naming the entry, by reference and by
      // name.
      if (found.id == directory.administratorId()) {
        throw EngineError(kPermissionDenied, "the administrator's entry cannot be removed");
      }
      // The user's own lists go in the same transaction as the entry, so a commit cannot leave
      // lists whose owner is gone.
      ListStore(db).removeOwnedBy(found.id);
      // The schema releases the entry's mailbox with it; mail queued for
      // the entry stays queued (see Schema.cpp).
      directory.remove(found.id);
    } else {
      // Going through findList applies the book's owner to the lookup before the bare list id is
      // handed to remove.
      ListStore(db).remove(findList(db, book, entry, name).id);
    }
    tx.commit();
    // Blob files of the released mail; a failure leaves them listed for the
    // next sweep.
    try {
      // This must follow the commit: deleted files cannot be brought back by a rollback, so files
      // must not go while the removal could still fail.
      sweepReleasedFiles(db, session.postOffice().directory());
    } catch (const std::exception&) {
      // Short of memory too (std::bad_alloc): the removal stands all the same.
    }
    return kSuccess;
  });
}

}  // namespace postrix

// The directory's entries and the mailing lists of an address book: who may
// change them, finding them, and changing them in one transaction each.
#include "postoffice/engine/Directory.h"

#include <exception>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Password.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// Runs removal, which frees space, with the store's reserve at hand on a
// full disk; then removes what it released (a failure leaves it for the
// next sweep and the removal stands all the same, short of memory too) and
// makes the reserve whole again.
template <typename Removal>
void removeFreeingSpace(store::Store& store, Removal&& removal) {
  store::freeingSpace(store, removal);
  try {
    store.sweepReleased();
  } catch (const std::exception&) {
  }
  store.restoreReserve();
}

}  // namespace

// --- Directory --------------------------------------------------------------

void Directory::requireChange() {
  if (session_ && !session_->isAdministrator()) {
    throw EngineError(Errc::kPermissionDenied, "only the administrator changes this address book");
  }
}

std::vector<DirectoryEntry> Directory::page(const std::string* afterName, int limit) {
  return postOffice_->store().directory().page(afterName, limit);
}

std::optional<DirectoryEntry> Directory::find(std::string_view name) {
  return postOffice_->store().directory().findByName(name);
}

std::optional<NameHolder> Directory::nameHolder(std::string_view name) {
  return postOffice_->store().directory().findNameHolder(name, 0);
}

DirectoryEntry Directory::get(const EntryKey& key) {
  store::DirectoryStore& directory = postOffice_->store().directory();
  std::optional<DirectoryEntry> found;
  if (key.id != 0) {
    found = directory.findById(key.id);
  } else if (key.name) {
    found = directory.findByName(*key.name);
  } else {
    throw EngineError(Errc::kBadParam, "no entry named");
  }
  if (!found) throw EngineError(Errc::kNameNotFound, "no such directory entry");
  return *found;
}

int64_t Directory::create(const NewEntry& supplied) {
  if (session_) session_->checkUser();
  requireChange();
  DirectoryEntry entry;
  entry.name = supplied.name;
  entry.type = supplied.type;
  entry.tagNumber = supplied.tagNumber;
  entry.tagText = supplied.tagText;
  entry.comment = supplied.comment;
  // Hashing takes a while: do it before the post office is locked.
  if (supplied.password) entry.passwordHash = hashPassword(*supplied.password);
  store::Store& store = postOffice_->store();
  return store.write([&] {
    const int64_t id = store.directory().create(entry);
    if (entry.type == kEntryTypeLocalUser)
      Addresses::giveDerivedAddress(store, {id, 0}, entry.name);
    return id;
  });
}

void Directory::setPassword(const EntryKey& key, std::string_view password) {
  if (session_) session_->checkUser();
  requireChange();
  // Refuse an unknown name before spending the time to hash.
  get(key);
  std::string hash = hashPassword(password);
  store::Store& store = postOffice_->store();
  store.write([&] { store.directory().setPasswordHash(get(key).id, hash); });
}

void Directory::remove(const EntryKey& key) {
  if (session_) session_->checkUser();
  requireChange();
  store::Store& store = postOffice_->store();
  removeFreeingSpace(store, [&] {
    store.write([&] {
      DirectoryEntry found = get(key);
      if (found.id == store.directory().administratorId()) {
        throw EngineError(Errc::kPermissionDenied, "the administrator's entry cannot be removed");
      }
      store.lists().removeOwnedBy(found.id);
      // The store releases the entry's mailbox with it; mail queued for the
      // entry stays queued.
      store.directory().remove(found.id);
    });
  });
}

// --- MailingLists -----------------------------------------------------------

void MailingLists::requireChange() {
  if (owner_ != kPublicListOwner) return;
  if (!session_->isAdministrator()) {
    throw EngineError(Errc::kPermissionDenied, "only the administrator changes this address book");
  }
}

std::vector<MailingList> MailingLists::page(const std::string* afterName, int limit) {
  return session_->postOffice().store().lists().page(owner_, afterName, limit);
}

MailingList MailingLists::get(const EntryKey& key) {
  store::ListStore& lists = session_->postOffice().store().lists();
  std::optional<MailingList> list;
  if (key.id != 0) {
    list = lists.findById(owner_, key.id);
  } else if (key.name) {
    list = lists.findByName(owner_, *key.name);
  } else {
    throw EngineError(Errc::kBadParam, "no mailing list named");
  }
  if (!list) throw EngineError(Errc::kNameNotFound, "no such mailing list");
  return *list;
}

std::vector<ListMember> MailingLists::members(int64_t listId, const std::string* afterName,
                                              int64_t afterId, int limit) {
  return session_->postOffice().store().lists().memberPage(listId, afterName, afterId, limit);
}

int64_t MailingLists::create(std::string_view name) {
  session_->checkUser();
  requireChange();
  store::Store& store = session_->postOffice().store();
  return store.write([&] {
    const int64_t id = store.lists().create(owner_, name);
    if (owner_ == kPublicListOwner) Addresses::giveDerivedAddress(store, {0, id}, name);
    return id;
  });
}

void MailingLists::remove(const EntryKey& key) {
  session_->checkUser();
  requireChange();
  store::Store& store = session_->postOffice().store();
  removeFreeingSpace(store, [&] { store.write([&] { store.lists().remove(get(key).id); }); });
}

void MailingLists::addMember(const EntryKey& key, std::string_view name) {
  session_->checkUser();
  requireChange();
  store::Store& store = session_->postOffice().store();
  store.write([&] {
    MailingList list = get(key);
    store::ListStore& lists = store.lists();
    if (auto sublist = lists.findByName(owner_, name)) {
      lists.addMember(list.id, sublist->name, 0, sublist->id);
    } else if (auto found = store.directory().findByName(name)) {
      if (found->type == kEntryTypePostOffice || found->type == kEntryTypeRemotePostOffice) {
        throw EngineError(Errc::kGroupMemberIsPostOffice, "a post office cannot be a list member");
      }
      lists.addMember(list.id, found->name, found->id, 0);
    } else {
      throw EngineError(Errc::kNameNotFound, "no list or directory entry of that name");
    }
  });
}

void MailingLists::removeMember(const EntryKey& key, std::string_view name) {
  session_->checkUser();
  requireChange();
  store::Store& store = session_->postOffice().store();
  store.write([&] {
    MailingList list = get(key);
    auto found = store.lists().findMember(list.id, name);
    if (!found) throw EngineError(Errc::kNameNotFound, "no member of that name");
    store.lists().removeMember(found->id);
  });
}

}  // namespace postrix::engine

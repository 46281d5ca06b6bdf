// The mail domain and local addresses: deriving, finding and changing them,
// each change in one transaction.
#include "postoffice/engine/Addresses.h"

#include <charconv>

#include "message/Address.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Recipients.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// Carries the stored spelling beside the ids, so messages can show the name as recorded even if
// the caller typed it in another letter case.
struct NamedHolder {
  AddressHolder holder;
  std::string name;  // as stored
};

// The local user or public list named name. Throws kNameNotFound, and
// kBadParam for an entry that is not a local user.
NamedHolder holderNamed(store::Store& store, std::string_view name) {
  // The directory is searched before the lists, and a match there settles the matter: an entry of
  // another type throws at once, without looking for a public list of the same name.
  if (auto entry = store.directory().findByName(name)) {
    if (entry->type != kEntryTypeLocalUser) {
      throw EngineError(Errc::kBadParam,
                        "'" + entry->name + "' is not a local user: an entry of type " +
                            std::to_string(entry->type) + " keeps the address it was added with");
    }
    // A holder is a pair of ids with one of them 0: {7, 0} is the user with entry id 7, {0, 7} the
    // list with id 7. Code that tells users from lists relies on this.
    return {{entry->id, 0}, entry->name};
  }
  // Only lists under kPublicListOwner are searched, so the name of a private list ends in
  // kNameNotFound.
  if (auto list = store.lists().findByName(kPublicListOwner, name)) {
    return {{0, list->id}, list->name};
  }
  throw EngineError(Errc::kNameNotFound,
                    "no local user or public mailing list is named '" + std::string(name) + "'");
}

// Both ids must match, since entry ids and list ids are separate numbers: {7, 0} and {0, 7} are
// different holders.
bool sameHolder(const AddressHolder& a, const AddressHolder& b) {
  return a.entryId == b.entryId && a.listId == b.listId;
}

void requireValidLocalPart(std::string_view localPart) {
  if (message::isValidLocalPart(localPart)) return;
  throw EngineError(Errc::kBadParam, "'" + std::string(localPart) +
                                         "' is not a valid local part: 1 to 64 letters, digits and "
                                         "!#$%&'*+-/=?^_`{|}~ in words joined by single dots");
}

// Throws kNameAlreadyPresent when an address holds localPart, unless it is
// the address except.
void requireFreeLocalPart(store::Store& store, std::string_view localPart, int64_t except = 0) {
  // Call this inside the write transaction that stores localPart, or another writer could take it
  // between the test and the change. The exception is made by address id, not by holder, so a
  // holder's own alias still blocks its new primary address.
  auto found = store.addresses().find(localPart);
  if (!found || found->id == except) return;
  const char* kind = found->kind == AddressKind::kPrimary ? "the address" : "an alias";
  throw EngineError(Errc::kNameAlreadyPresent, "'" + found->localPart + "' is already " + kind +
                                                   " of '" + found->holderName + "'");
}

// The lines of one rule of problems(): the first kShown, then a count.
class Findings {
 public:
  explicit Findings(std::vector<std::string>& lines) : lines_(lines) {}
  // The count line is written when the object goes out of scope, so scope decides where it lands
  // in the output. With 23 findings, 20 lines are followed by "... and 3 more like this". The
  // vector must outlive this object.
  ~Findings() {
    if (found_ > kShown) {
      lines_.push_back("... and " + std::to_string(found_ - kShown) + " more like this");
    }
  }
  // A copy would have a destructor of its own and could write the count line a second time.
  Findings(const Findings&) = delete;
  Findings& operator=(const Findings&) = delete;
  void add(std::string line) {
    if (++found_ <= kShown) lines_.push_back(std::move(line));
  }

 private:
  static constexpr int kShown = 20;
  std::vector<std::string>& lines_;
  int found_ = 0;
};

// Whether address is postmaster@ or abuse@ (ASCII case aside) of the post
// office's domain.
bool isPostmasterAddress(store::Store& store, std::string_view address) {
  // The split is at the last '@', so the domain part cannot itself contain one.
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  auto domain = store.directory().mailDomain();
  // The stored domain is compared as it stands, with only the address folded. This works because
  // setDomain stores the folded form; a domain stored in mixed case would not match here.
  if (!domain || message::addressKey(address.substr(at + 1)) != *domain) return false;
  const std::string local = message::addressKey(address.substr(0, at));
  return local == "postmaster" || local == "abuse";
}

// Looks at the first address alone, relying on ofHolder to put the primary before the aliases. A
// holder with aliases but no primary answers false.
bool hasPrimary(store::Store& store, const AddressHolder& holder) {
  auto addresses = store.addresses().ofHolder(holder);
  return !addresses.empty() && addresses.front().kind == AddressKind::kPrimary;
}

// The number of rows problems() fetches at a time, so that it need not hold a whole directory in
// memory.
constexpr int kCheckPage = 500;

}  // namespace

std::string hostMailDomain() { return message::hostName(); }

void Addresses::requireChange() {
  // A null session_ means the object was made over a PostOffice, whose owner may change
  // everything. Callers run checkUser first, so a removed user is reported as unknown and not as
  // lacking the right.
  if (session_ && !session_->isAdministrator()) {
    throw EngineError(Errc::kPermissionDenied, "only the administrator changes addresses");
  }
}

std::optional<std::string> Addresses::domain() {
  return postOffice_->store().directory().mailDomain();
}

void Addresses::setDomain(std::string_view domain) {
  if (session_) session_->checkUser();
  requireChange();
  if (!message::isValidDomain(domain)) {
    throw EngineError(Errc::kBadParam, "'" + std::string(domain) + "' is not a valid mail domain");
  }
  // Folded before it is stored, so "Example.ORG" is kept as example.org, the form
  // isPostmasterAddress compares with.
  const std::string lower = message::addressKey(domain);
  store::Store& store = postOffice_->store();
  store.write([&] { store.directory().setMailDomain(lower); });
}

std::vector<LocalAddress> Addresses::page(const std::string* afterLocalPart, int limit) {
  return postOffice_->store().addresses().page(afterLocalPart, limit);
}

std::optional<LocalAddress> Addresses::findLocalPart(std::string_view localPart) {
  return postOffice_->store().addresses().find(localPart);
}

std::optional<LocalAddress> Addresses::resolve(std::string_view address) {
  auto parts = message::splitAddress(address);
  if (!parts) return std::nullopt;
  store::Store& store = postOffice_->store();
  // The domain and the local part are looked up in one read, so a change of domain in between
  // cannot pair the old domain with newer addresses.
  return store.read([&]() -> std::optional<LocalAddress> {
    auto domain = store.directory().mailDomain();
    if (!domain || message::addressKey(*domain) != message::addressKey(parts->domain)) {
      return std::nullopt;
    }
    return store.addresses().find(parts->localPart);
  });
}

std::optional<std::vector<int64_t>> Addresses::localUsersReached(std::string_view address) {
  std::optional<Reach> reached = reach(address);
  if (!reached) return std::nullopt;
  return std::move(reached->users);
}

std::optional<Addresses::Reach> Addresses::reach(std::string_view address) {
  store::Store& store = postOffice_->store();
  // resolve and postmaster open reads of their own inside this one, so the store has to allow
  // nested reads. The outer read keeps their answers consistent with each other.
  return store.read([&]() -> std::optional<Reach> {
    // A held address comes first: if a user or list holds the local part abuse, mail goes there
    // and the postmaster setting is not consulted.
    const std::optional<LocalAddress> local = resolve(address);
    if (!local) {
      if (!isPostmasterAddress(store, address)) return std::nullopt;
      auto entry = postmaster();
      if (!entry) return std::nullopt;  // refused, never taken and lost
      Reach reached;
      reached.users.push_back(entry->id);
      return reached;
    }
    Reach reached;
    // No list id means the holder is a local user, who is the only one reached; listId and
    // listName keep their empty defaults.
    if (local->holder.listId == 0) {
      reached.users.push_back(local->holder.entryId);
      return reached;
    }
    Recipient list;
    list.listId = local->holder.listId;
    list.listOwner = kPublicListOwner;
    reached.listId = local->holder.listId;
    reached.listName = local->holderName;
    try {
      for (const Delivery& delivery : deliveriesFor(store, list)) {
        // Members that are not local are left out, so a list made up only of outside addresses
        // yields an empty users vector. That differs from nullopt, which says the address is not
        // the post office's.
        if (delivery.local) reached.users.push_back(delivery.entryId);
      }
    } catch (const EngineError& e) {
      // Only a vanished list turns into nullopt; other engine errors pass on to the caller, so a
      // real failure is not mistaken for an unknown address.
      if (e.code() != Errc::kRecipientNotFound) throw;
      return std::nullopt;  // the list went between the two reads
    }
    return reached;
  });
}

ListPosting Addresses::listPosting(std::string_view name) {
  store::Store& store = postOffice_->store();
  return store.read([&] {
    auto list = store.lists().findByName(kPublicListOwner, name);
    if (!list) {
      throw EngineError(Errc::kNameNotFound,
                        "no public mailing list is named '" + std::string(name) + "'");
    }
    return store.lists().posting(list->id);
  });
}

MailingList Addresses::setListPosting(std::string_view name, ListPosting posting) {
  if (session_) session_->checkUser();
  requireChange();
  store::Store& store = postOffice_->store();
  // The lookup and the change share one transaction, so the id found still belongs to the named
  // list when its posting is set.
  return store.write([&] {
    auto list = store.lists().findByName(kPublicListOwner, name);
    if (!list) {
      throw EngineError(Errc::kNameNotFound,
                        "no public mailing list is named '" + std::string(name) + "'");
    }
    store.lists().setPosting(list->id, posting);
    return *list;
  });
}

bool Addresses::mayPostToList(int64_t listId, std::string_view sender) {
  store::Store& store = postOffice_->store();
  return store.read([&] {
    // Tested before the sender is looked at, so an open list also takes mail with an empty sender,
    // while a list for members refuses it on the next line.
    if (store.lists().posting(listId) == ListPosting::kOpen) return true;
    if (sender.empty()) return false;
    // Any held local address passes, whether or not its holder is a member, and aliases and list
    // addresses count as well. The postmaster fallback belongs to reach, so postmaster@ that no
    // address holds does not pass here.
    if (resolve(sender)) return true;
    Recipient list;
    list.listId = listId;
    list.listOwner = kPublicListOwner;
    const std::string key = message::addressKey(sender);
    try {
      for (const Delivery& delivery : deliveriesFor(store, list)) {
        // Local members are skipped because resolve has already accepted their addresses. What is
        // left is compared by the folded address, so letter case does not matter.
        if (!delivery.local && !delivery.address.empty() &&
            message::addressKey(delivery.address) == key) {
          return true;
        }
      }
    } catch (const EngineError& e) {
      // A list that cannot be found has no members to match, so the answer falls through to false.
      if (e.code() != Errc::kRecipientNotFound) throw;
    }
    return false;
  });
}

std::optional<int64_t> Addresses::postmasterId() {
  auto value = postOffice_->store().directory().setting(kPostmasterSetting);
  if (!value) return std::nullopt;
  int64_t id = 0;
  const char* end = value->data() + value->size();
  auto [at, error] = std::from_chars(value->data(), end, id);
  // The whole text must be one positive number: "12" gives 12, while "12x" stops before the end, "
  // 12" does not parse, and "0" and "-3" are out of range. A malformed setting therefore reads the
  // same as one never made.
  if (error != std::errc() || at != end || id <= 0) return std::nullopt;
  return id;
}

std::optional<DirectoryEntry> Addresses::postmaster() {
  store::Store& store = postOffice_->store();
  return store.read([&]() -> std::optional<DirectoryEntry> {
    auto id = postmasterId();
    if (!id) return std::nullopt;
    auto entry = store.directory().findById(*id);
    // The setting holds just an id and is not proof that the entry exists, so existence and type
    // are tested on every call. reach depends on this to refuse mail that nobody would receive.
    if (!entry || entry->type != kEntryTypeLocalUser) return std::nullopt;
    return entry;
  });
}

DirectoryEntry Addresses::setPostmaster(std::string_view name) {
  if (session_) session_->checkUser();
  requireChange();
  store::Store& store = postOffice_->store();
  return store.write([&] {
    auto entry = store.directory().findByName(name);
    if (!entry) {
      throw EngineError(Errc::kNameNotFound, "no local user is named '" + std::string(name) + "'");
    }
    if (entry->type != kEntryTypeLocalUser) {
      throw EngineError(Errc::kBadParam, "'" + entry->name +
                                             "' is not a local user: only a local user receives "
                                             "mail to postmaster@ and abuse@");
    }
    // Stored as the decimal text postmasterId reads back. Keeping the id rather than the name
    // makes the setting independent of how the entry is called.
    store.directory().setSetting(kPostmasterSetting, std::to_string(entry->id));
    return *entry;
  });
}

std::vector<LocalAddress> Addresses::of(std::string_view name) {
  store::Store& store = postOffice_->store();
  // The name lookup and the address query share one read, so the holder cannot disappear between
  // them.
  return store.read([&] { return store.addresses().ofHolder(holderNamed(store, name).holder); });
}

std::optional<std::string> Addresses::primaryAddress(const AddressHolder& holder) {
  store::Store& store = postOffice_->store();
  return store.read([&]() -> std::optional<std::string> {
    auto domain = store.directory().mailDomain();
    if (!domain) return std::nullopt;
    auto addresses = store.addresses().ofHolder(holder);
    // A holder with aliases alone gets nullopt: an alias is not offered as the address to write
    // mail with.
    if (addresses.empty() || addresses.front().kind != AddressKind::kPrimary) return std::nullopt;
    return addresses.front().localPart + "@" + *domain;
  });
}

LocalAddress Addresses::setAddress(std::string_view name, std::string_view localPart) {
  if (session_) session_->checkUser();
  requireChange();
  // Checked before the transaction opens, so a malformed local part is reported even when the name
  // is unknown too.
  requireValidLocalPart(localPart);
  store::Store& store = postOffice_->store();
  return store.write([&] {
    NamedHolder named = holderNamed(store, name);
    auto addresses = store.addresses().ofHolder(named.holder);
    // The primary is changed in place if there is one and added otherwise, so a holder left
    // without an address can be given one this way. The old local part is not kept as an alias:
    // going from jane.smith to j.smith frees jane.smith.
    if (!addresses.empty() && addresses.front().kind == AddressKind::kPrimary) {
      // Its own primary may change only in letter case.
      requireFreeLocalPart(store, localPart, addresses.front().id);
      store.addresses().setLocalPart(addresses.front().id, localPart);
    } else {
      requireFreeLocalPart(store, localPart);
      store.addresses().add(named.holder, localPart, AddressKind::kPrimary);
    }
    // Read back to answer with the stored record, including its id and holder name. The address
    // was written in this same transaction, so the lookup finds it.
    return *store.addresses().find(localPart);
  });
}

LocalAddress Addresses::addAlias(std::string_view name, std::string_view localPart) {
  if (session_) session_->checkUser();
  requireChange();
  requireValidLocalPart(localPart);
  store::Store& store = postOffice_->store();
  return store.write([&] {
    NamedHolder named = holderNamed(store, name);
    // No exception is passed, so the holder's own addresses count: adding the same alias twice
    // fails the second time with kNameAlreadyPresent.
    requireFreeLocalPart(store, localPart);
    store.addresses().add(named.holder, localPart, AddressKind::kAlias);
    return *store.addresses().find(localPart);
  });
}

LocalAddress Addresses::removeAlias(std::string_view name, std::string_view localPart) {
  if (session_) session_->checkUser();
  requireChange();
  store::Store& store = postOffice_->store();
  return store.write([&] {
    NamedHolder named = holderNamed(store, name);
    // The local part is not checked for validity here, so an alias that problems() reports as
    // invalid can still be removed.
    auto found = store.addresses().find(localPart);
    // An alias of someone else gets the same answer as one that does not exist, and is left alone.
    if (!found || !sameHolder(found->holder, named.holder)) {
      throw EngineError(Errc::kNameNotFound,
                        "'" + named.name + "' has no alias '" + std::string(localPart) + "'");
    }
    if (found->kind == AddressKind::kPrimary) {
      throw EngineError(Errc::kBadParam, "'" + found->localPart + "' is the address of '" +
                                             named.name +
                                             "', not an alias: it can be changed, never removed");
    }
    store.addresses().remove(found->id);
    // found was filled before the removal, so it can still be returned afterwards.
    return *found;
  });
}

bool Addresses::kept() { return postOffice_->store().addresses().kept(); }

std::vector<std::string> Addresses::problems() {
  store::Store& store = postOffice_->store();
  std::vector<std::string> lines;
  // All the rules are checked within one read, so the pages and the lookups between them describe
  // one state of the post office.
  store.read([&] {
    if (!store.addresses().kept()) return;
    auto domain = store.directory().mailDomain();
    if (!domain) {
      lines.push_back("the post office has no mail domain");
    } else if (!message::isValidDomain(*domain)) {
      lines.push_back("the mail domain '" + *domain + "' is not a valid domain");
    }
    // id stays in scope through the whole chain, and the later branches may dereference it because
    // the first has dealt with its absence. At most one line about the postmaster is added.
    if (auto id = postmasterId(); !id) {
      lines.push_back(
          "nobody receives mail to postmaster@ and abuse@: no postmaster is set "
          "(postrix-po set-postmaster)");
    } else if (auto entry = store.directory().findById(*id); !entry) {
      lines.push_back("nobody receives mail to postmaster@ and abuse@: the postmaster (entry " +
                      std::to_string(*id) + ") is gone (postrix-po set-postmaster)");
    } else if (entry->type != kEntryTypeLocalUser) {
      lines.push_back("nobody receives mail to postmaster@ and abuse@: the postmaster '" +
                      entry->name + "' is not a local user (postrix-po set-postmaster)");
    }
    {
      // The enclosing block ends this object before the lists are checked, so its count line
      // follows directly after the users' own lines.
      Findings users(lines);
      std::string after;
      // Each page starts after the last name of the one before, and an empty page ends the loop:
      // 1200 entries take pages of 500, 500 and 200 and a fourth, empty fetch.
      for (auto page = store.directory().page(nullptr, kCheckPage); !page.empty();
           page = store.directory().page(&after, kCheckPage)) {
        for (const DirectoryEntry& entry : page) {
          if (entry.type == kEntryTypeLocalUser && !hasPrimary(store, {entry.id, 0})) {
            users.add("the local user '" + entry.name + "' has no address");
          }
        }
        after = page.back().name;
      }
    }
    {
      // Paged like the users, but only over kPublicListOwner: private lists have no address and
      // are not reported for lacking one.
      Findings lists(lines);
      std::string after;
      for (auto page = store.lists().page(kPublicListOwner, nullptr, kCheckPage); !page.empty();
           page = store.lists().page(kPublicListOwner, &after, kCheckPage)) {
        for (const MailingList& list : page) {
          if (!hasPrimary(store, {0, list.id})) {
            lists.add("the public mailing list '" + list.name + "' has no address");
          }
        }
        after = page.back().name;
      }
    }
    // Both rules are checked in one pass, so their lines can alternate. The count lines come at
    // the end of the lambda, in reverse order of declaration: first that of misplaced, then that
    // of invalid. Both are in place before lines is returned.
    Findings invalid(lines);
    Findings misplaced(lines);
    std::string after;
    for (auto page = store.addresses().page(nullptr, kCheckPage); !page.empty();
         page = store.addresses().page(&after, kCheckPage)) {
      for (const LocalAddress& address : page) {
        const std::string shown = "'" + address.localPart + "'";
        if (!message::isValidLocalPart(address.localPart)) {
          invalid.add("the address " + shown + " of '" + address.holderName +
                      "' is not a valid local part");
        }
        // A holder that is gone the store's check reports.
        if (address.holder.entryId != 0) {
          auto entry = store.directory().findById(address.holder.entryId);
          // A missing entry is passed over, so only an entry that exists with the wrong type
          // counts as misplaced.
          if (entry && entry->type != kEntryTypeLocalUser) {
            misplaced.add("the address " + shown + " belongs to '" + entry->name +
                          "', which is not a local user");
          }
        } else if (address.holder.listId != 0 && !address.holderName.empty() &&
                   !store.lists().findById(kPublicListOwner, address.holder.listId)) {
          // Reached when the holder has a name but is not found among the public lists. An empty
          // holder name is skipped as a sign that the list is gone.
          misplaced.add("the address " + shown + " belongs to the private mailing list '" +
                        address.holderName + "'");
        }
      }
      // Paging goes by local part here, not by name, to match the order in which addresses are
      // listed.
      after = page.back().localPart;
    }
  });
  return lines;
}

void Addresses::giveDerivedAddress(store::Store& store, const AddressHolder& holder,
                                   std::string_view name) {
  // Attempts run until a local part is free: with jane.smith and jane.smith2 taken, the third try
  // adds jane.smith3. The loop has no limit and ends because each attempt derives a different
  // text. The find and the add need the caller's write transaction around them, and no right is
  // checked here, so the caller must have done that.
  for (int attempt = 1;; ++attempt) {
    std::string localPart = message::deriveLocalPart(name, attempt);
    if (store.addresses().find(localPart)) continue;
    store.addresses().add(holder, localPart, AddressKind::kPrimary);
    return;
  }
}

}  // namespace postrix::engine

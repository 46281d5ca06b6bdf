// Resolving a recipient name: the sender's private lists, then the public
// lists, then the directory; and expanding what it names into deliveries,
// lists breadth-first over their members in name order.
#include "postoffice/engine/Recipients.h"

#include <deque>
#include <unordered_set>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

Delivery deliveryTo(int64_t entryId, int32_t type, std::string address) {
  bool local = type == kEntryTypeLocalUser;
  return {entryId, local, local ? std::string() : std::move(address)};
}

std::vector<Delivery> expandList(store::ListStore& lists, int64_t listId) {
  std::vector<Delivery> deliveries;
  std::unordered_set<int64_t> listsSeen{listId};
  std::unordered_set<int64_t> entriesSeen;
  std::deque<int64_t> pending{listId};
  while (!pending.empty()) {
    int64_t current = pending.front();
    pending.pop_front();
    for (ExpandedMember& member : lists.expand(current)) {
      if (member.sublistId != 0) {
        // A list met again is a loop, or reached twice: expanded once.
        if (listsSeen.insert(member.sublistId).second) pending.push_back(member.sublistId);
      } else if (entriesSeen.insert(member.entryId).second) {
        deliveries.push_back(deliveryTo(member.entryId, member.type, std::move(member.address)));
      }
    }
  }
  return deliveries;
}

}  // namespace

Recipient findRecipient(store::Store& store, int64_t senderId, const std::string& name) {
  if (!name.empty()) {
    store::ListStore& lists = store.lists();
    std::optional<MailingList> list;
    if (senderId != kPublicListOwner) list = lists.findByName(senderId, name);
    if (!list) list = lists.findByName(kPublicListOwner, name);
    if (list) return {list->id, list->owner, {}};
    if (auto entry = store.directory().findByName(name)) {
      return {0, 0, deliveryTo(entry->id, entry->type, entry->tagText)};
    }
  }
  throw EngineError(Errc::kRecipientNotFound, "no mailing list or directory entry of that name");
}

std::vector<Delivery> deliveriesFor(store::Store& store, const Recipient& recipient,
                                    bool unchanged) {
  if (recipient.listId != 0) {
    store::ListStore& lists = store.lists();
    if (!unchanged && !lists.findById(recipient.listOwner, recipient.listId)) {
      throw EngineError(Errc::kRecipientNotFound, "the mailing list was removed");
    }
    return expandList(lists, recipient.listId);
  }
  // An address from outside (a reply to mail taken in) has no entry.
  if (recipient.entry.entryId == 0) return {recipient.entry};
  if (!unchanged && !store.directory().exists(recipient.entry.entryId)) {
    throw EngineError(Errc::kRecipientNotFound, "the directory entry was removed");
  }
  return {recipient.entry};
}

std::vector<Delivery> resolveRecipient(store::Store& store, int64_t senderId,
                                       const std::string& name) {
  return deliveriesFor(store, findRecipient(store, senderId, name));
}

}  // namespace postrix::engine

// Resolving the name a sender gives as a recipient into what it stands for,
// and that into the mailboxes and addresses that mail for it reaches. Part
// of the engine's delivery, used by Draft.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postrix::store {
class Store;
}  // namespace postrix::store

namespace postrix::engine {

// One place a message is delivered to.
struct Delivery {
  int64_t entryId;      // the entry id of the person or address reached; 0: an
                        // address from outside, with no entry (a reply to mail taken in)
  bool local;           // a local user: delivered to its mailbox
  std::string address;  // otherwise the entry's address, for the outbound queue
};

// What a name given as a recipient stands for: a mailing list, which a send
// expands into its members only in its own transaction, so that the send
// reaches the list as it stands when it commits; or one directory entry.
struct Recipient {
  int64_t listId = 0;     // the list, or 0 when the name is an entry
  int64_t listOwner = 0;  // the list's owner (kPublicListOwner: public)
  Delivery entry;         // the entry, when listId is 0
};

// What mail addressed to name by the user senderId goes to. The sender's
// own mailing lists are looked up first, then the post office's public
// lists, then the directory; names match without regard to letter case.
// Throws EngineError(kRecipientNotFound) when the name is found nowhere.
Recipient findRecipient(store::Store& store, int64_t senderId, const std::string& name);

// The deliveries recipient reaches in the directory as it stands now. A
// list expands to its members, lists inside lists included; each entry is
// reached once and loops are cut. A list without members reaches no one
// (an empty answer). Throws EngineError(kRecipientNotFound) when the list
// or the entry is gone; unchanged (the directory and the lists unchanged
// since recipient was found, by their mark) skips asking whether it is.
std::vector<Delivery> deliveriesFor(store::Store& store, const Recipient& recipient,
                                    bool unchanged = false);

// findRecipient, then deliveriesFor, in the one state of the directory the
// caller's transaction holds.
std::vector<Delivery> resolveRecipient(store::Store& store, int64_t senderId,
                                       const std::string& name);

}  // namespace postrix::engine

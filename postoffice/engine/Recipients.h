// Resolving the name a sender gives as a recipient into the mailboxes and
// addresses that mail for it reaches. Part of the engine's delivery, used
// by Draft.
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
  int64_t entryId;      // the entry id of the person or address reached
  bool local;           // a local user: delivered to its mailbox
  std::string address;  // otherwise the entry's address, for the outbound queue
};

// The deliveries that mail addressed to name by the user senderId reaches.
// The sender's own mailing lists are looked up first, then the post office's
// public lists, then the directory; names match without regard to ASCII case.
// A list expands to its members, lists inside lists included; each entry is
// reached once and loops are cut. A list without members reaches no one (an
// empty answer). Throws EngineError(kRecipientNotFound) when the name is
// found nowhere. Run it in a read transaction, so that the lookups agree.
std::vector<Delivery> resolveRecipient(store::Store& store, int64_t senderId,
                                       const std::string& name);

}  // namespace postrix::engine

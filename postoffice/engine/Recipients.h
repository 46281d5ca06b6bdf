// Resolving the name a sender gives as a recipient into the mailboxes and
// addresses that mail for it reaches.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postoffice/sqlite/Database.h"

namespace postrix {

// One place a message is delivered to.
struct Delivery {
  int64_t entryId;      // entries.id of the person or address reached
  bool local;           // a local user (type 45): delivered to its mailbox
  std::string address;  // otherwise the entry's address, for the outbound queue
};

// The deliveries that mail addressed to name by the user senderId reaches.
// The sender's own mailing lists are looked up first, then the post office's
// public lists, then the directory; names match without regard to ASCII case.
// A list expands to its members, lists inside lists included; each entry is
// reached once and loops are cut. A list without members reaches no one (an
// empty answer). Throws EngineError(kRecipientNotFound) when the name is
// found nowhere.
std::vector<Delivery> resolveRecipient(Connection& db, int64_t senderId, const std::string& name);

}  // namespace postrix

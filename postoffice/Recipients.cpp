// Recipient resolution by directory lookup: the name of one entry of the
// directory, ignoring ASCII case. A local user is reached in its mailbox,
// any other entry through the outbound queue at its address.
#include "postoffice/Recipients.h"

#include "postoffice/DirectoryStore.h"
#include "postoffice/EngineError.h"

namespace postrix {

std::vector<Delivery> resolveRecipient(Connection& db, int64_t /*senderId*/,
                                       const std::string& name) {
  auto entry = DirectoryStore(db).findByName(name);
  if (!entry) throw EngineError(kRecipientNotFound, "no recipient named '" + name + "'");
  bool local = entry->type == kEntryTypeLocalUser;
  return {Delivery{entry->id, local, local ? std::string() : entry->tagText}};
}

}  // namespace postrix

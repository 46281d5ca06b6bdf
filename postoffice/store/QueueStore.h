// QueueStore: the outbound queue, the messages held for directory entries
// that are not local users until they are passed on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::store {

class QueueStore {
 public:
  virtual ~QueueStore() = default;

  // Holds content contentId for entryId, to go to address; the entry's name
  // is kept with it. entryId 0 is an address from outside, which has no
  // entry: address stands for the name, and it lists as outside. The
  // queued message holds the content as a mailbox row does.
  virtual void add(int64_t entryId, const std::string& address, int64_t contentId,
                   int64_t queuedAt) = 0;
  // Every waiting message, oldest first (by queuedAt, then id), with the
  // recipient's name as it was when the mail was queued: queued mail
  // outlives its entry. A message whose content is damaged still shows,
  // with empty texts.
  virtual std::vector<engine::QueuedMessage> list() = 0;
};

}  // namespace postrix::store

// QueueStore: the outbound queue, the messages held for directory entries
// that are not local users until they are passed on.
#pragma once

#include <cstdint>
#include <optional>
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

  // --- The relay's state (each call in the caller's transaction) --------

  // The messages due by now (next attempt at or before it), by content and
  // then id, so that the recipients of one message come together.
  virtual std::vector<engine::QueuedMessage> due(int64_t now) = 0;
  // The earliest next attempt of any queued message; nullopt for an empty
  // queue.
  virtual std::optional<int64_t> nextAttempt() = 0;
  // Takes message id out of the queue (its content goes with its last
  // holder); false when it is gone already.
  virtual bool remove(int64_t id) = 0;
  // Records a failed attempt of message id at attemptAt: one more attempt,
  // the next at nextAttemptAt, error as the last error. False when it is
  // gone.
  virtual bool defer(int64_t id, int64_t attemptAt, int64_t nextAttemptAt,
                     const std::string& error) = 0;
};

}  // namespace postrix::store

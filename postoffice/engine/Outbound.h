// Outbound: the relay's work on the outbound queue (postrix-relayd,
// docs/transport.md). The queue holds one row per message and recipient
// (QueuedMessage); the relay takes the rows that are due, grouped by the
// message they send, hands each message to the smarthost, and then records
// what became of each recipient: delivered (the row leaves the queue),
// failed for now (tried again later, the row keeps its attempts, next
// attempt and last error), or failed for good (the row leaves the queue in
// the transaction that puts a delivery status notification in the
// sender's inbox).
//
// A row leaves the queue only after its outcome is known, so a relay
// killed at any moment loses nothing: what it was sending is sent again.
//
// Used on its PostOffice's thread (Engine.h). Failures throw EngineError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::message {
class ByteSink;
}  // namespace postrix::message

namespace postrix::engine {

class PostOffice;
class SpooledMessage;

struct OutboundRecipient {
  int64_t id = 0;        // the queue row
  std::string address;   // local@domain, or empty when the row holds no such address
  std::string queuedAs;  // the row's address as queued ("SMTP:jane@example.net")
  int64_t attempts = 0;
};

// One message due, with its recipients due.
struct OutboundMessage {
  int64_t contentId = 0;
  int64_t senderId = 0;       // the sender's entry (0: unknown)
  std::string senderName;     // as the content records it
  std::string senderAddress;  // the envelope sender: the sender's address on the mail domain
  std::string subject;
  int64_t queuedAt = 0;  // the earliest of its recipients' first queueing
  uint64_t size = 0;     // the bytes of its standard form
  std::vector<OutboundRecipient> recipients;
};

// The messages whose next attempt is due by now, oldest content first,
// each with its due recipients in queue order. One read transaction.
std::vector<OutboundMessage> dueOutbound(PostOffice& postOffice, int64_t now);

// When the next queued message falls due (0: one is due at once); nullopt
// when the queue is empty.
std::optional<int64_t> nextOutboundAttempt(PostOffice& postOffice);

// Writes message contentId as it is sent (its standard form) to sink,
// streamed. Throws as renderStandardForm (StandardForm.h).
void renderOutbound(PostOffice& postOffice, int64_t contentId, message::ByteSink& sink);

// The queue rows ids were delivered: they leave the queue, in one write
// transaction. Rows gone already are passed over.
void outboundDelivered(PostOffice& postOffice, const std::vector<int64_t>& ids);

// The queue rows ids failed for now at attemptAt: each counts one more
// attempt, is next due at nextAttemptAt and keeps error as its last error.
// One write transaction.
void outboundDeferred(PostOffice& postOffice, const std::vector<int64_t>& ids, int64_t attemptAt,
                      int64_t nextAttemptAt, const std::string& error);

// The queue rows ids failed for good: they leave the queue, and notice
// (the delivery status notification, spooled) goes to the inbox of the
// local user senderId, in the same write transaction. A sender who is no
// local user any more (or unknown) gets no notice; the rows leave all the
// same. Answers whether the notice was delivered.
bool outboundFailed(PostOffice& postOffice, const std::vector<int64_t>& ids, int64_t senderId,
                    SpooledMessage notice, int64_t now);

}  // namespace postrix::engine

// Delivery: what the LMTP dialogue asks of the post office (smtp/Server.h,
// ServerOwner). A recipient is one of the post office's addresses: a local
// user's (primary or alias) or a public mailing list's, which reaches the
// list's members as the post office expands it (lists inside lists, each
// member once, loops cut). The message is spooled into the store as it
// comes; at the end of the message the recipients are resolved again and
// the message is stored once for every local user they reach, in one write
// transaction, and each recipient gets its own verdict.
//
// Members of a list that are no local users (gateway entries) are not
// reached by mail taken in; the list's local members are.
//
// Given a DeliveryQueue, a message's sink commits later
// (MessageSink::commitsLater): the worker spools and parses it, and the
// queue stores it together with what other connections deliver meanwhile
// (queueCommit).
//
// Used on its PostOffice's thread (one per worker).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Engine.h"
#include "smtp/Server.h"

namespace postrix::smtp {

class DeliveryQueue;

// The verdict that answers an engine error met while storing a message.
Verdict verdictFor(const engine::EngineError& error);

// A new random trace id: 16 hex digits.
std::string randomTraceId();
// The local users that recipients reach, each once, in the order first
// reached; verdicts gets one verdict per recipient: kUnknownUser for one
// that reaches no one, kOk for the others. Throws engine::EngineError.
std::vector<int64_t> reachedUsers(engine::PostOffice& postOffice,
                                  const std::vector<std::string>& recipients,
                                  std::vector<Verdict>& verdicts);
// Logs each recipient that verdicts refuse.
void logRefused(const std::function<void(const std::string&)>& log, const std::string& traceId,
                const std::vector<std::string>& recipients, const std::vector<Verdict>& verdicts);

class Delivery final : public ServerOwner {
 public:
  // log receives one line per event (trace id, addresses, sizes; never
  // content). With a queue, messages are committed through it.
  Delivery(engine::PostOffice& postOffice, std::function<void(const std::string&)> log,
           DeliveryQueue* queue = nullptr);

  // Hands the message of sink, which the dialogue shows as committing, to
  // the queue; done gets its verdicts, on the queue's thread, once it is
  // stored (or at once, on this thread, when it cannot be finished).
  void queueCommit(MessageSink& sink, std::function<void(std::vector<Verdict>)> done);

  Verdict authenticate(std::string_view user, std::string_view password) override;
  Verdict checkSender(const Transaction& transaction) override;
  Verdict checkRecipient(const Transaction& transaction, const std::string& address) override;
  std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) override;
  std::string newTraceId() override;

 private:
  engine::PostOffice& postOffice_;
  std::function<void(const std::string&)> log_;
  DeliveryQueue* queue_;
};

}  // namespace postrix::smtp

// Delivery: what the LMTP dialogue asks of the post office (smtp/Server.h,
// ServerOwner). A recipient is one of the post office's addresses: a local
// user's (primary or alias) or a public mailing list's, which reaches the
// list's members as the post office expands it (lists inside lists, each
// member once, loops cut). An address that reaches no local user (a list
// without one) is refused at RCPT with 550 5.2.1. The message is spooled
// into the store as it comes; at the end of the message the recipients are
// resolved again and the message is stored in one write transaction, once
// for the recipients that are users and once for each list addressed (that
// copy carries the list's List-Id, RFC 2919), every member given one copy;
// each recipient gets its own verdict: a list whose posting setting does
// not let the sender post is refused 550 5.7.1 (after the message, not at
// RCPT: the MTA's address probe would take a refusal at RCPT for the
// address's answer to every sender), a user removed since RCPT 550 5.1.1,
// and the others are delivered.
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/Server.h"

namespace postrix::smtp {

class DeliveryQueue;

// The verdict that answers an engine error met while storing a message.
Verdict verdictFor(const engine::EngineError& error);

// A new random trace id: 16 hex digits.
std::string randomTraceId();

// Logs each recipient that verdicts refuse.
void logRefused(const std::function<void(const std::string&)>& log, const std::string& traceId,
                const std::vector<std::string>& recipients, const std::vector<Verdict>& verdicts);

// One message on its way into mailboxes: its copies (one for the
// recipients that are users, one for each list addressed), which copy each
// recipient's mail goes in, and what the recipients are answered.
struct Routed {
  std::string traceId;
  std::string sender;
  std::vector<std::string> recipients;
  std::vector<engine::SpooledMessage> copies;
  std::vector<size_t> copyOf;  // per recipient
  std::vector<Verdict> verdicts;
  std::vector<std::vector<int64_t>> reachedBy;  // per recipient, by route()

  // Resolves the recipients anew on postOffice (the connection that
  // stores): each gets kOk or why it is refused (unknown, reaching no one,
  // not let to post), and the deliveries of the copies that reach anyone,
  // each member in one copy only, in copy order. Logs each refusal.
  // Throws engine::EngineError.
  std::vector<engine::TakenInDelivery> route(engine::PostOffice& postOffice,
                                             const std::function<void(const std::string&)>& log);
  // After deliveries (as route answered them) are stored: a recipient all
  // of whose users went since (removed meanwhile) is answered unknown; the
  // others keep their delivery. Logs what was stored and each refusal.
  void settle(const std::vector<engine::TakenInDelivery>& deliveries,
              const std::function<void(const std::string&)>& log);
  // Storing failed with error: every recipient not refused before gets
  // its verdict; logged.
  void fail(const engine::EngineError& error, const std::function<void(const std::string&)>& log);
};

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

  // A public list a recipient of the transaction named.
  struct ListOf {
    int64_t id = 0;
    std::string name;  // as stored
  };

 private:
  engine::PostOffice& postOffice_;
  std::function<void(const std::string&)> log_;
  DeliveryQueue* queue_;
  // The lists among the transaction's recipients, by address, as RCPT
  // found them; a new transaction (newTraceId, at MAIL) starts afresh.
  std::map<std::string, ListOf> lists_;
};

}  // namespace postrix::smtp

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
#include "smtp/Server.h"

namespace postrix::smtp {

// The verdict that answers an engine error met while storing a message.
Verdict verdictFor(const engine::EngineError& error);

class Delivery final : public ServerOwner {
 public:
  // log receives one line per event (trace id, addresses, sizes; never
  // content).
  Delivery(engine::PostOffice& postOffice, std::function<void(const std::string&)> log);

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
  // The lists among the transaction's recipients, by address, as RCPT
  // found them; a new transaction (newTraceId, at MAIL) starts afresh.
  std::map<std::string, ListOf> lists_;
};

}  // namespace postrix::smtp

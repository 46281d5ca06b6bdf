// The LMTP server's owner over the post office: recipients, spooling,
// storing once for all.
#include "smtp/server/Delivery.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "message/HeaderText.h"
#include "net/Log.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/server/DeliveryQueue.h"

namespace postrix::smtp {

namespace {

using Reach = engine::Addresses::Reach;

std::optional<Reach> reachOf(engine::PostOffice& postOffice, const std::string& address) {
  return engine::Addresses(postOffice).reach(address);
}

// The List-Id field (RFC 2919) of the public list listId: its name as the
// phrase and its primary address with the "@" as a dot as the id
// (team@example.org: <team.example.org>); empty when it has no address.
std::string listIdField(engine::PostOffice& postOffice, int64_t listId, const std::string& name) {
  engine::AddressHolder holder;
  holder.listId = listId;
  const std::optional<std::string> address = engine::Addresses(postOffice).primaryAddress(holder);
  if (!address) return {};
  std::string id = *address;
  const size_t at = id.rfind('@');
  if (at == std::string::npos) return {};
  id[at] = '.';
  return "List-Id: " + message::encodeHeaderPhrase(name) + " <" + id + ">\r\n";
}

}  // namespace

Verdict verdictFor(const engine::EngineError& error) {
  switch (error.code()) {
    case engine::Errc::kDiskFull:
      return Verdict::kInsufficientStorage;
    case engine::Errc::kMaximumExceeded:
      return Verdict::kTooBig;
    default:
      return Verdict::kTemporaryFailure;
  }
}

void logRefused(const std::function<void(const std::string&)>& log, const std::string& traceId,
                const std::vector<std::string>& recipients, const std::vector<Verdict>& verdicts) {
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i >= verdicts.size() || verdicts[i] != Verdict::kOk) {
      log(traceId + " to=<" + net::loggable(recipients[i], 256) + "> refused");
    }
  }
}

// --- Routed --------------------------------------------------------------------

std::vector<engine::TakenInDelivery> Routed::route(
    engine::PostOffice& postOffice, const std::function<void(const std::string&)>& log) {
  verdicts.assign(recipients.size(), Verdict::kOk);
  reachedBy.assign(recipients.size(), {});
  std::vector<std::vector<int64_t>> owners(copies.size());
  std::set<int64_t> seen;
  engine::Addresses addresses(postOffice);
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::optional<Reach> reach = reachOf(postOffice, recipients[i]);
    if (!reach) {
      verdicts[i] = Verdict::kUnknownUser;
      continue;
    }
    if (reach->users.empty()) {
      verdicts[i] = Verdict::kMailboxDisabled;
      log(traceId + " to=<" + net::loggable(recipients[i], 256) + "> reaches no one");
      continue;
    }
    if (reach->listId != 0 && !addresses.mayPostToList(reach->listId, sender)) {
      verdicts[i] = Verdict::kNotAllowed;
      log(traceId + " to=<" + net::loggable(recipients[i], 256) + "> takes no mail from <" +
          net::loggable(sender, 256) + ">");
      continue;
    }
    reachedBy[i] = reach->users;
    for (const int64_t owner : reach->users) {
      if (seen.insert(owner).second) owners[copyOf[i]].push_back(owner);
    }
  }
  std::vector<engine::TakenInDelivery> deliveries;
  for (size_t c = 0; c < copies.size(); ++c) {
    if (owners[c].empty()) continue;
    deliveries.push_back({std::move(copies[c]), std::move(owners[c])});
  }
  return deliveries;
}

void Routed::settle(const std::vector<engine::TakenInDelivery>& deliveries,
                    const std::function<void(const std::string&)>& log) {
  std::set<int64_t> stored;
  for (const engine::TakenInDelivery& delivery : deliveries) {
    for (size_t k = 0; k < delivery.owners.size() && k < delivery.ids.size(); ++k) {
      if (delivery.ids[k] != 0) stored.insert(delivery.owners[k]);
    }
  }
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (verdicts[i] != Verdict::kOk) continue;
    const bool any = std::any_of(reachedBy[i].begin(), reachedBy[i].end(),
                                 [&](int64_t owner) { return stored.count(owner) > 0; });
    if (!any) verdicts[i] = Verdict::kUnknownUser;
  }
  if (!deliveries.empty()) {
    log(traceId + " stored size=" + std::to_string(deliveries.front().message.size()) +
        " mailboxes=" + std::to_string(stored.size()));
  }
  logRefused(log, traceId, recipients, verdicts);
}

void Routed::fail(const engine::EngineError& error,
                  const std::function<void(const std::string&)>& log) {
  log(traceId + " storing failed: " + error.what());
  if (verdicts.size() != recipients.size()) verdicts.assign(recipients.size(), Verdict::kOk);
  const Verdict verdict = verdictFor(error);
  for (Verdict& each : verdicts) {
    if (each == Verdict::kOk) each = verdict;
  }
  logRefused(log, traceId, recipients, verdicts);
}

namespace {

// The message spooled once for each way it reaches its mailboxes: once
// for the recipients that are users, once for each public list addressed
// (that copy carries the list's List-Id). Each member is given one copy:
// the one of the first recipient, in RCPT order, that reaches it.
class Sink final : public MessageSink {
 public:
  // lists: the public list of each recipient that is one's, as RCPT found
  // it.
  Sink(engine::PostOffice& postOffice, const Transaction& transaction,
       const std::map<std::string, Delivery::ListOf>& lists,
       const std::function<void(const std::string&)>& log, DeliveryQueue* queue)
      : postOffice_(postOffice), log_(log), queue_(queue) {
    routed_.traceId = transaction.traceId;
    routed_.sender = transaction.sender;
    routed_.recipients = transaction.recipients;
    for (const std::string& recipient : routed_.recipients) {
      const auto found = lists.find(recipient);
      const int64_t listId = found == lists.end() ? 0 : found->second.id;
      size_t group = 0;
      while (group < groups_.size() && groups_[group].listId != listId) ++group;
      if (group == groups_.size()) {
        groups_.push_back({listId, engine::Spool(postOffice_)});
        groups_.back().spool.write(transaction.received.data(), transaction.received.size());
        if (listId != 0) {
          const std::string field = listIdField(postOffice_, listId, found->second.name);
          groups_.back().spool.write(field.data(), field.size());
        }
      }
      routed_.copyOf.push_back(group);
    }
  }

  bool commitsLater() const override { return queue_ != nullptr; }

  void write(std::string_view bytes) override {
    try {
      for (Group& group : groups_) group.spool.write(bytes.data(), bytes.size());
    } catch (const engine::EngineError& e) {
      log_(routed_.traceId + " spooling failed: " + e.what());
      throw Refusal(verdictFor(e));
    }
  }

  // Finishes the spools here and hands the message to the queue.
  void queueCommit(std::function<void(std::vector<Verdict>)> done) {
    try {
      finishCopies();
      for (engine::SpooledMessage& copy : routed_.copies) engine::handOver(postOffice_, copy);
    } catch (const engine::EngineError& e) {
      routed_.fail(e, log_);
      done(std::move(routed_.verdicts));
      return;
    }
    queue_->submit({std::move(routed_), log_, std::move(done)});
  }

  std::vector<Verdict> commit() override {
    try {
      finishCopies();
      std::vector<engine::TakenInDelivery> deliveries = routed_.route(postOffice_, log_);
      if (!deliveries.empty()) {
        engine::deliverEachTakenIn(postOffice_, deliveries,
                                   static_cast<int64_t>(std::time(nullptr)));
      }
      routed_.settle(deliveries, log_);
    } catch (const engine::EngineError& e) {
      routed_.fail(e, log_);
    }
    return routed_.verdicts;
  }

 private:
  struct Group {
    int64_t listId;  // 0: the recipients that are users
    engine::Spool spool;
  };

  void finishCopies() {
    for (Group& group : groups_) routed_.copies.push_back(group.spool.finish());
  }

  engine::PostOffice& postOffice_;
  const std::function<void(const std::string&)>& log_;
  DeliveryQueue* queue_;
  std::vector<Group> groups_;
  Routed routed_;
};

}  // namespace

Delivery::Delivery(engine::PostOffice& postOffice, std::function<void(const std::string&)> log,
                   DeliveryQueue* queue)
    : postOffice_(postOffice), log_(std::move(log)), queue_(queue) {}

void Delivery::queueCommit(MessageSink& sink, std::function<void(std::vector<Verdict>)> done) {
  static_cast<Sink&>(sink).queueCommit(std::move(done));
}

Verdict Delivery::authenticate(std::string_view, std::string_view) { return Verdict::kNotAllowed; }

Verdict Delivery::checkSender(const Transaction&) { return Verdict::kOk; }

Verdict Delivery::checkRecipient(const Transaction& transaction, const std::string& address) {
  try {
    const std::optional<Reach> reach = reachOf(postOffice_, address);
    if (reach && !reach->users.empty()) {
      if (reach->listId != 0) lists_[address] = {reach->listId, reach->listName};
      return Verdict::kOk;
    }
    if (reach) {
      log_(transaction.traceId + " to=<" + net::loggable(address, 256) + "> reaches no one");
      return Verdict::kMailboxDisabled;
    }
  } catch (const engine::EngineError& e) {
    log_(transaction.traceId + " recipient check failed: " + e.what());
    return Verdict::kTemporaryFailure;
  }
  log_(transaction.traceId + " to=<" + net::loggable(address, 256) + "> unknown");
  return Verdict::kUnknownUser;
}

std::unique_ptr<MessageSink> Delivery::startMessage(const Transaction& transaction) {
  log_(transaction.traceId + " from=<" + net::loggable(transaction.sender, 256) +
       "> recipients=" + std::to_string(transaction.recipients.size()));
  try {
    return std::make_unique<Sink>(postOffice_, transaction, lists_, log_, queue_);
  } catch (const engine::EngineError& e) {
    log_(transaction.traceId + " spool failed: " + e.what());
    throw Refusal(verdictFor(e));
  }
}

std::string Delivery::newTraceId() {
  lists_.clear();  // a new transaction
  return randomTraceId();
}

std::string randomTraceId() {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace postrix::smtp

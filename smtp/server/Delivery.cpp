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
       const std::function<void(const std::string&)>& log)
      : postOffice_(postOffice),
        traceId_(transaction.traceId),
        sender_(transaction.sender),
        recipients_(transaction.recipients),
        log_(log) {
    for (const std::string& recipient : recipients_) {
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
      groupOf_.push_back(group);
    }
  }

  void write(std::string_view bytes) override {
    try {
      for (Group& group : groups_) group.spool.write(bytes.data(), bytes.size());
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " spooling failed: " + e.what());
      throw Refusal(verdictFor(e));
    }
  }

  std::vector<Verdict> commit() override {
    std::vector<Verdict> verdicts(recipients_.size(), Verdict::kOk);
    try {
      // The recipients as they are now, each member once.
      std::vector<std::vector<int64_t>> owners(groups_.size());
      std::vector<std::vector<int64_t>> reachedBy(recipients_.size());
      std::set<int64_t> seen;
      engine::Addresses addresses(postOffice_);
      for (size_t i = 0; i < recipients_.size(); ++i) {
        const std::optional<Reach> reach = reachOf(postOffice_, recipients_[i]);
        if (!reach) {
          verdicts[i] = Verdict::kUnknownUser;
          continue;
        }
        if (reach->users.empty()) {
          verdicts[i] = Verdict::kMailboxDisabled;
          log_(traceId_ + " to=<" + net::loggable(recipients_[i], 256) + "> reaches no one");
          continue;
        }
        if (reach->listId != 0 && !addresses.mayPostToList(reach->listId, sender_)) {
          verdicts[i] = Verdict::kNotAllowed;
          log_(traceId_ + " to=<" + net::loggable(recipients_[i], 256) + "> takes no mail from <" +
               net::loggable(sender_, 256) + ">");
          continue;
        }
        reachedBy[i] = reach->users;
        for (const int64_t owner : reach->users) {
          if (seen.insert(owner).second) owners[groupOf_[i]].push_back(owner);
        }
      }
      std::vector<engine::TakenInDelivery> deliveries;
      std::vector<size_t> delivered;  // the group of each delivery
      for (size_t g = 0; g < groups_.size(); ++g) {
        if (owners[g].empty()) continue;
        deliveries.push_back({groups_[g].spool.finish(), owners[g]});
        delivered.push_back(g);
      }
      uint64_t size = 0;
      size_t mailboxes = 0;
      std::set<int64_t> stored;
      if (!deliveries.empty()) {
        engine::deliverEachTakenIn(postOffice_, deliveries,
                                   static_cast<int64_t>(std::time(nullptr)));
        size = deliveries.front().message.size();
        for (const engine::TakenInDelivery& delivery : deliveries) {
          for (size_t k = 0; k < delivery.owners.size(); ++k) {
            if (delivery.ids[k] != 0) stored.insert(delivery.owners[k]);
          }
        }
        mailboxes = stored.size();
      }
      // A recipient whose users all went since RCPT (removed meanwhile)
      // is answered as unknown; the others keep their delivery.
      for (size_t i = 0; i < recipients_.size(); ++i) {
        if (verdicts[i] != Verdict::kOk) continue;
        const bool any = std::any_of(reachedBy[i].begin(), reachedBy[i].end(),
                                     [&](int64_t owner) { return stored.count(owner) > 0; });
        if (!any) verdicts[i] = Verdict::kUnknownUser;
      }
      if (!deliveries.empty()) {
        log_(traceId_ + " stored size=" + std::to_string(size) +
             " mailboxes=" + std::to_string(mailboxes));
      }
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " storing failed: " + e.what());
      const Verdict verdict = verdictFor(e);
      for (Verdict& each : verdicts) {
        if (each == Verdict::kOk) each = verdict;
      }
    }
    for (size_t i = 0; i < recipients_.size(); ++i) {
      if (verdicts[i] != Verdict::kOk) {
        log_(traceId_ + " to=<" + net::loggable(recipients_[i], 256) + "> refused");
      }
    }
    return verdicts;
  }

 private:
  struct Group {
    int64_t listId;  // 0: the recipients that are users
    engine::Spool spool;
  };

  engine::PostOffice& postOffice_;
  std::string traceId_;
  std::string sender_;
  std::vector<std::string> recipients_;
  const std::function<void(const std::string&)>& log_;
  std::vector<Group> groups_;
  std::vector<size_t> groupOf_;  // the group of each recipient
};

}  // namespace

Delivery::Delivery(engine::PostOffice& postOffice, std::function<void(const std::string&)> log)
    : postOffice_(postOffice), log_(std::move(log)) {}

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
    return std::make_unique<Sink>(postOffice_, transaction, lists_, log_);
  } catch (const engine::EngineError& e) {
    log_(transaction.traceId + " spool failed: " + e.what());
    throw Refusal(verdictFor(e));
  }
}

std::string Delivery::newTraceId() {
  lists_.clear();  // a new transaction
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

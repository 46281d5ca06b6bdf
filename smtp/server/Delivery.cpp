// The LMTP server's owner over the post office: recipients, spooling,
// storing once for all.
#include "smtp/server/Delivery.h"

#include <sodium.h>

#include <ctime>
#include <optional>
#include <set>

#include "net/Log.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/server/DeliveryQueue.h"

namespace postrix::smtp {

namespace {

std::optional<std::vector<int64_t>> localRecipients(engine::PostOffice& postOffice,
                                                    const std::string& address) {
  return engine::Addresses(postOffice).localUsersReached(address);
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

std::vector<int64_t> reachedUsers(engine::PostOffice& postOffice,
                                  const std::vector<std::string>& recipients,
                                  std::vector<Verdict>& verdicts) {
  verdicts.assign(recipients.size(), Verdict::kOk);
  std::set<int64_t> seen;
  std::vector<int64_t> owners;
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::optional<std::vector<int64_t>> reached = localRecipients(postOffice, recipients[i]);
    if (!reached) {
      verdicts[i] = Verdict::kUnknownUser;
      continue;
    }
    for (const int64_t owner : *reached) {
      if (seen.insert(owner).second) owners.push_back(owner);
    }
  }
  return owners;
}

void logRefused(const std::function<void(const std::string&)>& log, const std::string& traceId,
                const std::vector<std::string>& recipients, const std::vector<Verdict>& verdicts) {
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i >= verdicts.size() || verdicts[i] != Verdict::kOk) {
      log(traceId + " to=<" + net::loggable(recipients[i], 256) + "> refused");
    }
  }
}

namespace {

class Sink final : public MessageSink {
 public:
  Sink(engine::PostOffice& postOffice, const Transaction& transaction,
       const std::function<void(const std::string&)>& log, DeliveryQueue* queue)
      : postOffice_(postOffice),
        spool_(postOffice),
        traceId_(transaction.traceId),
        recipients_(transaction.recipients),
        log_(log),
        queue_(queue) {
    write(transaction.received);
  }

  bool commitsLater() const override { return queue_ != nullptr; }

  // Finishes the spool here and hands the message to the queue.
  void queueCommit(std::function<void(std::vector<Verdict>)> done) {
    std::optional<engine::SpooledMessage> message;
    try {
      message.emplace(spool_.finish());
      engine::handOver(postOffice_, *message);
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " storing failed: " + e.what());
      std::vector<Verdict> verdicts(recipients_.size(), verdictFor(e));
      logRefused(log_, traceId_, recipients_, verdicts);
      done(std::move(verdicts));
      return;
    }
    queue_->submit({std::move(*message), recipients_, traceId_, log_, std::move(done)});
  }

  void write(std::string_view bytes) override {
    try {
      spool_.write(bytes.data(), bytes.size());
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " spooling failed: " + e.what());
      throw Refusal(verdictFor(e));
    }
  }

  std::vector<Verdict> commit() override {
    std::vector<Verdict> verdicts(recipients_.size(), Verdict::kOk);
    try {
      engine::SpooledMessage message = spool_.finish();
      const uint64_t size = message.size();
      const std::vector<int64_t> owners = reachedUsers(postOffice_, recipients_, verdicts);
      if (!owners.empty()) {
        engine::deliverTakenIn(postOffice_, std::move(message), owners,
                               static_cast<int64_t>(std::time(nullptr)));
      }
      log_(traceId_ + " stored size=" + std::to_string(size) +
           " mailboxes=" + std::to_string(owners.size()));
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " storing failed: " + e.what());
      const Verdict verdict = verdictFor(e);
      for (Verdict& each : verdicts) {
        if (each == Verdict::kOk) each = verdict;
      }
    }
    logRefused(log_, traceId_, recipients_, verdicts);
    return verdicts;
  }

 private:
  engine::PostOffice& postOffice_;
  engine::Spool spool_;
  std::string traceId_;
  std::vector<std::string> recipients_;
  const std::function<void(const std::string&)>& log_;
  DeliveryQueue* queue_;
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
    if (localRecipients(postOffice_, address)) return Verdict::kOk;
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
    return std::make_unique<Sink>(postOffice_, transaction, log_, queue_);
  } catch (const engine::EngineError& e) {
    log_(transaction.traceId + " spool failed: " + e.what());
    throw Refusal(verdictFor(e));
  }
}

std::string Delivery::newTraceId() { return randomTraceId(); }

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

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

namespace {

class Sink final : public MessageSink {
 public:
  Sink(engine::PostOffice& postOffice, const Transaction& transaction,
       const std::function<void(const std::string&)>& log)
      : postOffice_(postOffice),
        spool_(postOffice),
        traceId_(transaction.traceId),
        recipients_(transaction.recipients),
        log_(log) {
    write(transaction.received);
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
      std::set<int64_t> seen;
      std::vector<int64_t> owners;
      for (size_t i = 0; i < recipients_.size(); ++i) {
        const std::optional<std::vector<int64_t>> reached =
            localRecipients(postOffice_, recipients_[i]);
        if (!reached) {
          verdicts[i] = Verdict::kUnknownUser;
          continue;
        }
        for (const int64_t owner : *reached) {
          if (seen.insert(owner).second) owners.push_back(owner);
        }
      }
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
    for (size_t i = 0; i < recipients_.size(); ++i) {
      if (verdicts[i] != Verdict::kOk) {
        log_(traceId_ + " to=<" + net::loggable(recipients_[i], 256) + "> refused");
      }
    }
    return verdicts;
  }

 private:
  engine::PostOffice& postOffice_;
  engine::Spool spool_;
  std::string traceId_;
  std::vector<std::string> recipients_;
  const std::function<void(const std::string&)>& log_;
};

}  // namespace

Delivery::Delivery(engine::PostOffice& postOffice, std::function<void(const std::string&)> log)
    : postOffice_(postOffice), log_(std::move(log)) {}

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
    return std::make_unique<Sink>(postOffice_, transaction, log_);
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

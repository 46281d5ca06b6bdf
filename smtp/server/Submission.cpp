// The submission server's owner over the post office: sign-in, the
// sender's addresses, recipients, sending.
#include "smtp/server/Submission.h"

#include <cctype>
#include <ctime>

#include "message/Address.h"
#include "net/Log.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/server/Delivery.h"

namespace postrix::smtp {

namespace {

// The verdict of a send that failed on error.
Verdict sendVerdict(const engine::EngineError& error) {
  switch (error.code()) {
    case engine::Errc::kPermissionDenied:
      return Verdict::kNotAllowed;
    // The send runs after the whole message was received, so a recipient that checkRecipient
    // accepted can still be refused here.
    case engine::Errc::kRecipientNotFound:
    case engine::Errc::kBadParam:
      return Verdict::kUnknownUser;
    default:
      return verdictFor(error);
  }
}

// One message on its way out: write() spools the bytes into the engine's submission as they come,
// and commit() sends the spool. The trace id and recipients are copied, but the session and the
// log are used by reference, so both must outlive the sink.
class Sink final : public MessageSink {
 public:
  Sink(engine::Session& session, const Transaction& transaction,
       const std::function<void(const std::string&)>& log)
      : submission_(session),
        traceId_(transaction.traceId),
        recipients_(transaction.recipients),
        log_(log) {
    // Goes through write() so that this text stands ahead of the client's bytes and counts in the
    // logged size. It has to stay in the body, where the members write() uses are already built.
    write(transaction.received);
  }

  void write(std::string_view bytes) override {
    try {
      submission_.write(bytes.data(), bytes.size());
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " spooling failed: " + e.what());
      // The dialogue is given a Refusal with a verdict; the engine's own text goes to the log
      // alone.
      throw Refusal(verdictFor(e));
    }
  }

  std::vector<Verdict> commit() override {
    // Read before send(), so the logged size does not depend on what sending leaves of the spool.
    const uint64_t size = submission_.size();
    try {
      const engine::Submitted sent =
          submission_.send(recipients_, static_cast<int64_t>(std::time(nullptr)));
      log_(traceId_ + " sent size=" + std::to_string(size) +
           " mailboxes=" + std::to_string(sent.mailboxes) +
           " queued=" + std::to_string(sent.queued) + " log=" + std::to_string(sent.logId));
      // One verdict answers for the whole message, since send() takes the recipients together;
      // LMTP's queue gives one per recipient instead.
      return {Verdict::kOk};
    } catch (const engine::EngineError& e) {
      log_(traceId_ + " refused: " + e.what());
      return {sendVerdict(e)};
    }
  }

 private:
  engine::Submission submission_;
  std::string traceId_;
  std::vector<std::string> recipients_;
  const std::function<void(const std::string&)>& log_;
};

}  // namespace

Submission::Submission(engine::PostOffice& postOffice, net::SignInThrottle& throttle,
                       std::string address, std::function<void(const std::string&)> log)
    : postOffice_(postOffice),
      throttle_(throttle),
      address_(std::move(address)),
      log_(std::move(log)) {}

Submission::~Submission() = default;

Verdict Submission::authenticate(std::string_view user, std::string_view password) {
  std::string key(user);
  // Folded so that "Jane" and "jane" share one failure count. The cast to unsigned char matters:
  // tolower on a negative char is undefined.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const net::Clock::time_point now = net::Clock::now();
  // An address or user with recent failures waits before it is answered.
  const auto wait = throttle_.waitBefore(address_, key, now);
  // Nothing sleeps here, as that would block the worker's other sessions. The deadline is noted,
  // the password is checked at once, and converse() waits for what holdReply() returns. A correct
  // password is held back too.
  if (wait > net::Clock::duration::zero()) {
    log_("sign-in as " + net::loggable(user) + " slowed by " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
         " ms after failures");
    holdUntil_ = std::max(holdUntil_, now + wait);
  }
  try {
    session_ =
        std::make_unique<engine::Session>(engine::signInMailUser(postOffice_, user, password));
  } catch (const engine::EngineError& e) {
    // An error other than a wrong password says nothing about the client, so it is not counted as
    // a failure and the client may try again.
    if (e.code() != engine::Errc::kIncorrectPassword) {
      log_("sign-in as " + net::loggable(user) + " failed: " + e.what());
      return Verdict::kTemporaryFailure;
    }
    const int failures = throttle_.failed(address_, key, net::Clock::now());
    // The refusal itself waits as long as the next attempt would.
    const net::Clock::time_point failed = net::Clock::now();
    // Waits overlap instead of adding up, because the later deadline wins. With 2 s noted at time
    // 10 and 4 s after a failure at time 11, the reply is held until 15, not 17.
    holdUntil_ = std::max(holdUntil_, failed + throttle_.waitBefore(address_, key, failed));
    log_("sign-in failed as " + net::loggable(user) + " (" + std::to_string(failures) +
         " failures), answered after " +
         std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(holdUntil_ - failed).count()) +
         " ms");
    return Verdict::kNotAllowed;
  }
  throttle_.succeeded(key);
  log_("signed in as " + net::loggable(session_->userName()));
  return Verdict::kOk;
}

Verdict Submission::checkSender(const Transaction& transaction) {
  if (!session_) return Verdict::kNotAllowed;
  try {
    // The session may be older than a change in the directory, so the user is checked again for
    // each sender. A user no longer known is refused for good, other errors for now.
    session_->checkUser();
    // An empty sender (the null return path) is refused too, and falls through to the log line
    // below.
    if (!transaction.sender.empty() && engine::isAddressOf(*session_, transaction.sender)) {
      return Verdict::kOk;
    }
  } catch (const engine::EngineError& e) {
    if (e.code() == engine::Errc::kUnknownUser) return Verdict::kNotAllowed;
    log_("sender check failed: " + std::string(e.what()));
    return Verdict::kTemporaryFailure;
  }
  log_("from=<" + net::loggable(transaction.sender, 256) + "> refused: not an address of " +
       net::loggable(transaction.user));
  return Verdict::kNotAllowed;
}

Verdict Submission::checkRecipient(const Transaction& transaction, const std::string& address) {
  const std::optional<message::AddressParts> parts = message::splitAddress(address);
  if (!parts) {
    log_(transaction.traceId + " to=<" + net::loggable(address, 256) + "> is no address");
    return Verdict::kUnknownUser;
  }
  try {
    engine::Addresses addresses(postOffice_);
    if (addresses.localUsersReached(address)) return Verdict::kOk;
    const std::optional<std::string> domain = addresses.domain();
    if (!domain || message::addressKey(parts->domain) != *domain) return Verdict::kOk;  // outside
  } catch (const engine::EngineError& e) {
    log_(transaction.traceId + " recipient check failed: " + e.what());
    return Verdict::kTemporaryFailure;
  }
  log_(transaction.traceId + " to=<" + net::loggable(address, 256) + "> unknown");
  return Verdict::kUnknownUser;
}

std::unique_ptr<MessageSink> Submission::startMessage(const Transaction& transaction) {
  // The sink dereferences session_, so a message without a sign-in has to stop here.
  if (!session_) throw Refusal(Verdict::kNotAllowed);
  log_(transaction.traceId + " from=<" + net::loggable(transaction.sender, 256) +
       "> user=" + net::loggable(transaction.user) +
       " recipients=" + std::to_string(transaction.recipients.size()));
  try {
    return std::make_unique<Sink>(*session_, transaction, log_);
  } catch (const engine::EngineError& e) {
    // Reached when the engine's submission cannot be opened; write() has already logged its own
    // errors and turned them into a Refusal.
    log_(transaction.traceId + " spool failed: " + e.what());
    throw Refusal(verdictFor(e));
  }
}

std::string Submission::newTraceId() { return randomTraceId(); }

net::Clock::duration Submission::holdReply() {
  const net::Clock::time_point now = net::Clock::now();
  const net::Clock::duration left =
      holdUntil_ > now ? holdUntil_ - now : net::Clock::duration::zero();
  // Cleared so that one slowed sign-in delays one batch of replies; converse() asks once after
  // each read it feeds to the dialogue.
  holdUntil_ = {};
  return left;
}

}  // namespace postrix::smtp

// The LMTP fuzzer: every input is a byte stream as postrix-lmtpd's
// connection hands it to an LMTP dialogue (smtp/Server.h), over an owner
// that stands in for the delivery (smtp/server/Delivery.h): it refuses or
// takes recipients by their first letter, fails sink writes past a point
// the input chooses, and answers each recipient of a message with a
// verdict of its own. The first byte of the input is that choice; the rest
// is the stream, fed once whole and once in pieces whose sizes come from
// the input. The harness checks what the server must hold to for any
// client:
//   - only recipients the owner took reach a message, never more than the
//     limit, and the Received line is one header field (no peer input
//     starts a line of its own);
//   - a sink is written in chunks within the limit, a message over the
//     size limit or after a failed write is never committed;
//   - right after the message, each recipient gets exactly one reply, in
//     RCPT order, with the code of its own verdict;
//   - the replies and the stored bytes do not depend on how the stream
//     was cut, and every reply is well formed.
// A breach aborts, so libFuzzer keeps the input as a crash; the sanitizers
// catch the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/Reply.h"
#include "smtp/Server.h"

using namespace postrix::smtp;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "lmtp fuzzer: %s\n", what);
    std::abort();
  }
}

constexpr size_t kSinkChunk = 256;

ServerLimits limits() {
  ServerLimits limits;
  limits.maxLine = 300;
  limits.maxMessage = 3000;
  limits.maxDataLine = 200;
  limits.maxRecipients = 4;
  limits.maxErrors = 12;
  limits.sinkChunk = kSinkChunk;
  return limits;
}

// The reply code of a verdict after the message.
int codeOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return 250;
    case Verdict::kUnknownUser:
    case Verdict::kNotAllowed:
    case Verdict::kMailboxDisabled:
      return 550;
    case Verdict::kInsufficientStorage:
    case Verdict::kMailboxFull:
      return 452;
    case Verdict::kTooBig:
      return 552;
    case Verdict::kTemporaryFailure:
      return 451;
  }
  return 0;
}

// What one run saw: the replies, and each message's bytes, recipients and
// verdicts, and where in the replies its answers begin.
struct Run {
  std::string out;
  std::vector<std::string> messages;
  std::vector<std::vector<std::string>> recipients;
  std::vector<std::vector<Verdict>> verdicts;
  std::vector<size_t> marks;
};

class Owner;

class Sink : public MessageSink {
 public:
  Sink(Owner& owner, std::vector<std::string> recipients)
      : owner_(owner), recipients_(std::move(recipients)) {}
  void write(std::string_view bytes) override;
  std::vector<Verdict> commit() override;

 private:
  Owner& owner_;
  std::vector<std::string> recipients_;
  std::string bytes_;
  bool failed_ = false;
};

class Owner : public ServerOwner {
 public:
  Owner(uint8_t choice, Run& run) : choice_(choice), run_(run) {}
  void attach(ServerDialogue& dialogue) { dialogue_ = &dialogue; }

  Verdict authenticate(std::string_view, std::string_view) override { return Verdict::kNotAllowed; }
  Verdict checkSender(const Transaction&) override { return Verdict::kOk; }
  Verdict checkRecipient(const Transaction& transaction, const std::string& address) override {
    require(transaction.traceId == traceId_, "RCPT outside the transaction MAIL began");
    const char first = address.empty() ? '\0' : address[0];
    if (first == 'u') return Verdict::kUnknownUser;
    if (first == 'n') return Verdict::kNotAllowed;
    if (first == 'd') return Verdict::kMailboxDisabled;
    if (first == 'f') return Verdict::kInsufficientStorage;
    if (first == 't') throw std::runtime_error("the lookup failed");
    taken_.insert(address);
    return Verdict::kOk;
  }
  std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) override {
    require(transaction.traceId == traceId_, "a message outside the transaction MAIL began");
    require(!transaction.recipients.empty(), "a message without recipients");
    require(transaction.recipients.size() <= limits().maxRecipients,
            "more recipients than the limit");
    for (const std::string& recipient : transaction.recipients) {
      require(taken_.count(recipient) > 0, "a recipient the owner refused reached a message");
    }
    const std::string& received = transaction.received;
    require(received.starts_with("Received: ") && received.ends_with("\r\n"),
            "a Received line that is no header field");
    for (size_t at = 0; at + 2 < received.size(); ++at) {
      const bool crlf = received.compare(at, 2, "\r\n") == 0;
      require(received[at] != '\r' || crlf, "a bare CR in the Received line");
      require(received[at] != '\n' || (at > 0 && received[at - 1] == '\r'),
              "a bare LF in the Received line");
      if (crlf) {
        require(received[at + 2] == ' ' || received[at + 2] == '\t',
                "the peer's input started a header line of its own");
      }
    }
    return std::make_unique<Sink>(*this, transaction.recipients);
  }
  std::string newTraceId() override {
    taken_.clear();
    traceId_ = "T" + std::to_string(++transactions_);
    return traceId_;
  }
  std::time_t now() override { return 0; }

  // Past this many bytes of a message, writes fail (0: never).
  size_t failAt() const { return (choice_ & 0x0f) * 211; }
  bool failWithRefusal() const { return choice_ & 0x10; }
  // The verdict the owner gives recipient i of a message.
  Verdict verdictFor(size_t i) const {
    static constexpr Verdict kChoices[] = {Verdict::kOk, Verdict::kMailboxFull,
                                           Verdict::kUnknownUser, Verdict::kTemporaryFailure};
    return kChoices[((choice_ >> 5) + i) % 4];
  }

  // At commit, what the dialogue wrote so far is taken, so that the
  // replies to this message can be found right after it.
  void committed(const std::string& bytes, const std::vector<std::string>& recipients,
                 const std::vector<Verdict>& verdicts) {
    run_.out += dialogue_->takeOutput();
    run_.messages.push_back(bytes);
    run_.recipients.push_back(recipients);
    run_.verdicts.push_back(verdicts);
    run_.marks.push_back(run_.out.size());
  }

 private:
  uint8_t choice_;
  Run& run_;
  ServerDialogue* dialogue_ = nullptr;
  std::set<std::string> taken_;
  std::string traceId_;
  uint64_t transactions_ = 0;
};

void Sink::write(std::string_view bytes) {
  require(!failed_, "a sink written after its write failed");
  require(!bytes.empty() && bytes.size() <= kSinkChunk, "a sink write empty or over the chunk");
  bytes_.append(bytes);
  if (owner_.failAt() != 0 && bytes_.size() > owner_.failAt()) {
    failed_ = true;
    if (owner_.failWithRefusal()) throw Refusal(Verdict::kInsufficientStorage);
    throw std::runtime_error("the disk failed");
  }
}

std::vector<Verdict> Sink::commit() {
  require(!failed_, "a message committed after its write failed");
  require(bytes_.size() <= limits().maxMessage, "a message over the size limit committed");
  std::vector<Verdict> verdicts;
  for (size_t i = 0; i < recipients_.size(); ++i) verdicts.push_back(owner_.verdictFor(i));
  owner_.committed(bytes_, recipients_, verdicts);
  return verdicts;
}

// The replies right after a commit: one line per recipient, in order, each
// with its verdict's code and naming its recipient.
void checkAnswers(const std::string& out, size_t at, const std::vector<Verdict>& verdicts,
                  const std::vector<std::string>& recipients) {
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const size_t end = out.find("\r\n", at);
    require(end != std::string::npos, "a recipient of a message was not answered");
    const std::string line = out.substr(at, end - at);
    require(line.size() > 4 && line[3] == ' ', "a recipient answered by a multiline reply");
    require(std::atoi(line.substr(0, 3).c_str()) == codeOf(verdicts[i]),
            "a recipient answered with another verdict's code");
    require(line.find("<" + recipients[i] + ">") != std::string::npos,
            "a reply after the message names another recipient");
    at = end + 2;
  }
}

Run runDialogue(uint8_t choice, std::string_view stream, bool inPieces) {
  Run run;
  Owner owner(choice, run);
  Link link;
  link.hostname = "po.example.org";
  link.peerAddress = "127.0.0.1";
  link.loopback = true;
  ServerDialogue dialogue(Protocol::kLmtp, link, owner, limits());
  owner.attach(dialogue);
  run.out += dialogue.takeOutput();
  uint32_t state = 0x9e3779b9u ^ static_cast<uint32_t>(stream.size());
  for (size_t at = 0; at < stream.size();) {
    size_t n = stream.size() - at;
    if (inPieces) {
      state = state * 1103515245u + 12345u + static_cast<uint8_t>(stream[at]);
      n = std::min<size_t>(n, 1 + (state >> 16) % 64);
    }
    dialogue.feed(stream.substr(at, n));
    at += n;
    run.out += dialogue.takeOutput();
    if (dialogue.closed()) {
      dialogue.feed("NOOP\r\n");
      require(dialogue.takeOutput().empty(), "a closed dialogue answered");
      break;
    }
  }
  ReplyReader reader;
  reader.feed(run.out);
  require(reader.error().empty(), "the dialogue wrote something that is not a reply");
  require(run.out.empty() || run.out.ends_with("\r\n"), "a reply not ended by CRLF");
  for (size_t m = 0; m < run.messages.size(); ++m) {
    checkAnswers(run.out, run.marks[m], run.verdicts[m], run.recipients[m]);
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Run whole = runDialogue(choice, stream, false);
  const Run pieces = runDialogue(choice, stream, true);
  require(whole.out == pieces.out, "replies that depend on how the stream was cut");
  require(whole.messages == pieces.messages, "a message that depends on how the stream was cut");
  return 0;
}

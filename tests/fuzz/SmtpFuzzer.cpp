// The SMTP fuzzer: every input is a command line, a client's whole session
// and a server's replies at once. The harness checks what smtp/ promises of
// any input:
//   - the parser answers a command that its formatter writes back as a
//     line the parser reads to the same command, or one reply line of a
//     4xx/5xx code;
//   - an LMTP and a submission dialogue fed the input whole and fed it cut
//     at two places answer the same replies (unless STARTTLS was taken), every reply well formed,
//     and hand their sinks the same bytes, in chunks no larger than the limit;
//   - the relay's client fed the input as a server's replies writes only
//     lines the parser reads as commands, for one message and for several
//     over a link kept open (each answered for every recipient before the
//     next).
// A breach aborts, so libFuzzer keeps the input as a crash; the sanitizers
// catch the rest.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/Client.h"
#include "smtp/Command.h"
#include "smtp/Reply.h"
#include "smtp/Server.h"

using namespace postrix::smtp;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "smtp fuzzer: %s\n", what);
    std::abort();
  }
}

constexpr size_t kSinkChunk = 512;

struct Record {
  std::string bytes;
  int commits = 0;
};

class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(Record& record) : record_(record) {}
  void write(std::string_view bytes) override {
    require(bytes.size() <= kSinkChunk, "a sink write over the chunk size");
    record_.bytes.append(bytes);
    // A disk that fills up: refusals on the way must be answered too.
    if (record_.bytes.size() > 4000) throw Refusal(Verdict::kInsufficientStorage);
  }
  std::vector<Verdict> commit() override {
    ++record_.commits;
    return {Verdict::kOk, Verdict::kMailboxFull};
  }

 private:
  Record& record_;
};

class Owner : public ServerOwner {
 public:
  Verdict authenticate(std::string_view user, std::string_view password) override {
    return user == "a" && password == "b" ? Verdict::kOk : Verdict::kNotAllowed;
  }
  Verdict checkSender(const Transaction& transaction) override {
    return transaction.sender.starts_with("x") ? Verdict::kNotAllowed : Verdict::kOk;
  }
  Verdict checkRecipient(const Transaction&, const std::string& address) override {
    if (address.starts_with("u")) return Verdict::kUnknownUser;
    if (address.starts_with("t")) throw std::runtime_error("lookup failed");
    return Verdict::kOk;
  }
  std::unique_ptr<MessageSink> startMessage(const Transaction&) override {
    return std::make_unique<RecordingSink>(record);
  }
  std::string newTraceId() override { return "T"; }
  std::time_t now() override { return 0; }
  Record record;
};

void checkReplies(const std::string& wire) {
  ReplyReader reader;
  reader.feed(wire);
  require(reader.error().empty(), "a dialogue wrote something that is not a reply");
  require(wire.empty() || wire.ends_with("\r\n"), "a reply not ended by CRLF");
}

std::string runDialogue(Protocol protocol, bool loopback, std::string_view input,
                        const size_t cuts[2], Record& record, bool& startedTls) {
  Owner owner;
  Link link;
  link.hostname = "mx.example.org";
  link.peerAddress = "192.0.2.1";
  link.loopback = loopback;
  link.tlsAvailable = !loopback;
  ServerLimits limits;
  limits.maxLine = 300;
  limits.maxMessage = 5000;
  limits.maxDataLine = 200;
  limits.maxRecipients = 3;
  limits.sinkChunk = kSinkChunk;
  ServerDialogue dialogue(protocol, link, owner, limits);
  std::string out = dialogue.takeOutput();
  size_t at = 0;
  for (size_t i = 0; i <= 2; ++i) {
    const size_t end = i < 2 ? cuts[i] : input.size();
    dialogue.feed(input.substr(at, end - at));
    at = end;
    out += dialogue.takeOutput();
    // The handshake is done at once, so what follows is read. What came
    // in the same feed as STARTTLS is dropped, so such runs are not
    // compared.
    if (dialogue.wantsTls()) {
      startedTls = true;
      dialogue.tlsStarted();
    }
  }
  checkReplies(out);
  record = owner.record;
  return out;
}

void checkParser(std::string_view line) {
  const auto parsed = parseCommand(line);
  if (const Reply* reply = std::get_if<Reply>(&parsed)) {
    const std::string wire = reply->wire();
    require(reply->code >= 400 && reply->code < 600, "a syntax error answered with success");
    require(wire.find("\r\n") == wire.size() - 2, "a syntax error of more than one line");
    return;
  }
  const Command& command = std::get<Command>(parsed);
  const std::string formatted = formatCommand(command);
  require(formatted.find_first_of("\r\n") == std::string::npos,
          "a formatted command with CR or LF");
  const auto again = parseCommand(formatted);
  require(std::holds_alternative<Command>(again), "a formatted command the parser refuses");
  require(std::get<Command>(again) == command, "a formatted command read back otherwise");
}

// keepOpen: up to three messages over the link, each ready with every
// recipient answered before the next.
void checkClient(std::string_view input, bool keepOpen) {
  ClientConfig config;
  config.keepOpen = keepOpen;
  config.heloName = "po.example.org";
  config.tlsAvailable = true;
  config.loopback = true;
  config.user = "relay";
  config.password = "pw";
  OutgoingMessage message;
  message.sender = "a@example.org";
  message.recipients = {"b@example.net", "c@example.net"};
  message.size = 10;
  ClientDialogue client(config, message);
  std::string written;
  int sent = 0;
  for (size_t at = 0; at < input.size() && client.step() != ClientDialogue::Step::kDone;) {
    const size_t newline = input.find('\n', at);
    const size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
    client.feed(input.substr(at, end - at));
    at = end;
    if (client.step() == ClientDialogue::Step::kStartTls) client.tlsStarted();
    if (client.step() == ClientDialogue::Step::kSendData) {
      written += client.takeOutput();
      client.writeData("hi\r\n");
      client.endData();
      client.takeOutput();
    }
    written += client.takeOutput();
    if (client.step() == ClientDialogue::Step::kReady) {
      for (const RecipientResult& result : client.results()) {
        require(result.outcome != Outcome::kPending, "a message ready with a recipient open");
      }
      if (++sent < 3) {
        client.next(message);
      } else {
        client.finish();
      }
      written += client.takeOutput();
    }
  }
  client.connectionLost();
  for (const RecipientResult& result : client.results()) {
    require(result.outcome != Outcome::kPending, "a recipient left without a result");
  }
  for (size_t at = 0; at < written.size();) {
    const size_t end = written.find("\r\n", at);
    require(end != std::string::npos, "a client line without CRLF");
    require(std::holds_alternative<Command>(parseCommand(written.substr(at, end - at))),
            "the client wrote a line that is no command");
    at = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkParser(input.substr(0, input.find("\r\n")));

  // Two cuts taken from the input itself.
  size_t cuts[2] = {0, 0};
  if (size > 0) {
    cuts[0] = data[0] % (size + 1);
    cuts[1] = cuts[0] + (size > 1 ? data[size - 1] : 0) % (size - cuts[0] + 1);
  }
  const size_t whole[2] = {size, size};
  for (const auto& [protocol, loopback] :
       {std::pair{Protocol::kLmtp, true}, std::pair{Protocol::kSubmission, true},
        std::pair{Protocol::kSubmission, false}}) {
    Record once;
    Record cut;
    bool startedTls = false;
    const std::string a = runDialogue(protocol, loopback, input, whole, once, startedTls);
    const std::string b = runDialogue(protocol, loopback, input, cuts, cut, startedTls);
    if (startedTls) continue;
    require(a == b, "replies that depend on how the input was cut");
    require(once.bytes == cut.bytes && once.commits == cut.commits,
            "a message that depends on how the input was cut");
  }
  checkClient(input, false);
  checkClient(input, true);
  return 0;
}

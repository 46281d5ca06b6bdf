// The client side of SMTP (RFC 5321) for the relay: one message handed to
// a smarthost. Pure like the server side: fed the server's bytes, it
// writes the commands and says when its owner must start TLS or send the
// message's bytes; at the end each recipient has its result, delivered,
// failed for now (to be tried again) or failed for good (for a delivery
// status notification), with the reply that decided it.
//
// The dialogue: the greeting, EHLO (HELO when EHLO is refused), STARTTLS
// when the server offers it and the owner can do TLS, EHLO again, AUTH
// PLAIN when credentials are configured (only over TLS or to this host),
// MAIL with SIZE, BODY and SMTPUTF8 as offered, one RCPT per recipient,
// DATA, the message dot-stuffed, QUIT. With PIPELINING, MAIL, the RCPTs
// and DATA go in one write (RFC 2920).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/Command.h"
#include "smtp/DataStream.h"
#include "smtp/Reply.h"

namespace postrix::smtp {

struct ClientConfig {
  std::string heloName;       // this host's name, for EHLO
  bool tlsAvailable = false;  // the owner can start TLS on the link
  bool requireTls = false;    // a server without STARTTLS is a failure for now
  bool loopback = false;      // the server is on this host
  bool secure = false;        // the link is TLS already (implicit TLS)
  // AUTH PLAIN to the smarthost.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // After a message, wait in Step::kReady for the next one on the same
  // link (next()) or for finish(), instead of QUIT at once.
  bool keepOpen = false;
};

struct OutgoingMessage {
  std::string sender;  // empty for the null reverse-path (a notification)
  std::vector<std::string> recipients;
  uint64_t size = 0;  // the message's bytes, for SIZE
  bool eightBit = false;
  bool smtputf8 = false;  // an address or header field in UTF-8
};

enum class Outcome { kPending, kDelivered, kTemporary, kPermanent };

// 2xx delivered, 4xx temporary, 5xx permanent; anything else temporary.
Outcome classify(const Reply& reply);

struct RecipientResult {
  std::string address;
  Outcome outcome = Outcome::kPending;
  Reply reply;  // the server's, or one standing for what went wrong here
};

class ClientDialogue {
 public:
  enum class Step {
    kTalking,   // write takeOutput(), read the server into feed()
    kStartTls,  // write takeOutput(), run the TLS handshake, call tlsStarted()
    kSendData,  // write the message through writeData(), then endData()
    kDone,      // write takeOutput() (QUIT) and close; results() are final
    kReady,     // keepOpen: results() are final; next() another message, or finish()
  };

  ClientDialogue(ClientConfig config, OutgoingMessage message);

  void feed(std::string_view bytes);
  std::string takeOutput();
  Step step() const { return step_; }

  void tlsStarted();
  // The message's next bytes, encoded onto the output (dots doubled).
  void writeData(std::string_view bytes);
  void endData();
  // The link failed: every recipient still open fails for now. A message
  // whose end was sent and not yet answered counts as not sent, so it is
  // sent again rather than lost.
  void connectionLost();

  // keepOpen, in Step::kReady: the next message on this link (RSET, then
  // its transaction); results() are its own from here on.
  void next(OutgoingMessage message);
  // keepOpen, in Step::kReady: no more messages; QUIT (Step::kDone).
  void finish();

  const std::vector<RecipientResult>& results() const { return results_; }
  // Why the dialogue stopped short, for the log ("" when it did not).
  const std::string& failure() const { return failure_; }
  // The extensions the server offered, upper-cased ("PIPELINING", "SIZE 1000").
  const std::vector<std::string>& extensions() const { return extensions_; }

 private:
  enum class Expect {
    kGreeting,
    kEhlo,
    kHelo,
    kStartTls,
    kAuth,
    kRset,
    kMail,
    kRcpt,
    kData,
    kEnd,
    kQuit
  };

  void answer(const Reply& reply);
  void send(Expect expect, const Command& command);
  void afterHello();
  void startTransaction();
  void sendNextTransactionCommand();
  void failAll(Outcome outcome, const Reply& reply, const std::string& why);
  void quit();
  // The transaction is over: QUIT, or with keepOpen wait for the next.
  void endTransaction();
  bool offers(std::string_view keyword) const;
  std::optional<uint64_t> sizeLimit() const;

  ClientConfig config_;
  OutgoingMessage message_;
  Step step_ = Step::kTalking;
  ReplyReader reader_;
  std::string out_;
  std::deque<Expect> awaiting_;
  std::vector<std::string> extensions_;
  bool pipelining_ = false;
  bool secure_ = false;
  bool triedTls_ = false;
  // Transaction commands not yet sent (without PIPELINING, one at a time).
  std::deque<std::pair<Expect, Command>> queued_;
  size_t nextRcptReply_ = 0;
  size_t accepted_ = 0;
  bool ended_ = false;  // the end of data was sent
  DataEncoder encoder_;
  std::vector<RecipientResult> results_;
  std::string failure_;
};

}  // namespace postrix::smtp

// The server side of LMTP (RFC 2033) and SMTP submission (RFC 6409) as one
// dialogue engine: fed the client's bytes, it answers the replies and asks
// its owner what only the owner can decide: may this user sign in, may
// this user send as this sender, is this recipient acceptable, store this
// message for these recipients. It holds no socket and no engine: the
// servers run it on their connections, the tests against a scripted owner.
//
// Extensions: PIPELINING (replies come in the order of the commands, for
// any grouping of the bytes), SIZE, 8BITMIME, SMTPUTF8,
// ENHANCEDSTATUSCODES, CHUNKING (BDAT), and for submission STARTTLS and
// AUTH PLAIN and LOGIN (with an initial response, RFC 4954). Submission
// requires AUTH before MAIL, and TLS before AUTH except on loopback.
//
// A message is streamed to the owner's sink in chunks of at most
// ServerLimits::sinkChunk bytes, transparency dots taken off; it is never
// held whole. Each dialogue is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/Command.h"
#include "smtp/DataStream.h"
#include "smtp/Reply.h"

namespace postrix::smtp {

enum class Protocol {
  kLmtp,        // LHLO; one reply per recipient after the message
  kSubmission,  // EHLO or HELO; AUTH required; one reply per message
};

// Every bound of a dialogue, with its default.
struct ServerLimits {
  // A command line, CRLF included. RFC 5321 asks for 512; RFC 4954 for
  // 12288 for AUTH's lines, which carry credentials.
  size_t maxLine = 12288;
  // The largest message (SIZE, RFC 1870), the dots taken off.
  uint64_t maxMessage = 50ull * 1024 * 1024;
  // A line of a message, CRLF not counted (0: none). RFC 5321 sets 1000
  // for senders; what exceeds this much is refused, not folded.
  size_t maxDataLine = 64 * 1024;
  size_t maxRecipients = 1000;
  // Errors (syntax, sequence, refused AUTH) before the dialogue answers
  // 421 and closes.
  size_t maxErrors = 20;
  size_t maxAuthFailures = 3;
  // The most bytes handed to the sink in one write.
  size_t sinkChunk = 64 * 1024;
};

// What the owner knows of the connection.
struct Link {
  std::string hostname;       // this server's name: greeting and Received line
  std::string peerAddress;    // "192.0.2.1", "::1"; empty for a unix socket
  std::string peerName;       // the peer's checked DNS name, or empty
  bool loopback = false;      // the peer is this host (loopback or unix socket)
  bool secure = false;        // TLS is in place (implicit TLS, or after STARTTLS)
  bool tlsAvailable = false;  // STARTTLS may be offered
};

// What the owner decides; each answer has its fixed reply.
enum class Verdict {
  kOk,
  kUnknownUser,          // 550 5.1.1
  kNotAllowed,           // 550 5.7.1 (a sender or AUTH: 553 5.7.1, 535 5.7.8)
  kMailboxDisabled,      // 550 5.2.1: the address is known and takes no mail
  kInsufficientStorage,  // 452 4.3.1
  kMailboxFull,          // 452 4.2.2
  kTooBig,               // 552 5.3.4
  kTemporaryFailure,     // 451 4.3.0 (AUTH: 454 4.7.0)
};

// Thrown by an owner's call or a sink's write to answer with a verdict;
// any other exception is answered as kTemporaryFailure.
class Refusal : public std::runtime_error {
 public:
  explicit Refusal(Verdict verdict)
      : std::runtime_error("refused by the owner"), verdict_(verdict) {}
  Verdict verdict() const { return verdict_; }

 private:
  Verdict verdict_;
};

// A mail transaction, as the owner is shown it.
struct Transaction {
  std::string helo;                     // the client's name
  std::string user;                     // who signed in (submission), else empty
  std::string traceId;                  // the owner's, asked for at MAIL
  std::string sender;                   // empty for the null reverse-path
  std::vector<std::string> recipients;  // accepted, in order
  uint64_t declaredSize = 0;            // MAIL's SIZE=, 0 when not given
  bool eightBit = false;                // BODY=8BITMIME
  bool smtputf8 = false;                // SMTPUTF8
  // The trace field to put before the message, CRLF-ended (RFC 5321
  // section 4.4); set when the message starts.
  std::string received;
};

// Where a message's bytes go. Destroyed without commit(), it keeps nothing.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // The next bytes of the message. May throw (a Refusal, or anything):
  // the dialogue then reads the message to its end and answers the failure.
  virtual void write(std::string_view bytes) = 0;
  // The whole message is in: store it. Answers one verdict per recipient
  // of the transaction, in order, for LMTP (each kOk only once durable);
  // for submission one verdict for them all. A missing verdict counts as
  // kTemporaryFailure.
  virtual std::vector<Verdict> commit() = 0;
  // Whether the owner commits the message outside the dialogue (a server
  // that stores the messages of several connections together): at the
  // message's end the dialogue then calls no commit() but waits
  // (ServerDialogue::committing) until the owner hands it the verdicts
  // (ServerDialogue::committed).
  virtual bool commitsLater() const { return false; }
};

class ServerOwner {
 public:
  virtual ~ServerOwner() = default;
  // AUTH (submission): the credentials given; authorizationId is empty or
  // the user's own name (no other is passed on). kOk, kNotAllowed or
  // kTemporaryFailure. A server slows refusals by holding the reply back.
  virtual Verdict authenticate(std::string_view user, std::string_view password) = 0;
  // MAIL (submission): whether the signed-in user may send as sender.
  virtual Verdict checkSender(const Transaction& transaction) = 0;
  // RCPT: whether address may receive the transaction's message.
  virtual Verdict checkRecipient(const Transaction& transaction, const std::string& address) = 0;
  // DATA or the first BDAT: where the message goes.
  virtual std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) = 0;
  // A new trace id for a transaction (logged with every line about it).
  virtual std::string newTraceId() = 0;
  // The time for the Received line.
  virtual std::time_t now() { return std::time(nullptr); }
};

class ServerDialogue {
 public:
  // Queues the greeting.
  ServerDialogue(Protocol protocol, Link link, ServerOwner& owner, ServerLimits limits = {});
  ~ServerDialogue();

  // The client's next bytes, cut anywhere. Replies to what they complete
  // are queued for takeOutput(). Bytes after QUIT, a 421, or an accepted
  // STARTTLS are dropped (RFC 3207 section 4.2: nothing read before the
  // handshake counts after it).
  void feed(std::string_view bytes);
  // The queued replies, in order; empties the queue.
  std::string takeOutput();

  // After STARTTLS's 220 has been written, the owner runs the handshake and
  // calls tlsStarted(); the dialogue starts over, as RFC 3207 says (the
  // client sends EHLO again), with the link secure.
  bool wantsTls() const { return phase_ == Phase::kTls; }
  void tlsStarted();

  // The sink of a message that has come whole and waits for the owner to
  // commit it (MessageSink::commitsLater), or null. Meanwhile the dialogue
  // answers nothing more: bytes fed are held, and taken once committed()
  // hands it the verdicts, one per recipient for LMTP, in order, as
  // MessageSink::commit answers them (a missing one counts as
  // kTemporaryFailure).
  MessageSink* committing() const { return phase_ == Phase::kCommitting ? sink_.get() : nullptr; }
  void committed(const std::vector<Verdict>& verdicts);

  // The owner closes the connection once the output is written.
  bool closed() const { return phase_ == Phase::kClosed; }
  // 421 for an idle client, and for a server going down (RFC 5321
  // section 3.8); either closes the dialogue.
  void idleTimeout();
  void shuttingDown();

  const Link& link() const { return link_; }
  const Transaction& transaction() const { return transaction_; }

 private:
  enum class Phase { kCommand, kAuthResponse, kData, kBdat, kCommitting, kTls, kClosed };
  enum class AuthStep { kNone, kPlain, kLoginUser, kLoginPassword };

  size_t feedLine(std::string_view bytes);
  size_t feedData(std::string_view bytes);
  size_t feedChunk(std::string_view bytes);
  std::string_view sinkRoom(std::string_view bytes) const;
  void line(std::string_view text);
  void command(const Command& command);

  // One handler per command, in RFC 5321's order.
  void hello(const Command& command);
  void mail(const Command& command);
  void recipient(const Command& command);
  void data();
  void chunk(const Command& command);
  void reset();
  void verify();
  void expand();
  void help();
  void noop();
  void quit();
  void startTls(const Command& command);
  void auth(const Command& command);
  void authResponse(std::string_view text);
  void authDecided(std::string_view user, std::string_view password);

  bool openMessage();
  void passToSink(bool all);
  void finishMessage();
  void answerMessage(const std::optional<Reply>& refusal, const std::vector<Verdict>& verdicts);
  void abortTransaction();
  std::string receivedLine() const;
  void reply(const Reply& reply);
  void reply(int code, const char* enhanced, std::string text);
  void verdictReply(Verdict verdict, const std::string& address, bool delivery);
  void error(const Reply& reply);
  void close(const std::string& text);

  Protocol protocol_;
  Link link_;
  ServerOwner& owner_;
  ServerLimits limits_;
  Phase phase_ = Phase::kCommand;
  std::string out_;
  std::string held_;  // bytes fed while a message is committing
  std::string line_;
  bool overLong_ = false;  // the line passed maxLine: dropped to its end
  bool greeted_ = false;
  bool extended_ = false;  // EHLO or LHLO rather than HELO
  std::string helo_;
  std::string user_;
  size_t errors_ = 0;
  size_t authFailures_ = 0;
  AuthStep authStep_ = AuthStep::kNone;
  std::string loginUser_;

  // The transaction.
  bool inTransaction_ = false;
  bool chunking_ = false;  // BDAT used: no DATA in this transaction
  Transaction transaction_;
  std::unique_ptr<MessageSink> sink_;
  std::optional<DataDecoder> decoder_;
  std::string pending_;  // decoded bytes not yet written to the sink
  uint64_t messageBytes_ = 0;
  bool tooBig_ = false;
  std::optional<Verdict> sinkFailure_;
  uint64_t chunkLeft_ = 0;
  uint64_t chunkSize_ = 0;
  bool chunkLast_ = false;
  bool chunkDiscard_ = false;  // BDAT's bytes read and dropped
  std::optional<Reply> chunkRefusal_;
};

}  // namespace postrix::smtp

// The relay's SMTP client dialogue (RFC 5321, RFC 2920, RFC 3207, RFC 4954,
// RFC 1870, RFC 6152, RFC 6531).
#include "smtp/Client.h"

#include <cctype>

#include "message/Base64.h"
#include "smtp/Secret.h"

namespace postrix::smtp {

using message::decodeBase64;
using message::encodeBase64;
namespace {

// Runs the sending side of an SMTP session as a state machine that does no I/O of its own. Server
// bytes enter through feed(), and answer() matches each expected reply to the oldest entry of
// awaiting_, so commands and entries must be added in the same order. Output gathers in out_ until
// takeOutput(); queued_ holds transaction commands not yet sent. step_ tells the owner what to do
// next, and tlsStarted(), writeData(), endData(), next() and finish() do nothing outside their own
// step. A recipient's outcome, once set, stays for that message.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

Command simple(Verb verb) {
  Command command;
  command.verb = verb;
  return command;
}

}  // namespace

Outcome classify(const Reply& reply) {
  if (reply.code >= 200 && reply.code < 300) return Outcome::kDelivered;
  if (reply.code >= 500 && reply.code < 600) return Outcome::kPermanent;
  return Outcome::kTemporary;
}

// secure_ is read from config_, not from the parameter, which has been moved away by then. This
// relies on config_ being declared before secure_ in the class.
ClientDialogue::ClientDialogue(ClientConfig config, OutgoingMessage message)
    : config_(std::move(config)), message_(std::move(message)), secure_(config_.secure) {
  for (const std::string& address : message_.recipients) {
    results_.push_back(RecipientResult{address, Outcome::kPending, Reply()});
  }
  // The server speaks first, so a reply is owed before any command has been sent.
  awaiting_.push_back(Expect::kGreeting);
  if (results_.empty()) {
    // Nothing to send: no connection needed.
    failure_ = "no recipients";
    step_ = Step::kDone;
  }
}

std::string ClientDialogue::takeOutput() {
  std::string out = std::move(out_);
  // A moved-from string has an unspecified value, so it is cleared to keep old commands from being
  // sent twice.
  out_.clear();
  return out;
}

void ClientDialogue::feed(std::string_view bytes) {
  if (step_ == Step::kDone) return;
  reader_.feed(bytes);
  while (step_ != Step::kDone) {
    std::optional<Reply> reply = reader_.next();
    if (!reply) break;
    // With nothing awaited, a reply cannot be matched to a command, and later ones would be
    // credited to the wrong recipient. The session is given up for now instead.
    if (awaiting_.empty()) {
      failAll(Outcome::kTemporary, makeReply(451, "4.5.0", "Unexpected reply from the server"),
              "a reply nobody asked for: " + reply->wire());
      quit();
      return;
    }
    answer(*reply);
  }
  // Checked after the loop, so complete replies that came before the malformed input still count.
  if (!reader_.error().empty() && step_ != Step::kDone) {
    failAll(Outcome::kTemporary, makeReply(451, "4.5.0", "Protocol error from the server"),
            reader_.error());
    step_ = Step::kDone;
  }
}

void ClientDialogue::send(Expect expect, const Command& command) {
  std::string line = formatCommand(command);
  out_ += line;
  out_ += "\r\n";
  // The AUTH line holds the password in base64, which anyone can decode, so this extra copy is
  // wiped once out_ has its own.
  if (command.verb == Verb::kAuth) wipe(line);
  awaiting_.push_back(expect);
}

bool ClientDialogue::offers(std::string_view keyword) const {
  for (const std::string& extension : extensions_) {
    // The added space keeps the match to whole keywords: "SIZE 1000" offers SIZE, while "SIZEX"
    // does not.
    if (extension == keyword || extension.starts_with(std::string(keyword) + " ")) return true;
  }
  return false;
}

std::optional<uint64_t> ClientDialogue::sizeLimit() const {
  for (const std::string& extension : extensions_) {
    if (!extension.starts_with("SIZE ")) continue;
    const std::string value = extension.substr(5);
    // The largest number of 19 digits, 9999999999999999999, still fits in 64 bits, so std::stoull
    // cannot throw below. A malformed value is treated as no stated limit.
    if (value.empty() || value.size() > 19 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    const uint64_t limit = std::stoull(value);
    // "SIZE 0" means that the server states no fixed maximum (RFC 1870), so it falls through to
    // none.
    if (limit > 0) return limit;
  }
  return std::nullopt;
}

void ClientDialogue::answer(const Reply& reply) {
  const Expect expect = awaiting_.front();
  // Popped before the switch, so that awaiting_.empty() in the cases below means no further reply
  // is owed.
  awaiting_.pop_front();
  // 421 at any point: the server is closing (RFC 5321 section 3.8).
  if (reply.code == 421 && expect != Expect::kQuit) {
    failAll(Outcome::kTemporary, reply, "the server closed: " + reply.text());
    step_ = Step::kDone;
    return;
  }
  switch (expect) {
    case Expect::kGreeting:
      if (reply.code != 220) {
        // A server that will not talk: tried again later.
        failAll(Outcome::kTemporary, reply, "greeted with " + reply.text());
        quit();
        return;
      }
      {
        Command ehlo = simple(Verb::kEhlo);
        ehlo.domain = config_.heloName;
        send(Expect::kEhlo, ehlo);
      }
      return;
    case Expect::kEhlo:
      if (reply.code == 250) {
        extensions_.clear();
        for (size_t i = 1; i < reply.lines.size(); ++i)
          extensions_.push_back(upper(reply.lines[i]));
        pipelining_ = offers("PIPELINING");
        afterHello();
      } else if (reply.permanent()) {
        Command helo = simple(Verb::kHelo);
        helo.domain = config_.heloName;
        send(Expect::kHelo, helo);
      } else {
        failAll(Outcome::kTemporary, reply, "EHLO refused: " + reply.text());
        quit();
      }
      return;
    case Expect::kHelo:
      if (reply.code != 250) {
        failAll(Outcome::kTemporary, reply, "HELO refused: " + reply.text());
        quit();
        return;
      }
      // HELO announces no extensions. afterHello() therefore sees neither STARTTLS nor AUTH, and
      // fails the message if the configuration needs either of them.
      extensions_.clear();
      pipelining_ = false;
      afterHello();
      return;
    case Expect::kStartTls:
      if (reply.code == 220) {
        step_ = Step::kStartTls;
        return;
      }
      if (config_.requireTls) {
        failAll(Outcome::kTemporary, reply, "STARTTLS refused: " + reply.text());
        quit();
        return;
      }
      // Goes on in the clear with the same extension list. triedTls_ is already set, so
      // afterHello() does not ask for STARTTLS a second time.
      afterHello();
      return;
    case Expect::kAuth:
      if (reply.code != 235) {
        // Our credentials, not the message: tried again, never bounced.
        failAll(Outcome::kTemporary, reply, "AUTH refused: " + reply.text());
        quit();
        return;
      }
      startTransaction();
      return;
    case Expect::kMail:
      if (!reply.positive()) {
        failAll(classify(reply), reply, "MAIL refused: " + reply.text());
        // The pipelined RCPTs and DATA still get their replies; then QUIT.
        queued_.clear();
        if (awaiting_.empty()) endTransaction();
        return;
      }
      sendNextTransactionCommand();
      return;
    case Expect::kRcpt: {
      // RCPT replies name no address, so the n-th reply belongs to the n-th recipient. After a
      // refused MAIL the recipients are no longer pending: their replies only move the index, and
      // accepted_ stays 0.
      if (nextRcptReply_ < results_.size()) {
        RecipientResult& result = results_[nextRcptReply_++];
        if (result.outcome == Outcome::kPending) {
          if (reply.positive()) {
            ++accepted_;
          } else {
            result.outcome = classify(reply);
            result.reply = reply;
          }
        }
      }
      // Only without pipelining can DATA still be held back. With it DATA has already been sent,
      // and its reply has to be dealt with in the kData case.
      if (!pipelining_ && nextRcptReply_ == results_.size() && accepted_ == 0) {
        // Every recipient refused: no DATA (RFC 5321 section 3.3).
        queued_.clear();
        endTransaction();
        return;
      }
      sendNextTransactionCommand();
      if (awaiting_.empty() && queued_.empty() && step_ == Step::kTalking) endTransaction();
      return;
    }
    case Expect::kData:
      if (reply.code == 354) {
        if (accepted_ == 0) {
          // Pipelined DATA taken with no recipient: end it at once, empty
          // (RFC 2920 section 3.1).
          out_ += ".\r\n";
          awaiting_.push_back(Expect::kEnd);
          ended_ = true;
          return;
        }
        step_ = Step::kSendData;
        return;
      }
      // With accepted_ at 0 each recipient already has the refusal that decided it, so this reply
      // changes nothing.
      if (accepted_ > 0) failAll(classify(reply), reply, "DATA refused: " + reply.text());
      endTransaction();
      return;
    case Expect::kEnd: {
      if (accepted_ > 0) {
        const Outcome outcome = classify(reply);
        for (RecipientResult& result : results_) {
          // Recipients refused at RCPT keep that reply. With two recipients, one answered 250 and
          // one 550, a 250 here marks only the first as delivered.
          if (result.outcome != Outcome::kPending) continue;
          result.outcome = outcome;
          result.reply = reply;
        }
        if (outcome != Outcome::kDelivered) failure_ = "message refused: " + reply.text();
      }
      endTransaction();
      return;
    }
    case Expect::kRset:
      if (reply.code != 250) {
        failAll(Outcome::kTemporary, reply, "RSET refused: " + reply.text());
        quit();
        return;
      }
      startTransaction();
      return;
    case Expect::kQuit:
      step_ = Step::kDone;
      return;
  }
}

void ClientDialogue::afterHello() {
  const bool tlsOffered = offers("STARTTLS");
  // Comes before any use of credentials or addresses, so that they travel encrypted where the
  // server and the owner can do it. triedTls_ limits this to one attempt per connection.
  if (!secure_ && !triedTls_ && tlsOffered && config_.tlsAvailable) {
    triedTls_ = true;
    send(Expect::kStartTls, simple(Verb::kStartTls));
    return;
  }
  if (!secure_ && config_.requireTls) {
    failAll(Outcome::kTemporary, makeReply(451, "4.7.0", "TLS required but not offered"),
            "TLS required, and the server offers no STARTTLS");
    quit();
    return;
  }
  if (config_.user) {
    if (!secure_ && !config_.loopback) {
      failAll(Outcome::kTemporary,
              makeReply(451, "4.7.0", "Credentials are not sent over an unencrypted link"),
              "AUTH needs TLS to a server off this host");
      quit();
      return;
    }
    bool plain = false;
    for (const std::string& extension : extensions_) {
      if (!extension.starts_with("AUTH ") && !extension.starts_with("AUTH=")) continue;
      // Blanks on both sides make the search match whole words: "PLAIN LOGIN" becomes " PLAIN
      // LOGIN " and matches, while "XPLAIN" would not.
      const std::string mechanisms = " " + extension.substr(5) + " ";
      if (mechanisms.find(" PLAIN ") != std::string::npos) plain = true;
    }
    if (!plain) {
      failAll(Outcome::kTemporary, makeReply(451, "4.7.0", "The server offers no AUTH PLAIN"),
              "AUTH PLAIN not offered");
      quit();
      return;
    }
    Command auth = simple(Verb::kAuth);
    auth.mechanism = "PLAIN";
    // The PLAIN message is authorization identity, NUL, user, NUL, password. The identity is left
    // empty, so the server derives it from the user; a missing password is sent as an empty one.
    std::string credentials;
    credentials += '\0';
    credentials += *config_.user;
    credentials += '\0';
    credentials += config_.password.value_or("");
    auth.initialResponse = encodeBase64(credentials);
    wipe(credentials);
    send(Expect::kAuth, auth);
    wipe(*auth.initialResponse);
    return;
  }
  startTransaction();
}

void ClientDialogue::startTransaction() {
  const std::optional<uint64_t> limit = sizeLimit();
  // A message of exactly the limit still goes out. A larger one fails for good without a MAIL
  // command, with a reply made up here standing for the server's.
  if (limit && message_.size > *limit) {
    failAll(Outcome::kPermanent,
            makeReply(
                552, "5.3.4",
                "Message size exceeds the server's limit of " + std::to_string(*limit) + " bytes"),
            "message too big for the server");
    endTransaction();
    return;
  }
  if (message_.smtputf8 && !offers("SMTPUTF8")) {
    failAll(Outcome::kPermanent,
            makeReply(553, "5.6.7", "The server does not take UTF-8 addresses (no SMTPUTF8)"),
            "SMTPUTF8 needed and not offered");
    endTransaction();
    return;
  }
  Command mail = simple(Verb::kMail);
  mail.address = message_.sender;
  if (offers("SIZE")) mail.parameters.push_back({"SIZE", std::to_string(message_.size)});
  if (message_.eightBit && offers("8BITMIME")) mail.parameters.push_back({"BODY", "8BITMIME"});
  if (message_.smtputf8) mail.parameters.push_back({"SMTPUTF8", std::nullopt});
  // The order of the queue is the order of the protocol: MAIL, one RCPT per recipient in the order
  // of results_, then DATA. answer() counts on it to pair replies with recipients.
  queued_.emplace_back(Expect::kMail, mail);
  for (const RecipientResult& result : results_) {
    Command rcpt = simple(Verb::kRcpt);
    rcpt.address = result.address;
    queued_.emplace_back(Expect::kRcpt, rcpt);
  }
  queued_.emplace_back(Expect::kData, simple(Verb::kData));
  // Everything goes to out_ at once. With two recipients, awaiting_ then holds kMail, kRcpt, kRcpt
  // and kData, four replies to collect before the transaction can end.
  if (pipelining_) {
    while (!queued_.empty()) {
      send(queued_.front().first, queued_.front().second);
      queued_.pop_front();
    }
    return;
  }
  sendNextTransactionCommand();
}

void ClientDialogue::sendNextTransactionCommand() {
  // Keeps to one unanswered command at a time. In a pipelined transaction the queue is already
  // empty, so the calls from answer() do nothing.
  if (queued_.empty() || !awaiting_.empty()) return;
  send(queued_.front().first, queued_.front().second);
  queued_.pop_front();
}

void ClientDialogue::tlsStarted() {
  if (step_ != Step::kStartTls) return;
  secure_ = true;
  step_ = Step::kTalking;
  // What the server offered in the clear does not hold for the encrypted link (RFC 3207), so the
  // list is dropped and EHLO is sent again.
  extensions_.clear();
  Command ehlo = simple(Verb::kEhlo);
  ehlo.domain = config_.heloName;
  send(Expect::kEhlo, ehlo);
}

void ClientDialogue::writeData(std::string_view bytes) {
  if (step_ != Step::kSendData) return;
  encoder_.encode(bytes, out_);
}

void ClientDialogue::endData() {
  if (step_ != Step::kSendData) return;
  encoder_.finish(out_);
  ended_ = true;
  step_ = Step::kTalking;
  // The end of the data is not a command, so its expected reply is entered here rather than
  // through send().
  awaiting_.push_back(Expect::kEnd);
}

void ClientDialogue::connectionLost() {
  if (step_ == Step::kDone) return;
  failAll(Outcome::kTemporary, makeReply(451, "4.4.2", "Connection lost"),
          ended_ ? "connection lost after the message was sent" : "connection lost");
  step_ = Step::kDone;
}

// Touches only recipients without an outcome, and keeps the first reason given, so a later error
// such as a lost connection cannot hide the refusal that came before it.
void ClientDialogue::failAll(Outcome outcome, const Reply& reply, const std::string& why) {
  for (RecipientResult& result : results_) {
    if (result.outcome != Outcome::kPending) continue;
    result.outcome = outcome;
    result.reply = reply;
  }
  if (failure_.empty()) failure_ = why;
}

void ClientDialogue::endTransaction() {
  if (!config_.keepOpen) {
    quit();
    return;
  }
  // Replies still owed (pipelined commands after a refusal) come first.
  if (!awaiting_.empty()) return;
  // Reached with no reply owed, so the RSET that next() sends will be paired with its own answer.
  step_ = Step::kReady;
}

void ClientDialogue::next(OutgoingMessage message) {
  if (step_ != Step::kReady) return;
  // Only the state of the message is replaced. secure_, extensions_ and pipelining_ belong to the
  // link and carry over, which is why RSET is enough and no new EHLO is sent.
  message_ = std::move(message);
  results_.clear();
  for (const std::string& address : message_.recipients) {
    results_.push_back(RecipientResult{address, Outcome::kPending, Reply()});
  }
  failure_.clear();
  queued_.clear();
  nextRcptReply_ = 0;
  accepted_ = 0;
  ended_ = false;
  encoder_ = DataEncoder();
  step_ = Step::kTalking;
  if (results_.empty()) {
    failure_ = "no recipients";
    // Stays ready for another message, unlike the constructor, which ends the dialogue when there
    // are no recipients.
    step_ = Step::kReady;
    return;
  }
  send(Expect::kRset, simple(Verb::kRset));
}

void ClientDialogue::finish() {
  if (step_ != Step::kReady) return;
  step_ = Step::kTalking;
  quit();
}

// Once the step is kDone, feed() ignores further input, so callers record the results first. The
// owner still has to write the QUIT waiting in out_.
void ClientDialogue::quit() {
  if (step_ == Step::kDone) return;
  send(Expect::kQuit, simple(Verb::kQuit));
  // Whatever QUIT gets, the results stand; the owner may close now.
  step_ = Step::kDone;
}

}  // namespace postrix::smtp

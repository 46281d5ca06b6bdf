// The server dialogue: LMTP (RFC 2033) and submission (RFC 6409) over
// RFC 5321, with RFC 1870, 2034, 2920, 3030, 3207, 4954, 6152, 6531.
#include "smtp/Server.h"

#include <algorithm>
#include <cctype>

#include "message/Base64.h"
#include "smtp/Secret.h"

namespace postrix::smtp {

using message::decodeBase64;
using message::encodeBase64;

// Keeps owner by reference, so the owner must outlive the dialogue. The greeting reads link_, not
// the link parameter, which has been moved from by the time the body runs.
ServerDialogue::ServerDialogue(Protocol protocol, Link link, ServerOwner& owner,
                               ServerLimits limits)
    : protocol_(protocol), link_(std::move(link)), owner_(owner), limits_(limits) {
  // RFC 5321 section 4.2: "220 domain text"; RFC 2034 keeps enhanced
  // codes out of the greeting.
  reply(220, "", link_.hostname + (protocol_ == Protocol::kLmtp ? " LMTP" : " ESMTP") + " ready");
}

// A connection can end in mid-line, with part of an AUTH response still gathered in line_.
ServerDialogue::~ServerDialogue() { wipe(line_); }

std::string ServerDialogue::takeOutput() {
  // A moved-from string holds an unspecified value, so out_ is cleared explicitly; otherwise old
  // replies could be sent twice.
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

// Each round hands the remaining bytes to the reader of the current phase, which returns how many
// it took. The phase is looked up again every round because a line may change it: in a pipelined
// "DATA" plus message text, the bytes after the command's line belong to another reader.
void ServerDialogue::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t taken = 0;
    switch (phase_) {
      case Phase::kCommand:
      case Phase::kAuthResponse:
        taken = feedLine(bytes);
        break;
      case Phase::kData:
        taken = feedData(bytes);
        break;
      case Phase::kBdat:
        taken = feedChunk(bytes);
        break;
      case Phase::kCommitting:
        // The verdicts are still to come, so commands that arrive now are kept aside unread;
        // answering them here would put their replies ahead of the message's.
        held_.append(bytes);
        return;
      case Phase::kTls:
      case Phase::kClosed:
        return;
    }
    bytes.remove_prefix(taken);
  }
}

// Command and AUTH response lines: CRLF-ended, at most maxLine bytes.
size_t ServerDialogue::feedLine(std::string_view bytes) {
  const size_t end = bytes.find('\n');
  const size_t piece = end == std::string_view::npos ? bytes.size() : end;
  // line_ gathers a line over as many calls as it takes: "NOOP\r" in one call and "\n" in the next
  // make one command. The CR is stored with the text and checked only once the LF has come.
  if (!overLong_) {
    if (line_.size() + piece + 2 > limits_.maxLine) {
      // Answered now, and the rest of the line dropped as it comes.
      overLong_ = true;
      wipe(line_);
      // A broken AUTH response ends the exchange, so the next line is read as a command and not as
      // a password. The user name kept from LOGIN's first step goes too.
      if (phase_ == Phase::kAuthResponse) {
        phase_ = Phase::kCommand;
        authStep_ = AuthStep::kNone;
        wipe(loginUser_);
      }
      error(makeReply(500, "5.5.2", "Line too long"));
    } else {
      line_.append(bytes.data(), piece);
    }
  }
  // No LF yet: everything was stored or dropped, and the next call carries on with the same line.
  if (end == std::string_view::npos) return bytes.size();
  // The end of an over-long line. It was answered when it passed the limit, so there is no second
  // reply, and reading starts afresh after the LF.
  if (overLong_) {
    overLong_ = false;
    return end + 1;
  }
  // The CR may have come in an earlier call, which is why line_ is tested and not bytes. "NOOP\n"
  // is refused here; "\r\n" passes and reaches line() as an empty text.
  if (line_.empty() || line_.back() != '\r') {
    wipe(line_);
    if (phase_ == Phase::kAuthResponse) {
      phase_ = Phase::kCommand;
      authStep_ = AuthStep::kNone;
      wipe(loginUser_);
    }
    error(makeReply(500, "5.5.2", "Syntax error: lines end with CRLF, not a bare LF"));
    return end + 1;
  }
  line_.pop_back();
  // The text leaves line_ before it is handled, so line_ is empty for the next line whatever the
  // handler does. The copy is wiped after the call since it may hold credentials.
  std::string text = std::move(line_);
  line_.clear();
  line(text);
  wipe(text);
  return end + 1;
}

// During an AUTH exchange the line is a base64 response and must not reach the command parser. A
// line the parser refuses comes back as a ready Reply and counts as an error.
void ServerDialogue::line(std::string_view text) {
  if (phase_ == Phase::kAuthResponse) {
    authResponse(text);
    return;
  }
  auto parsed = parseCommand(text);
  if (const Reply* refused = std::get_if<Reply>(&parsed)) {
    error(*refused);
    return;
  }
  Command& parsedCommand = std::get<Command>(parsed);
  command(parsedCommand);
  // AUTH's initial response carries credentials, in a copy of its own apart from the line's text.
  // It is wiped only now because the handler reads it.
  if (parsedCommand.initialResponse) wipe(*parsedCommand.initialResponse);
}

void ServerDialogue::command(const Command& command) {
  switch (command.verb) {
    case Verb::kHelo:
    case Verb::kEhlo:
    case Verb::kLhlo:
      hello(command);
      return;
    case Verb::kMail:
      mail(command);
      return;
    case Verb::kRcpt:
      recipient(command);
      return;
    case Verb::kData:
      data();
      return;
    case Verb::kBdat:
      chunk(command);
      return;
    case Verb::kRset:
      reset();
      return;
    case Verb::kVrfy:
      verify();
      return;
    case Verb::kExpn:
      expand();
      return;
    case Verb::kHelp:
      help();
      return;
    case Verb::kNoop:
      noop();
      return;
    case Verb::kQuit:
      quit();
      return;
    case Verb::kStartTls:
      startTls(command);
      return;
    case Verb::kAuth:
      auth(command);
      return;
  }
}

// RFC 5321 section 4.1.1.1 (EHLO, HELO), RFC 2033 section 4.1 (LHLO): the
// client's name, and the extensions on offer. A new greeting ends any
// transaction.
void ServerDialogue::hello(const Command& command) {
  const bool lmtp = protocol_ == Protocol::kLmtp;
  // True for either mismatch: LMTP greeted with anything but LHLO, or submission greeted with
  // LHLO. It returns before abortTransaction(), so a refused greeting leaves a running transaction
  // as it was.
  if (lmtp != (command.verb == Verb::kLhlo)) {
    error(makeReply(500, "5.5.1",
                    lmtp ? "Command unrecognized: LMTP greets with LHLO"
                         : "Command unrecognized: LHLO is LMTP's"));
    return;
  }
  abortTransaction();
  // user_ is left alone, so greeting again does not sign the client out. extended_ follows the
  // latest greeting: after HELO, MAIL parameters, STARTTLS and AUTH are refused until an EHLO.
  greeted_ = true;
  helo_ = command.domain;
  extended_ = command.verb != Verb::kHelo;
  if (!extended_) {
    reply(250, "", link_.hostname);
    return;
  }
  Reply offer;
  offer.code = 250;
  // The host name must stay first, as the EHLO reply opens with the domain. With the default limit
  // the size line reads "SIZE 52428800" (50 * 1024 * 1024).
  offer.lines = {link_.hostname, "PIPELINING", "SIZE " + std::to_string(limits_.maxMessage),
                 "8BITMIME",     "SMTPUTF8",   "ENHANCEDSTATUSCODES",
                 "CHUNKING"};
  if (link_.tlsAvailable && !link_.secure) offer.lines.push_back("STARTTLS");
  // Credentials travel only over TLS, or within this host (RFC 6409
  // section 4.3, RFC 4954 section 4).
  if (!lmtp && user_.empty() && (link_.secure || link_.loopback)) {
    offer.lines.push_back("AUTH PLAIN LOGIN");
  }
  offer.lines.push_back("HELP");
  reply(offer);
}

// RFC 5321 section 4.1.1.2, with the parameters of RFC 1870 (SIZE), 6152
// (BODY), 6531 (SMTPUTF8) and 4954 (AUTH=, taken and set aside).
void ServerDialogue::mail(const Command& command) {
  const bool lmtp = protocol_ == Protocol::kLmtp;
  if (!greeted_) {
    error(makeReply(503, "5.5.1", lmtp ? "Send LHLO first" : "Send EHLO first"));
    return;
  }
  // An empty user_ means nobody has signed in. LMTP has no AUTH and skips this. The client is sent
  // to STARTTLS only where AUTH would be refused without it and TLS can be had.
  if (!lmtp && user_.empty()) {
    if (!link_.secure && !link_.loopback && link_.tlsAvailable) {
      error(makeReply(530, "5.7.0", "Must issue a STARTTLS command first"));
    } else {
      error(makeReply(530, "5.7.0", "Authentication required"));
    }
    return;
  }
  if (inTransaction_) {
    error(makeReply(503, "5.5.1", "Sender already specified"));
    return;
  }
  // Built in a local and moved to transaction_ only once every check has passed, so a refused MAIL
  // leaves no half-filled transaction behind and the client may try again.
  Transaction transaction;
  for (const Parameter& parameter : command.parameters) {
    if (!extended_) {
      error(makeReply(555, "5.5.4", "Unsupported parameter " + parameter.keyword));
      return;
    }
    size_t uses = 0;
    // Counts the parameter itself as well, so 1 is the normal result and 2 or more a repetition.
    for (const Parameter& other : command.parameters) uses += other.keyword == parameter.keyword;
    if (uses > 1) {
      error(makeReply(501, "5.5.4", "Parameter " + parameter.keyword + " given twice"));
      return;
    }
    const std::string value = parameter.value.value_or("");
    if (parameter.keyword == "SIZE") {
      // At most 19 digits, so std::stoull cannot overflow: 9999999999999999999 is below 2^64,
      // which is about 1.8 * 10^19. An empty value, as in a bare "SIZE", is refused here too.
      if (value.empty() || value.size() > 19 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        error(makeReply(501, "5.5.4", "Syntax: SIZE=number"));
        return;
      }
      transaction.declaredSize = std::stoull(value);
      // A size equal to the limit passes. The refusal goes through reply() and not error(): it is
      // well-formed mail that is too large, and does not count towards maxErrors.
      if (transaction.declaredSize > limits_.maxMessage) {
        reply(552, "5.3.4", "Message size exceeds fixed maximum message size");
        return;
      }
    } else if (parameter.keyword == "BODY") {
      std::string body = value;
      // The cast to unsigned char is needed because std::toupper is undefined for negative values,
      // which a non-ASCII byte gives where char is signed.
      for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (body == "8BITMIME") {
        transaction.eightBit = true;
      } else if (body != "7BIT") {
        error(makeReply(555, "5.5.4", "Unsupported BODY type"));
        return;
      }
    } else if (parameter.keyword == "SMTPUTF8") {
      if (parameter.value) {
        error(makeReply(501, "5.5.4", "Syntax: SMTPUTF8 takes no value"));
        return;
      }
      transaction.smtputf8 = true;
    } else if (parameter.keyword != "AUTH") {
      error(makeReply(555, "5.5.4", "Unsupported parameter " + parameter.keyword));
      return;
    }
  }
  // Tested after the loop, since SMTPUTF8 may stand anywhere among the parameters.
  if (command.nonAscii && !transaction.smtputf8) {
    error(makeReply(553, "5.6.7", "Non-ASCII address needs SMTPUTF8"));
    return;
  }
  transaction.helo = helo_;
  transaction.user = user_;
  transaction.sender = command.address;
  if (!lmtp) {
    // Starts as a temporary failure, so an exception other than a Refusal ends in a 4xx and never
    // in acceptance. The owner sees the transaction here without a trace id, which is asked for
    // further down.
    Verdict verdict = Verdict::kTemporaryFailure;
    try {
      verdict = owner_.checkSender(transaction);
    } catch (const Refusal& refusal) {
      verdict = refusal.verdict();
    } catch (...) {
    }
    // These two verdicts get a reply about the sender; verdictReply() would word them for a
    // recipient. The other refusals go through it.
    if (verdict == Verdict::kNotAllowed || verdict == Verdict::kUnknownUser) {
      reply(553, "5.7.1", "<" + command.address + ">: Sender address not owned by the user");
      return;
    }
    if (verdict != Verdict::kOk) {
      verdictReply(verdict, command.address, false);
      return;
    }
  }
  try {
    // Asked for last, so that a refused MAIL uses up no id.
    transaction.traceId = owner_.newTraceId();
  } catch (...) {
    reply(451, "4.3.0", "Local error in processing");
    return;
  }
  transaction_ = std::move(transaction);
  inTransaction_ = true;
  reply(250, "2.1.0", "Sender OK");
}

// RFC 5321 section 4.1.1.3; RFC 2033 section 4.2 (LMTP's RCPT is the same).
void ServerDialogue::recipient(const Command& command) {
  if (!inTransaction_) {
    error(makeReply(503, "5.5.1", "Need MAIL before RCPT"));
    return;
  }
  if (!command.parameters.empty()) {
    error(makeReply(555, "5.5.4", "Unsupported parameter " + command.parameters[0].keyword));
    return;
  }
  if (command.nonAscii && !transaction_.smtputf8) {
    error(makeReply(553, "5.6.7", "Non-ASCII address needs SMTPUTF8"));
    return;
  }
  // With the default of 1000 the 1001st accepted recipient is turned away with a temporary code,
  // and the transaction goes on with those it has. Refused recipients do not count, as they are
  // never stored.
  if (transaction_.recipients.size() >= limits_.maxRecipients) {
    reply(452, "4.5.3", "Too many recipients");
    return;
  }
  Verdict verdict = Verdict::kTemporaryFailure;
  try {
    // The owner sees the recipients accepted so far; this address joins them only after its own
    // kOk. Nothing here removes duplicates.
    verdict = owner_.checkRecipient(transaction_, command.address);
  } catch (const Refusal& refusal) {
    verdict = refusal.verdict();
  } catch (...) {
  }
  if (verdict == Verdict::kOk) transaction_.recipients.push_back(command.address);
  verdictReply(verdict, command.address, false);
}

// RFC 5321 section 4.1.1.5.
void ServerDialogue::reset() {
  // Ends the transaction alone: the greeting, the sign-in and the error counts stand.
  abortTransaction();
  reply(250, "2.0.0", "OK");
}

// RFC 5321 sections 4.1.1.6 and 3.5.3: not told, but mail is taken.
void ServerDialogue::verify() {
  reply(252, "2.0.0", "Cannot VRFY user, but will accept message and attempt delivery");
}

// RFC 5321 section 4.1.1.7: lists are not shown.
void ServerDialogue::expand() { error(makeReply(502, "5.5.1", "EXPN not available")); }

// RFC 5321 section 4.1.1.8.
void ServerDialogue::help() {
  if (protocol_ == Protocol::kLmtp) {
    reply(214, "2.0.0", "Commands: LHLO MAIL RCPT DATA BDAT RSET NOOP QUIT VRFY HELP");
  } else {
    reply(214, "2.0.0",
          "Commands: EHLO HELO AUTH STARTTLS MAIL RCPT DATA BDAT RSET NOOP QUIT VRFY HELP");
  }
}

// RFC 5321 section 4.1.1.9.
void ServerDialogue::noop() { reply(250, "2.0.0", "OK"); }

// RFC 5321 section 4.1.1.10.
void ServerDialogue::quit() {
  abortTransaction();
  reply(221, "2.0.0", link_.hostname + " closing connection");
  // closed() is true from here on while the 221 still waits in out_, so the owner has to write
  // takeOutput() before it closes the connection.
  phase_ = Phase::kClosed;
}

// RFC 3207: 220, then nothing more is read until the handshake is done.
void ServerDialogue::startTls(const Command&) {
  if (link_.secure) {
    error(makeReply(503, "5.5.1", "TLS already active"));
    return;
  }
  if (!link_.tlsAvailable) {
    error(makeReply(454, "4.7.0", "TLS not available"));
    return;
  }
  // HELO is not enough, because STARTTLS is an extension and needs the EHLO that offers it.
  if (!greeted_ || !extended_) {
    error(makeReply(503, "5.5.1", "Send EHLO first"));
    return;
  }
  abortTransaction();
  reply(220, "2.0.0", "Ready to start TLS");
  wipe(line_);
  // From here feed() drops what it is given, so commands sent in clear behind STARTTLS are not run
  // once TLS is up.
  phase_ = Phase::kTls;
}

void ServerDialogue::tlsStarted() {
  // Does nothing unless a STARTTLS was accepted. What the client said before the handshake is
  // forgotten, sign-in included, but errors_ and authFailures_ run on, so a handshake gives no
  // fresh attempts.
  if (phase_ != Phase::kTls) return;
  link_.secure = true;
  greeted_ = false;
  extended_ = false;
  helo_.clear();
  user_.clear();
  phase_ = Phase::kCommand;
}

// RFC 4954 section 4: AUTH PLAIN (RFC 4616) and LOGIN, with or without an
// initial response; "*" cancels.
void ServerDialogue::auth(const Command& command) {
  if (protocol_ == Protocol::kLmtp) {
    error(makeReply(502, "5.5.1", "Command not implemented"));
    return;
  }
  if (!greeted_ || !extended_) {
    error(makeReply(503, "5.5.1", "Send EHLO first"));
    return;
  }
  if (!user_.empty()) {
    error(makeReply(503, "5.5.1", "Already authenticated"));
    return;
  }
  if (inTransaction_) {
    error(makeReply(503, "5.5.1", "AUTH not allowed during a mail transaction"));
    return;
  }
  if (!link_.secure && !link_.loopback) {
    error(makeReply(538, "5.7.11", "Encryption required for requested authentication mechanism"));
    return;
  }
  if (command.mechanism == "PLAIN") {
    authStep_ = AuthStep::kPlain;
  } else if (command.mechanism == "LOGIN") {
    authStep_ = AuthStep::kLoginUser;
  } else {
    error(makeReply(504, "5.5.4", "Unrecognized authentication type"));
    return;
  }
  // Set for the case where a challenge goes out and the next line is the answer. With an initial
  // response authResponse() runs at once and puts the phase back itself.
  phase_ = Phase::kAuthResponse;
  if (command.initialResponse) {
    // "=" stands for an initial response that is present but empty, which could not otherwise be
    // told from none.
    authResponse(*command.initialResponse == "=" ? std::string_view() : *command.initialResponse);
    return;
  }
  // PLAIN's empty challenge; LOGIN asks "Username:".
  reply(334, "", authStep_ == AuthStep::kPlain ? "" : "VXNlcm5hbWU6");
}

void ServerDialogue::authResponse(std::string_view text) {
  // The exchange is taken as over from the start, so each early return below leaves the dialogue
  // ready for commands. Only LOGIN's user name step opens it again, for the password.
  phase_ = Phase::kCommand;
  const AuthStep step = authStep_;
  authStep_ = AuthStep::kNone;
  if (text == "*") {
    wipe(loginUser_);
    error(makeReply(501, "5.7.0", "Authentication cancelled"));
    return;
  }
  std::optional<std::string> decoded = decodeBase64(text);
  if (!decoded) {
    wipe(loginUser_);
    error(makeReply(501, "5.5.2", "Cannot decode response"));
    return;
  }
  switch (step) {
    case AuthStep::kPlain: {
      // authzid NUL authcid NUL passwd (RFC 4616 section 2).
      const size_t first = decoded->find('\0');
      // Example: "\0joe\0pw" gives first 0 and second 4, so authzid is empty, user is the 3 bytes
      // from 1, "joe", and password is all from 5, "pw". The search for the second NUL is skipped
      // when there is no first.
      const size_t second =
          first == std::string::npos ? std::string::npos : decoded->find('\0', first + 1);
      if (second == std::string::npos) {
        wipe(*decoded);
        error(makeReply(501, "5.5.2", "Malformed PLAIN response"));
        return;
      }
      // The three parts are views into *decoded, so it may be wiped only after their last use.
      const std::string_view whole(*decoded);
      const std::string_view authzid = whole.substr(0, first);
      const std::string_view user = whole.substr(first + 1, second - first - 1);
      const std::string_view password = whole.substr(second + 1);
      if (!authzid.empty() && authzid != user) {
        // Acting as another user is not offered.
        ++authFailures_;
        wipe(*decoded);
        error(makeReply(535, "5.7.8", "Authentication credentials invalid"));
        // error() may itself have closed the dialogue on maxErrors; the phase test keeps a second
        // 421 from being sent.
        if (authFailures_ >= limits_.maxAuthFailures && phase_ != Phase::kClosed) {
          close("4.7.0 " + link_.hostname + " Too many failed authentications, closing connection");
        }
        return;
      }
      authDecided(user, password);
      wipe(*decoded);
      return;
    }
    case AuthStep::kLoginUser:
      // Even an empty name is taken and the password asked for; authDecided() then refuses the
      // pair.
      loginUser_ = std::move(*decoded);
      authStep_ = AuthStep::kLoginPassword;
      phase_ = Phase::kAuthResponse;
      reply(334, "", "UGFzc3dvcmQ6");  // "Password:"
      return;
    case AuthStep::kLoginPassword:
      authDecided(loginUser_, *decoded);
      wipe(loginUser_);
      wipe(*decoded);
      return;
    case AuthStep::kNone:
      return;
  }
}

void ServerDialogue::authDecided(std::string_view user, std::string_view password) {
  Verdict verdict = Verdict::kTemporaryFailure;
  if (!user.empty()) {
    try {
      verdict = owner_.authenticate(user, password);
    } catch (const Refusal& refusal) {
      verdict = refusal.verdict();
    } catch (...) {
    }
  } else {
    // The owner is not asked about an empty name: accepting one would leave user_ empty, which
    // elsewhere means not signed in.
    verdict = Verdict::kNotAllowed;
  }
  if (verdict == Verdict::kOk) {
    // A copy, because user points into a buffer the caller wipes on return.
    user_ = std::string(user);
    reply(235, "2.7.0", "Authentication successful");
    return;
  }
  // A fault on the server's side counts neither as a failed sign-in nor as an error. Every verdict
  // other than this and kOk gets the same 535, so the client does not learn whether the name or
  // the password was wrong.
  if (verdict == Verdict::kTemporaryFailure) {
    reply(454, "4.7.0", "Temporary authentication failure");
    return;
  }
  ++authFailures_;
  error(makeReply(535, "5.7.8", "Authentication credentials invalid"));
  // With the default of 3, the third failure is answered by its 535 and then by a 421.
  if (authFailures_ >= limits_.maxAuthFailures && phase_ != Phase::kClosed) {
    close("4.7.0 " + link_.hostname + " Too many failed authentications, closing connection");
  }
}

// May be called with no transaction open. It leaves phase_ alone; callers that end the dialogue or
// start TLS set that themselves.
void ServerDialogue::abortTransaction() {
  sink_.reset();  // uncommitted: the owner keeps nothing
  decoder_.reset();
  pending_.clear();
  inTransaction_ = false;
  chunking_ = false;
  transaction_ = Transaction();
  messageBytes_ = 0;
  tooBig_ = false;
  sinkFailure_.reset();
}

void ServerDialogue::reply(const Reply& reply) { out_ += reply.wire(); }

void ServerDialogue::reply(int code, const char* enhanced, std::string text) {
  reply(makeReply(code, enhanced, std::move(text)));
}

// The fixed reply of each verdict, for RCPT (delivery false) and for the
// end of a message; an LMTP delivery reply names its recipient.
void ServerDialogue::verdictReply(Verdict verdict, const std::string& address, bool delivery) {
  // Empty for the null reverse-path, so that no bare "<> " leads the text.
  const std::string who = address.empty() ? std::string() : "<" + address + "> ";
  switch (verdict) {
    case Verdict::kOk:
      if (!delivery) {
        reply(250, "2.1.5", "Recipient OK");
      } else if (protocol_ == Protocol::kLmtp) {
        // The id is read from transaction_, so a delivery must be answered before
        // abortTransaction() clears it.
        reply(250, "2.0.0", who + "Delivered as " + transaction_.traceId);
      } else {
        reply(250, "2.0.0", "Message accepted as " + transaction_.traceId);
      }
      return;
    case Verdict::kUnknownUser:
      reply(550, "5.1.1", who + "No such user here");
      return;
    case Verdict::kNotAllowed:
      reply(550, "5.7.1", who + "Delivery not authorized");
      return;
    case Verdict::kMailboxDisabled:
      reply(550, "5.2.1", who + "Mailbox disabled, not accepting messages");
      return;
    case Verdict::kInsufficientStorage:
      reply(452, "4.3.1", who + "Insufficient system storage");
      return;
    case Verdict::kMailboxFull:
      reply(452, "4.2.2", who + "Mailbox full");
      return;
    case Verdict::kTooBig:
      reply(552, "5.3.4", who + "Message size exceeds fixed maximum message size");
      return;
    case Verdict::kTemporaryFailure:
      reply(451, "4.3.0", who + "Local error in processing");
      return;
  }
}

void ServerDialogue::error(const Reply& refusal) {
  reply(refusal);
  // The refusal is queued before the count is checked, so with the default of 20 the 20th error
  // gets its own reply followed by the 421. Refusals sent with reply() do not count.
  if (++errors_ >= limits_.maxErrors && phase_ != Phase::kClosed) {
    close("4.7.0 " + link_.hostname + " Too many errors, closing connection");
  }
}

void ServerDialogue::close(const std::string& text) {
  abortTransaction();
  // The text must begin with the enhanced code and a space: "4.3.2 host Service shutting down"
  // splits into "4.3.2" and the rest. The temporary behind c_str() lives until the call returns.
  const size_t space = text.find(' ');
  reply(421, text.substr(0, space).c_str(), text.substr(space + 1));
  phase_ = Phase::kClosed;
}

void ServerDialogue::idleTimeout() {
  // Once closed, the client has had its last reply, a 221 or a 421, and nothing may follow it.
  if (phase_ == Phase::kClosed) return;
  close("4.4.2 " + link_.hostname + " Error: timeout exceeded");
}

void ServerDialogue::shuttingDown() {
  if (phase_ == Phase::kClosed) return;
  close("4.3.2 " + link_.hostname + " Service shutting down");
}

}  // namespace postrix::smtp

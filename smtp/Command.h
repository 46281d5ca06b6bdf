// The SMTP and LMTP command parser (RFC 5321 section 4.1, RFC 2033, with
// the extensions the dialogues speak: SIZE, 8BITMIME, SMTPUTF8, CHUNKING,
// STARTTLS, AUTH). A pure function from one command line (its CRLF taken
// off) to a parsed command or the reply its syntax error gets, so the
// fuzzer and the tests call it without a dialogue; and the formatter the
// relay's client writes its commands with, which the parser reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "smtp/Reply.h"

namespace postrix::smtp {

enum class Verb {
  kHelo,
  kEhlo,
  kLhlo,
  kMail,
  kRcpt,
  kData,
  kBdat,
  kRset,
  kNoop,
  kQuit,
  kVrfy,
  kExpn,
  kHelp,
  kStartTls,
  kAuth,
};

// An ESMTP parameter of MAIL or RCPT: keyword upper-cased, value as sent.
struct Parameter {
  std::string keyword;
  std::optional<std::string> value;
  bool operator==(const Parameter&) const = default;
};

struct Command {
  Verb verb = Verb::kNoop;
  // HELO, EHLO, LHLO: the client's name (a domain or an address literal).
  std::string domain;
  // MAIL, RCPT: the mailbox of the path, source route dropped; empty for
  // MAIL's null reverse-path "<>". RCPT's "<Postmaster>" has no domain.
  std::string address;
  bool nonAscii = false;  // the address holds UTF-8 (needs SMTPUTF8)
  std::vector<Parameter> parameters;
  // BDAT: the chunk's size and whether it is the last.
  uint64_t chunkSize = 0;
  bool last = false;
  // AUTH: the mechanism, upper-cased, and the initial response (RFC 4954
  // section 4; "=" stands for an empty one).
  std::string mechanism;
  std::optional<std::string> initialResponse;
  // VRFY, EXPN, HELP, NOOP: the argument as given.
  std::string argument;
  bool operator==(const Command&) const = default;
};

// The longest local part, domain and path RFC 5321 section 4.5.3.1 allows.
inline constexpr size_t kMaxLocalPart = 64;
inline constexpr size_t kMaxDomain = 255;
inline constexpr size_t kMaxPath = 256;

// Parses one command line, without its CRLF. A verb it does not know is
// answered 500 5.5.1; a known verb with bad arguments 501 (5.5.4, or 5.1.7
// and 5.1.3 for a sender's or recipient's address).
std::variant<Command, Reply> parseCommand(std::string_view line);

// The command line for a command (without CRLF), as a client sends it.
std::string formatCommand(const Command& command);

// Whether text is a domain (RFC 5321 Domain, or with SMTPUTF8 a domain
// of UTF-8 labels) or an address literal ("[192.0.2.1]", "[IPv6:...]").
bool isDomainOrLiteral(std::string_view text);

}  // namespace postrix::smtp

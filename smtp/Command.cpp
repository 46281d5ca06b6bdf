// The command parser and formatter (RFC 5321 sections 4.1.1 and 4.1.2,
// RFC 2033, RFC 1870, RFC 6152, RFC 6531, RFC 3030, RFC 3207, RFC 4954).
#include "smtp/Command.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "message/Intake.h"

namespace postrix::smtp {
namespace {

// Turns one SMTP command line into a Command, or into the error Reply to send back, and turns a
// Command into a line again. parseCommand() splits off the verb, finds it in kVerbs and applies
// that verb's own checks to the argument. For MAIL and RCPT, readPath() takes the address and
// leaves the remainder to readParameters(). The helpers build on one another, from characters to
// domains, mailboxes and paths. They work on views of the caller's line, so whatever must outlive
// it is copied into the Command. No state is kept between calls.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetDig(char c) { return isAlpha(c) || isDigit(c); }
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// RFC 5322 atext, and with SMTPUTF8 any UTF-8 byte (validated as a whole).
bool isAtext(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~";
  return isLetDig(c) || isHigh(c) || kSpecials.find(c) != std::string_view::npos;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: std::toupper is undefined for negative values, which
  // UTF-8 bytes would be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && upper(a) == upper(b);
}

// Text counts as valid UTF-8 when repairing it changes nothing.
bool isValidUtf8(std::string_view text) { return message::repairUtf8(text) == text; }

// sub-domain *("." sub-domain), sub-domain = Let-dig [Ldh-str]; a label of
// UTF-8 bytes counts as a letter (RFC 6531's U-label).
bool isDomain(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomain) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    // For the last label dot is npos, and npos - start is a huge count that substr cuts down to
    // the end of the text.
    const std::string_view label = text.substr(start, dot - start);
    // An empty label refuses a leading, trailing or doubled dot: "a..b" gives the labels "a" and
    // "", and fails on the second.
    if (label.empty() || label.size() > 63) return false;
    const auto letDig = [](char c) { return isLetDig(c) || isHigh(c); };
    if (!letDig(label.front()) || !letDig(label.back())) return false;
    for (const char c : label) {
      if (!letDig(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return isValidUtf8(text);
}

bool isIpv4(std::string_view text) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot - start);
    // The limit of three digits also keeps std::stoi below within range. Leading zeros pass, so
    // "010" is read as decimal 10.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) {
      return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// "[" IPv4 / "IPv6:" IPv6 / tag ":" dcontent "]". The IPv6 form is checked
// for its characters and groups, not for every rule of RFC 4291.
bool isAddressLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (isIpv4(inner)) return true;
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view tag = inner.substr(0, colon);
  const std::string_view rest = inner.substr(colon + 1);
  if (rest.empty()) return false;
  if (equalsNoCase(tag, "IPv6")) {
    int colons = 0;
    for (const char c : rest) {
      if (c == ':') {
        ++colons;
      } else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') {
        return false;
      }
    }
    // Two colons are the least an address can have, as in "::1", and seven separate eight full
    // groups.
    return colons >= 2 && colons <= 7;
  }
  for (const char c : tag) {
    if (!isLetDig(c) && c != '-') return false;
  }
  for (const char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// Reads a Mailbox (Local-part "@" (Domain / address-literal)) from the
// front of text; answers its length, 0 when there is none.
size_t readMailbox(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '"') {
    ++i;
    while (i < text.size() && text[i] != '"') {
      const auto u = static_cast<unsigned char>(text[i]);
      if (text[i] == '\\') {
        if (i + 1 >= text.size()) return 0;
        const auto next = static_cast<unsigned char>(text[i + 1]);
        // A backslash quotes the next character, so an escaped '"' does not end the string, but a
        // control character stays refused even when escaped.
        if (next < 32 || next == 127) return 0;
        i += 2;
      } else if (u < 32 || u == 127) {
        return 0;
      } else {
        ++i;
      }
    }
    if (i >= text.size()) return 0;
    ++i;
  } else {
    // True at the start and after each dot, while an atom still has to follow. This refuses ".a"
    // and "a..b" inside the loop, and "a." or an empty local part after it.
    bool wantAtom = true;
    while (i < text.size() && (isAtext(text[i]) || text[i] == '.')) {
      if (text[i] == '.') {
        if (wantAtom) return 0;
        wantAtom = true;
      } else {
        wantAtom = false;
      }
      ++i;
    }
    if (wantAtom) return 0;
  }
  // A quoted local part may be two longer, since i also counts its quotation marks. text[0] can be
  // read here because an empty text has already been refused above.
  if (i > kMaxLocalPart + 2 || (text[0] != '"' && i > kMaxLocalPart)) return 0;
  if (i >= text.size() || text[i] != '@') return 0;
  ++i;
  size_t end = i;
  if (end < text.size() && text[end] == '[') {
    // The first "]" ends the literal; isAddressLiteral() allows no bracket inside it, so none can
    // be skipped by mistake.
    end = text.find(']', end);
    if (end == std::string_view::npos) return 0;
    ++end;
    if (!isAddressLiteral(text.substr(i, end - i))) return 0;
  } else {
    while (end < text.size() &&
           (isLetDig(text[end]) || isHigh(text[end]) || text[end] == '-' || text[end] == '.')) {
      ++end;
    }
    // The loop above only finds where the domain may end. The dots, hyphens and label lengths are
    // judged here, so "a@b-" is refused as a whole rather than cut to "a@b".
    if (!isDomain(text.substr(i, end - i))) return 0;
  }
  return end;
}

// The result of readPath(). An empty address with ok set is the null path "<>". rest points into
// the text that was parsed, so it is valid only as long as that text.
struct PathResult {
  bool ok = false;
  std::string address;
  std::string_view rest;  // what follows the ">"
};

// Path = "<" [ A-d-l ":" ] Mailbox ">", or "<>" where allowed, or
// "<Postmaster>" (any case) where allowed.
PathResult readPath(std::string_view text, bool nullAllowed, bool postmasterAllowed) {
  PathResult result;
  if (text.empty() || text[0] != '<') return result;
  text.remove_prefix(1);
  if (!text.empty() && text[0] == '>') {
    if (!nullAllowed) return result;
    result.ok = true;
    result.rest = text.substr(1);
    return result;
  }
  if (!text.empty() && text[0] == '@') {
    // A source route: read and dropped (RFC 5321 section 4.1.1.3).
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return result;
    std::string_view route = text.substr(0, colon);
    while (!route.empty()) {
      if (route[0] != '@') return result;
      const size_t comma = route.find(',');
      // Takes the domain between "@" and the comma. For the route "@a,@b" the comma is at 2, so
      // the count is 1 and the domain "a". route[0] is "@", so comma is at least 1 and the
      // subtraction cannot wrap.
      if (!isDomain(route.substr(1, comma == std::string_view::npos ? comma : comma - 1))) {
        return result;
      }
      route = comma == std::string_view::npos ? std::string_view() : route.substr(comma + 1);
      // A comma with nothing after it, as in "<@a,:user@b>", would otherwise end the loop as if
      // the route were complete.
      if (comma != std::string_view::npos && route.empty()) return result;
    }
    text.remove_prefix(colon + 1);
  }
  // Eleven characters are the ten letters and the ">". An address such as "postmaster@a" has "@"
  // at index 10 and goes on to readMailbox() as an ordinary mailbox.
  if (postmasterAllowed && text.size() >= 11 && equalsNoCase(text.substr(0, 10), "postmaster") &&
      text[10] == '>') {
    result.ok = true;
    result.address = std::string(text.substr(0, 10));
    result.rest = text.substr(11);
    return result;
  }
  const size_t length = readMailbox(text);
  // The mailbox must be followed directly by ">", so "<a@b c>" fails. The 2 taken off kMaxPath
  // stands for the angle brackets, which count towards the length of a path.
  if (length == 0 || length >= text.size() || text[length] != '>' || length > kMaxPath - 2) {
    return result;
  }
  result.ok = true;
  result.address = std::string(text.substr(0, length));
  result.rest = text.substr(length + 1);
  return result;
}

// " " esmtp-param *(SP esmtp-param), esmtp-param = esmtp-keyword
// ["=" esmtp-value]; more than one space between them is tolerated.
bool readParameters(std::string_view text, std::vector<Parameter>& out) {
  while (!text.empty()) {
    // Only a space may follow the ">" or a parameter, so "<a@b>SIZE=1" is refused.
    if (text[0] != ' ') return false;
    while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    // Trailing spaces after the last parameter are accepted.
    if (text.empty()) break;
    const size_t end = std::min(text.find(' '), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    const size_t equals = word.find('=');
    // Without "=" equals is npos and the whole word is the keyword. "SIZE=100" splits into SIZE
    // and 100, and "SIZE=" is refused below for its empty value.
    const std::string_view keyword = word.substr(0, equals);
    if (keyword.empty() || !isLetDig(keyword[0]) ||
        !std::all_of(keyword.begin(), keyword.end(),
                     [](char c) { return isLetDig(c) || c == '-'; })) {
      return false;
    }
    Parameter parameter{upper(keyword), std::nullopt};
    if (equals != std::string_view::npos) {
      const std::string_view value = word.substr(equals + 1);
      if (value.empty()) return false;
      for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // esmtp-value: %d33-60 / %d62-126, and UTF-8 with SMTPUTF8.
        if ((u < 33 || u == '=' || u == 127) && u < 0x80) return false;
      }
      if (!isValidUtf8(value)) return false;
      parameter.value = std::string(value);
    }
    out.push_back(std::move(parameter));
  }
  return true;
}

bool isBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      ++padding;
      // Lets "=" stand only among the last three characters; the final count then cuts that to
      // two. In "A===" the first "=" passes here, but a padding of 3 fails at the end.
      if (i + 3 < text.size()) return false;
    } else if (padding > 0 || !(isLetDig(c) || c == '+' || c == '/')) {
      return false;
    }
  }
  return padding <= 2;
}

struct VerbName {
  std::string_view name;
  Verb verb;
};

// Serves both directions, so a new Verb needs a row here to be parsed and to be written under its
// own name. The size must equal the number of rows: a larger one would add an entry with an empty
// name, which an empty command line would match.
constexpr std::array<VerbName, 15> kVerbs = {{
    {"HELO", Verb::kHelo},
    {"EHLO", Verb::kEhlo},
    {"LHLO", Verb::kLhlo},
    {"MAIL", Verb::kMail},
    {"RCPT", Verb::kRcpt},
    {"DATA", Verb::kData},
    {"BDAT", Verb::kBdat},
    {"RSET", Verb::kRset},
    {"NOOP", Verb::kNoop},
    {"QUIT", Verb::kQuit},
    {"VRFY", Verb::kVrfy},
    {"EXPN", Verb::kExpn},
    {"HELP", Verb::kHelp},
    {"STARTTLS", Verb::kStartTls},
    {"AUTH", Verb::kAuth},
}};

std::string_view verbName(Verb verb) {
  for (const VerbName& entry : kVerbs) {
    if (entry.verb == verb) return entry.name;
  }
  return "NOOP";
}

Reply syntax(std::string_view usage) {
  return makeReply(501, "5.5.4", "Syntax: " + std::string(usage));
}

}  // namespace

bool isDomainOrLiteral(std::string_view text) { return isDomain(text) || isAddressLiteral(text); }

std::variant<Command, Reply> parseCommand(std::string_view line) {
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    // This also refuses a CR or LF within the line. A tab gets through here, but it does not
    // separate words, so "HELO\tname" is an unrecognized verb.
    if ((u < 32 && c != '\t') || u == 127) {
      return makeReply(500, "5.5.2", "Syntax error: control character in command");
    }
  }
  const size_t space = line.find(' ');
  const std::string name = upper(line.substr(0, space));
  // The argument after exactly one space, as the grammar has it.
  const std::string_view argument =
      space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  // Kept apart from an empty argument: "QUIT " with a trailing space has an argument, though an
  // empty one, and is answered with a syntax error.
  const bool hasArgument = space != std::string_view::npos;
  const auto found = std::find_if(kVerbs.begin(), kVerbs.end(),
                                  [&](const VerbName& entry) { return entry.name == name; });
  if (found == kVerbs.end()) return makeReply(500, "5.5.1", "Command unrecognized");

  Command command;
  command.verb = found->verb;
  switch (command.verb) {
    case Verb::kHelo:
    case Verb::kEhlo:
    case Verb::kLhlo: {
      const std::string usage = name + " hostname";
      // The client's name, lightly checked: printable, one word. Sloppy
      // names are common and harmless; the Received line shows it as given.
      std::string_view domain = argument.substr(0, argument.find(' '));
      if (!hasArgument || domain.empty() || domain.size() > kMaxDomain) return syntax(usage);
      for (const char c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return syntax(usage);
      }
      command.domain = std::string(domain);
      return command;
    }
    case Verb::kMail:
    case Verb::kRcpt: {
      const bool mail = command.verb == Verb::kMail;
      const std::string_view prefix = mail ? "FROM:" : "TO:";
      const std::string usage = mail ? "MAIL FROM:<address>" : "RCPT TO:<address>";
      if (!hasArgument || argument.size() < prefix.size() ||
          !equalsNoCase(argument.substr(0, prefix.size()), prefix)) {
        return syntax(usage);
      }
      std::string_view rest = argument.substr(prefix.size());
      while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);  // "FROM: <a@b>"
      if (rest.empty() || rest[0] != '<') return syntax(usage);
      // The null path is allowed only for MAIL, where it is the sender of notifications, and a
      // bare Postmaster only for RCPT.
      PathResult path = readPath(rest, mail, !mail);
      if (!path.ok) {
        return mail ? makeReply(501, "5.1.7", "Bad sender address syntax")
                    : makeReply(501, "5.1.3", "Bad recipient address syntax");
      }
      command.address = std::move(path.address);
      // Tells later stages that the address needs SMTPUTF8, whether or not the client gave that
      // parameter; the two are not compared here.
      command.nonAscii = std::any_of(command.address.begin(), command.address.end(), isHigh);
      if (!readParameters(path.rest, command.parameters)) return syntax(usage + " [parameters]");
      return command;
    }
    case Verb::kBdat: {
      const std::string_view usage = "BDAT size [LAST]";
      if (!hasArgument) return syntax(usage);
      const size_t gap = argument.find(' ');
      const std::string_view size = argument.substr(0, gap);
      // Nineteen digits at most, so the number fits in 64 bits and std::stoull cannot throw.
      if (size.empty() || size.size() > 19 || !std::all_of(size.begin(), size.end(), isDigit)) {
        return syntax(usage);
      }
      command.chunkSize = std::stoull(std::string(size));
      if (gap != std::string_view::npos) {
        // Anything after the size must be exactly LAST, in either case, so "BDAT 10 " with a
        // trailing space is refused.
        if (!equalsNoCase(argument.substr(gap + 1), "LAST")) return syntax(usage);
        command.last = true;
      }
      return command;
    }
    case Verb::kAuth: {
      const std::string_view usage = "AUTH mechanism [initial-response]";
      if (!hasArgument) return syntax(usage);
      const size_t gap = argument.find(' ');
      const std::string_view mechanism = argument.substr(0, gap);
      if (mechanism.empty() || mechanism.size() > 20 ||
          !std::all_of(mechanism.begin(), mechanism.end(),
                       [](char c) { return isLetDig(c) || c == '-' || c == '_'; })) {
        return syntax(usage);
      }
      command.mechanism = upper(mechanism);
      if (gap != std::string_view::npos) {
        const std::string_view response = argument.substr(gap + 1);
        // A lone "=" stands for an empty initial response (RFC 4954). It is stored as it came, so
        // code that decodes the response has to tell it from base64. With no response at all,
        // initialResponse stays unset.
        if (response != "=" && !isBase64(response)) {
          return makeReply(501, "5.5.2", "Initial response is not base64");
        }
        command.initialResponse = std::string(response);
      }
      return command;
    }
    case Verb::kVrfy:
      if (!hasArgument || argument.empty()) return syntax("VRFY string");
      command.argument = std::string(argument);
      return command;
    case Verb::kExpn:
    case Verb::kHelp:
    case Verb::kNoop:
      command.argument = std::string(argument);
      return command;
    case Verb::kData:
    case Verb::kRset:
    case Verb::kQuit:
    case Verb::kStartTls:
      if (hasArgument) return syntax(name);
      return command;
  }
  // Each verb returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return makeReply(500, "5.5.1", "Command unrecognized");
}

// Answers the line without its CRLF, which the sender adds. Fields are written as they stand, with
// no checks, and an empty address gives the null path: "MAIL FROM:<>".
std::string formatCommand(const Command& command) {
  std::string line(verbName(command.verb));
  switch (command.verb) {
    case Verb::kHelo:
    case Verb::kEhlo:
    case Verb::kLhlo:
      line += " " + command.domain;
      break;
    case Verb::kMail:
    case Verb::kRcpt:
      line += command.verb == Verb::kMail ? " FROM:<" : " TO:<";
      line += command.address + ">";
      for (const Parameter& parameter : command.parameters) {
        line += " " + parameter.keyword;
        // A parameter without a value, such as SMTPUTF8, is written as the bare keyword, since an
        // "=" with nothing after it would not parse.
        if (parameter.value) line += "=" + *parameter.value;
      }
      break;
    case Verb::kBdat:
      line += " " + std::to_string(command.chunkSize);
      if (command.last) line += " LAST";
      break;
    case Verb::kAuth:
      line += " " + command.mechanism;
      if (command.initialResponse) line += " " + *command.initialResponse;
      break;
    case Verb::kVrfy:
    case Verb::kExpn:
    case Verb::kHelp:
    case Verb::kNoop:
      // Leaves out the space when there is no argument, so a plain NOOP goes out as one word.
      if (!command.argument.empty()) line += " " + command.argument;
      break;
    case Verb::kData:
    case Verb::kRset:
    case Verb::kQuit:
    case Verb::kStartTls:
      break;
  }
  return line;
}

}  // namespace postrix::smtp

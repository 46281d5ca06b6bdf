// The command parser: RFC 3501 9's grammar and the extensions' additions,
// one function per command in the RFC's order, over a cursor that reads
// the protocol's tokens. Syntax errors are thrown inside as SyntaxError
// and become a ParseError at the top, so a rule reads like its ABNF.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "imap/Command.h"

namespace postrix::imap {
namespace {

// Nesting of search keys ("(", NOT, OR) taken before the command is
// refused, so no input runs the parser out of stack.
constexpr int kMaxSearchDepth = 64;
// RFC 2971 3.3's bounds on ID.
constexpr size_t kMaxIdFields = 30;
constexpr size_t kMaxIdFieldBytes = 30;
constexpr size_t kMaxIdValueBytes = 1024;

struct SyntaxError {
  std::string text;
  Status status = Status::kBad;
  std::string code;
};

[[noreturn]] void fail(std::string text) { throw SyntaxError{std::move(text), Status::kBad, {}}; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// RFC 3501's ATOM-CHAR: CHAR but atom-specials ("(" ")" "{" SP CTL
// list-wildcards quoted-specials resp-specials).
bool isAtomChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("(){%*\"\\]", c) == nullptr;
}
bool isAstringChar(char c) { return isAtomChar(c) || c == ']'; }
bool isListChar(char c) { return isAstringChar(c) || c == '%' || c == '*'; }
bool isTagChar(char c) { return isAstringChar(c) && c != '+'; }

// The length of the UTF-8 sequence at text[pos] when it is a well-formed
// multi-byte one, else 0.
size_t utf8Sequence(std::string_view text, size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  size_t need;
  uint32_t code;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + need >= text.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const auto d = static_cast<unsigned char>(text[pos + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return need + 1;
}

// A cursor over the command's bytes.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : text_(bytes) {}

  bool atEnd() const {
    const std::string_view rest = text_.substr(pos_);
    return rest.empty() || rest == "\r\n" || rest == "\n";
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool peekIs(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peekIs(c)) return false;
    ++pos_;
    return true;
  }
  void expect(char c, const char* what) {
    if (!take(c)) fail(std::string("expected ") + what);
  }
  void space() {
    if (!take(' ')) fail(atEnd() ? "missing argument" : "expected a space");
  }
  void end() {
    if (!atEnd()) fail(peekIs(' ') ? "too many arguments" : "unexpected characters");
  }

  // A run of characters for which accept holds (may be empty).
  template <class Accept>
  std::string_view run(Accept accept) {
    const size_t begin = pos_;
    while (pos_ < text_.size() && accept(text_[pos_])) ++pos_;
    return text_.substr(begin, pos_ - begin);
  }

  std::string_view atom(const char* what) {
    const std::string_view word = run(isAtomChar);
    if (word.empty()) fail(std::string("expected ") + what);
    return word;
  }

  // A word of the grammar up to a space, "(", ")", "[" or "<" (FETCH
  // items, search keys), in upper case.
  std::string keyword() {
    return upper(run([](char c) { return isAtomChar(c) && c != '[' && c != '<'; }));
  }

  uint32_t number(const char* what, bool nonZero = false) {
    const std::string_view digits = run([](char c) { return c >= '0' && c <= '9'; });
    if (digits.empty()) fail(std::string("expected ") + what);
    uint64_t value = 0;
    for (const char d : digits) {
      value = value * 10 + static_cast<uint64_t>(d - '0');
      if (value > UINT32_MAX) fail(std::string(what) + " too large");
    }
    if (nonZero && value == 0) fail(std::string(what) + " is 0");
    return static_cast<uint32_t>(value);
  }

  // quoted: DQUOTE *QUOTED-CHAR DQUOTE, with UTF-8 (RFC 6855).
  std::string quoted() {
    expect('"', "a quoted string");
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated quoted string");
      const char c = text_[pos_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        if (pos_ + 1 < text_.size() && (text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\\')) {
          out.push_back(text_[pos_ + 1]);
          pos_ += 2;
          continue;
        }
        fail("bad escape in quoted string");
      }
      if (u >= 0x80) {
        const size_t length = utf8Sequence(text_, pos_);
        if (length == 0) fail("8-bit bytes in a quoted string that are not UTF-8");
        out.append(text_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      if (u == 0 || c == '\r' || c == '\n') fail("unterminated quoted string");
      out.push_back(c);
      ++pos_;
    }
  }

  // literal: "{" number ["+"] "}" CRLF *CHAR8, or with binary "~{"...
  // (literal8) too.
  std::string literal(bool binary, bool* wasBinary = nullptr) {
    bool eight = false;
    if (binary && take('~')) eight = true;
    expect('{', "a literal");
    const std::string_view digits = run([](char c) { return c >= '0' && c <= '9'; });
    if (digits.empty()) fail("bad literal size");
    uint64_t size = 0;
    for (const char d : digits) {
      size = size * 10 + static_cast<uint64_t>(d - '0');
      if (size > text_.size()) fail("literal longer than the command");
    }
    take('+');
    expect('}', "\"}\" of a literal");
    if (!take('\n')) {
      if (!take('\r') || !take('\n')) fail("a literal's size not followed by CRLF");
    }
    if (size > text_.size() - pos_) fail("literal longer than the command");
    const std::string_view bytes = text_.substr(pos_, size);
    if (!eight && bytes.find('\0') != std::string_view::npos) fail("NUL in a literal");
    pos_ += size;
    if (wasBinary) *wasBinary = eight;
    return std::string(bytes);
  }

  std::string string() {
    if (peekIs('"')) return quoted();
    if (peekIs('{')) return literal(false);
    fail("expected a string");
  }

  std::string astring(const char* what) {
    if (peekIs('"') || peekIs('{')) return string();
    const std::string_view word = run(isAstringChar);
    if (word.empty()) fail(std::string("expected ") + what);
    return std::string(word);
  }

  std::optional<std::string> nstring() {
    if (peekIs('"') || peekIs('{')) return string();
    if (keyword() == "NIL") return std::nullopt;
    fail("expected a string or NIL");
  }

  // list-mailbox: 1*list-char / string.
  std::string listMailbox() {
    if (peekIs('"') || peekIs('{')) return string();
    const std::string_view word = run(isListChar);
    if (word.empty()) fail("expected a mailbox pattern");
    return std::string(word);
  }

  std::string_view rest() const { return text_.substr(pos_); }
  size_t position() const { return pos_; }
  void seek(size_t position) { pos_ = position; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// flag: "\" atom (system flags and \* aside, any "\"-flag is kept as
// written, RFC 3501 flag-extension) or a keyword atom.
std::string flag(Cursor& in) {
  if (in.take('\\')) {
    if (in.take('*')) return "\\*";
    return "\\" + std::string(in.atom("a flag"));
  }
  return std::string(in.atom("a flag"));
}

std::vector<std::string> flagList(Cursor& in) {
  std::vector<std::string> flags;
  in.expect('(', "a flag list");
  if (in.take(')')) return flags;
  for (;;) {
    flags.push_back(flag(in));
    if (in.take(')')) return flags;
    in.space();
  }
}

SequenceSet sequenceSet(Cursor& in) {
  const std::string_view text =
      in.run([](char c) { return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*'; });
  std::optional<SequenceSet> set = parseSequenceSet(text);
  if (!set) fail("bad sequence set");
  return *set;
}

// A date-time in its quotes (APPEND).
message::MailDate dateTime(Cursor& in) {
  in.expect('"', "a date-time");
  const std::string_view text = in.run([](char c) { return c != '"'; });
  in.expect('"', "the end of a date-time");
  const std::optional<message::MailDate> date = parseDateTime(text);
  if (!date) fail("bad date-time");
  return *date;
}

// date: date-text / DQUOTE date-text DQUOTE (SEARCH).
int64_t searchDate(Cursor& in) {
  const bool quoted = in.take('"');
  const std::string_view text = in.run([](char c) { return isAtomChar(c); });
  if (quoted) in.expect('"', "the end of a date");
  const std::optional<int64_t> day = parseSearchDate(text);
  if (!day) fail("bad date");
  return *day;
}

// ---------------------------------------------------------------------------
// SEARCH keys (RFC 3501 6.4.4)

SearchKey searchKey(Cursor& in, int depth);

SearchKey flagKey(std::string flag, bool negated) {
  SearchKey key;
  key.kind = SearchKey::Kind::kFlag;
  key.text = std::move(flag);
  if (!negated) return key;
  SearchKey no;
  no.kind = SearchKey::Kind::kNot;
  no.children.push_back(std::move(key));
  return no;
}

SearchKey kindKey(SearchKey::Kind kind) {
  SearchKey key;
  key.kind = kind;
  return key;
}

SearchKey notKey(SearchKey child) {
  SearchKey key = kindKey(SearchKey::Kind::kNot);
  key.children.push_back(std::move(child));
  return key;
}

SearchKey searchKey(Cursor& in, int depth) {
  if (depth > kMaxSearchDepth) fail("search keys nested too deep");
  using Kind = SearchKey::Kind;
  if (in.take('(')) {
    SearchKey all = kindKey(Kind::kAnd);
    for (;;) {
      all.children.push_back(searchKey(in, depth + 1));
      if (in.take(')')) break;
      in.space();
    }
    if (all.children.size() == 1) return std::move(all.children[0]);
    return all;
  }
  const char first = in.peek();
  if ((first >= '0' && first <= '9') || first == '*') {
    SearchKey key = kindKey(Kind::kSequenceSet);
    key.set = sequenceSet(in);
    return key;
  }
  const std::string word = in.keyword();
  if (word.empty()) fail("expected a search key");

  static constexpr struct {
    const char* word;
    const char* flag;
    bool negated;
  } kFlagKeys[] = {
      {"ANSWERED", "\\Answered", false}, {"DELETED", "\\Deleted", false},
      {"DRAFT", "\\Draft", false},       {"FLAGGED", "\\Flagged", false},
      {"SEEN", "\\Seen", false},         {"UNANSWERED", "\\Answered", true},
      {"UNDELETED", "\\Deleted", true},  {"UNDRAFT", "\\Draft", true},
      {"UNFLAGGED", "\\Flagged", true},  {"UNSEEN", "\\Seen", true},
  };
  for (const auto& k : kFlagKeys) {
    if (word == k.word) return flagKey(k.flag, k.negated);
  }
  static constexpr struct {
    const char* word;
    const char* field;
  } kHeaderKeys[] = {
      {"BCC", "Bcc"}, {"CC", "Cc"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"TO", "To"}};
  for (const auto& k : kHeaderKeys) {
    if (word == k.word) {
      in.space();
      SearchKey key = kindKey(Kind::kHeader);
      key.field = k.field;
      key.text = in.astring("a string");
      return key;
    }
  }
  static constexpr struct {
    const char* word;
    Kind kind;
  } kDateKeys[] = {{"BEFORE", Kind::kBefore}, {"ON", Kind::kOn},
                   {"SINCE", Kind::kSince},   {"SENTBEFORE", Kind::kSentBefore},
                   {"SENTON", Kind::kSentOn}, {"SENTSINCE", Kind::kSentSince}};
  for (const auto& k : kDateKeys) {
    if (word == k.word) {
      in.space();
      SearchKey key = kindKey(k.kind);
      key.day = searchDate(in);
      return key;
    }
  }
  if (word == "ALL") return kindKey(Kind::kAll);
  if (word == "RECENT") return kindKey(Kind::kRecent);
  if (word == "OLD") return notKey(kindKey(Kind::kRecent));
  if (word == "NEW") {
    SearchKey key = kindKey(Kind::kAnd);
    key.children.push_back(kindKey(Kind::kRecent));
    key.children.push_back(flagKey("\\Seen", true));
    return key;
  }
  if (word == "KEYWORD" || word == "UNKEYWORD") {
    in.space();
    return flagKey(std::string(in.atom("a keyword")), word == "UNKEYWORD");
  }
  if (word == "BODY" || word == "TEXT") {
    in.space();
    SearchKey key = kindKey(word == "BODY" ? Kind::kBody : Kind::kText);
    key.text = in.astring("a string");
    return key;
  }
  if (word == "HEADER") {
    in.space();
    SearchKey key = kindKey(Kind::kHeader);
    key.field = in.astring("a header field name");
    in.space();
    key.text = in.astring("a string");
    return key;
  }
  if (word == "LARGER" || word == "SMALLER") {
    in.space();
    SearchKey key = kindKey(word == "LARGER" ? Kind::kLarger : Kind::kSmaller);
    key.number = in.number("a size");
    return key;
  }
  if (word == "NOT") {
    in.space();
    return notKey(searchKey(in, depth + 1));
  }
  if (word == "OR") {
    SearchKey key = kindKey(Kind::kOr);
    in.space();
    key.children.push_back(searchKey(in, depth + 1));
    in.space();
    key.children.push_back(searchKey(in, depth + 1));
    return key;
  }
  if (word == "UID") {
    in.space();
    SearchKey key = kindKey(Kind::kUid);
    key.set = sequenceSet(in);
    return key;
  }
  fail("unknown search key " + word);
}

// ---------------------------------------------------------------------------
// FETCH items (RFC 3501 6.4.5)

Section section(Cursor& in) {
  using Text = Section::Text;
  Section result;
  in.expect('[', "\"[\"");
  if (in.take(']')) return result;
  // section-part: nz-number *("." nz-number)
  if (in.peek() >= '0' && in.peek() <= '9') {
    for (;;) {
      result.part.push_back(in.number("a part number", true));
      if (!in.take('.')) break;
      if (!(in.peek() >= '0' && in.peek() <= '9')) break;
    }
    if (in.take(']')) return result;
  }
  const std::string word =
      upper(in.run([](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '.'; }));
  if (word == "HEADER") {
    result.text = Text::kHeader;
  } else if (word == "TEXT") {
    result.text = Text::kText;
  } else if (word == "MIME" && !result.part.empty()) {
    result.text = Text::kMime;
  } else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
    result.text = word == "HEADER.FIELDS" ? Text::kHeaderFields : Text::kHeaderFieldsNot;
    in.space();
    in.expect('(', "a header field list");
    for (;;) {
      std::string field = in.astring("a header field name");
      // RFC 5322's ftext: printable ASCII but the colon.
      if (!std::all_of(field.begin(), field.end(),
                       [](char c) { return c > 0x20 && c < 0x7F && c != ':'; })) {
        fail("bad header field name");
      }
      result.fields.push_back(std::move(field));
      if (in.take(')')) break;
      in.space();
    }
  } else {
    fail("bad section");
  }
  in.expect(']', "\"]\"");
  return result;
}

FetchItem fetchItem(Cursor& in) {
  using Kind = FetchItem::Kind;
  const std::string word = in.keyword();
  FetchItem item;
  static constexpr struct {
    const char* word;
    Kind kind;
  } kSimple[] = {{"FLAGS", Kind::kFlags},
                 {"INTERNALDATE", Kind::kInternalDate},
                 {"RFC822.SIZE", Kind::kRfc822Size},
                 {"ENVELOPE", Kind::kEnvelope},
                 {"BODYSTRUCTURE", Kind::kBodyStructure},
                 {"UID", Kind::kUid},
                 {"RFC822", Kind::kRfc822},
                 {"RFC822.HEADER", Kind::kRfc822Header},
                 {"RFC822.TEXT", Kind::kRfc822Text}};
  for (const auto& k : kSimple) {
    if (word == k.word) {
      item.kind = k.kind;
      return item;
    }
  }
  if (word == "BODY" && !in.peekIs('[')) {
    item.kind = Kind::kBody;
    return item;
  }
  if (word != "BODY" && word != "BODY.PEEK") fail("unknown fetch item " + word);
  item.kind = Kind::kSection;
  item.peek = word == "BODY.PEEK";
  item.section = section(in);
  if (in.take('<')) {
    Partial partial;
    partial.origin = in.number("a partial origin");
    in.expect('.', "\".\" in a partial");
    partial.count = in.number("a partial size", true);
    in.expect('>', "\">\"");
    item.partial = partial;
  }
  return item;
}

// ---------------------------------------------------------------------------
// The commands, in RFC 3501 6's order, then the extensions'

MailboxArguments mailboxArguments(Cursor& in) {
  in.space();
  MailboxArguments args{in.astring("a mailbox name")};
  in.end();
  return args;
}

AuthenticateArguments authenticate(Cursor& in) {
  in.space();
  AuthenticateArguments args;
  args.mechanism = upper(in.atom("a mechanism"));
  if (in.take(' ')) {
    // SASL-IR (RFC 4959): base64 / "=".
    const std::string_view response = in.run([](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    });
    if (response.empty()) fail("bad initial response");
    args.initialResponse = std::string(response);
  }
  in.end();
  return args;
}

LoginArguments login(Cursor& in) {
  LoginArguments args;
  in.space();
  args.user = in.astring("a user name");
  in.space();
  args.password = in.astring("a password");
  in.end();
  return args;
}

RenameArguments rename(Cursor& in) {
  RenameArguments args;
  in.space();
  args.from = in.astring("a mailbox name");
  in.space();
  args.to = in.astring("a mailbox name");
  in.end();
  return args;
}

std::vector<std::string> optionList(Cursor& in) {
  std::vector<std::string> options;
  in.expect('(', "an option list");
  if (in.take(')')) return options;
  for (;;) {
    options.push_back(upper(in.atom("an option")));
    if (in.take(')')) return options;
    in.space();
  }
}

// LIST (RFC 3501 6.3.8, RFC 5258's extended form) and LSUB (6.3.9).
ListArguments list(Cursor& in, bool extended) {
  ListArguments args;
  in.space();
  if (extended && in.peekIs('(')) {
    args.selectOptions = optionList(in);
    in.space();
  }
  args.reference = in.astring("a reference name");
  in.space();
  if (extended && in.take('(')) {
    for (;;) {
      args.patterns.push_back(in.listMailbox());
      if (in.take(')')) break;
      in.space();
    }
  } else {
    args.patterns.push_back(in.listMailbox());
  }
  if (extended && in.take(' ')) {
    if (in.keyword() != "RETURN") fail("expected RETURN");
    in.space();
    args.returnOptions = optionList(in);
  }
  in.end();
  return args;
}

StatusArguments status(Cursor& in) {
  StatusArguments args;
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.space();
  in.expect('(', "a list of status items");
  static constexpr struct {
    const char* word;
    StatusItem item;
  } kItems[] = {{"MESSAGES", StatusItem::kMessages},
                {"RECENT", StatusItem::kRecent},
                {"UIDNEXT", StatusItem::kUidNext},
                {"UIDVALIDITY", StatusItem::kUidValidity},
                {"UNSEEN", StatusItem::kUnseen}};
  for (;;) {
    const std::string word = upper(in.atom("a status item"));
    const auto* found = std::find_if(std::begin(kItems), std::end(kItems),
                                     [&](const auto& k) { return word == k.word; });
    if (found == std::end(kItems)) fail("unknown status item " + word);
    args.items.push_back(found->item);
    if (in.take(')')) break;
    in.space();
  }
  in.end();
  return args;
}

// APPEND mailbox [SP flag-list] [SP date-time] SP, and "UTF8" SP "(" where
// RFC 6855's form is used: all but the message's literal.
void appendHead(Cursor& in, AppendArguments& args) {
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.space();
  if (in.peekIs('(')) {
    args.flags = flagList(in);
    in.space();
  }
  if (in.peekIs('"')) {
    args.internalDate = dateTime(in);
    in.space();
  }
  if (!in.peekIs('{') && !in.peekIs('~')) {
    if (in.keyword() != "UTF8") fail("expected the message as a literal");
    in.space();
    in.expect('(', "\"(\"");
    args.utf8 = true;
  }
}

// APPEND mailbox [SP flag-list] [SP date-time] SP (literal / "UTF8" SP
// "(" literal8 ")").
AppendArguments append(Cursor& in) {
  AppendArguments args;
  appendHead(in, args);
  args.message = in.literal(true);
  if (args.utf8) in.expect(')', "\")\"");
  in.end();
  return args;
}

EnableArguments enable(Cursor& in) {
  EnableArguments args;
  in.space();
  for (;;) {
    args.capabilities.push_back(upper(in.atom("a capability")));
    if (!in.take(' ')) break;
  }
  in.end();
  return args;
}

IdArguments id(Cursor& in) {
  IdArguments args;
  in.space();
  if (in.take('(')) {
    if (!in.take(')')) {
      for (;;) {
        std::string field = in.string();
        in.space();
        std::optional<std::string> value = in.nstring();
        if (field.size() > kMaxIdFieldBytes) fail("ID field name too long");
        if (value && value->size() > kMaxIdValueBytes) fail("ID value too long");
        args.fields.emplace_back(std::move(field), std::move(value));
        if (args.fields.size() > kMaxIdFields) fail("too many ID fields");
        if (in.take(')')) break;
        in.space();
      }
    }
  } else if (in.keyword() != "NIL") {
    fail("expected a list or NIL");
  }
  in.end();
  return args;
}

SearchArguments search(Cursor& in) {
  SearchArguments args;
  in.space();
  SearchKey all = kindKey(SearchKey::Kind::kAnd);
  bool first = true;
  for (;;) {
    if (first && (in.peek() == 'C' || in.peek() == 'c')) {
      // CHARSET is a word of its own only before the first key.
      const std::string_view rest = in.rest();
      if (rest.size() > 8 && equalsNoCase(rest.substr(0, 8), "CHARSET ")) {
        in.keyword();
        in.space();
        args.charset = upper(in.astring("a charset"));
        if (args.charset != "UTF-8" && args.charset != "US-ASCII") {
          throw SyntaxError{"charset " + args.charset + " not supported", Status::kNo,
                            "BADCHARSET (UTF-8 US-ASCII)"};
        }
        in.space();
      }
    }
    first = false;
    all.children.push_back(searchKey(in, 1));
    if (!in.take(' ')) break;
  }
  in.end();
  args.key = all.children.size() == 1 ? std::move(all.children[0]) : std::move(all);
  return args;
}

FetchArguments fetch(Cursor& in, bool uid) {
  using Kind = FetchItem::Kind;
  FetchArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  auto add = [&](Kind kind) {
    FetchItem item;
    item.kind = kind;
    args.items.push_back(item);
  };
  if (in.take('(')) {
    for (;;) {
      args.items.push_back(fetchItem(in));
      if (in.take(')')) break;
      in.space();
    }
  } else {
    const size_t mark = in.position();
    const std::string word = in.keyword();
    if ((word == "ALL" || word == "FAST" || word == "FULL") && !in.peekIs('[')) {
      add(Kind::kFlags);
      add(Kind::kInternalDate);
      add(Kind::kRfc822Size);
      if (word != "FAST") add(Kind::kEnvelope);
      if (word == "FULL") add(Kind::kBody);
    } else {
      in.seek(mark);
      args.items.push_back(fetchItem(in));
    }
  }
  in.end();
  if (uid && std::none_of(args.items.begin(), args.items.end(),
                          [](const FetchItem& i) { return i.kind == Kind::kUid; })) {
    FetchItem item;
    item.kind = Kind::kUid;
    args.items.insert(args.items.begin(), item);
  }
  return args;
}

StoreArguments store(Cursor& in) {
  using Mode = StoreArguments::Mode;
  StoreArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  if (in.take('+')) {
    args.mode = Mode::kAdd;
  } else if (in.take('-')) {
    args.mode = Mode::kRemove;
  }
  const std::string word = in.keyword();
  if (word == "FLAGS.SILENT") {
    args.silent = true;
  } else if (word != "FLAGS") {
    fail("expected FLAGS");
  }
  in.space();
  if (in.peekIs('(')) {
    args.flags = flagList(in);
  } else {
    for (;;) {
      args.flags.push_back(flag(in));
      if (!in.take(' ')) break;
    }
  }
  in.end();
  return args;
}

CopyArguments copy(Cursor& in) {
  CopyArguments args;
  in.space();
  args.set = sequenceSet(in);
  in.space();
  args.mailbox = in.astring("a mailbox name");
  in.end();
  return args;
}

struct NameEntry {
  const char* word;
  CommandName name;
};
constexpr NameEntry kNames[] = {
    {"CAPABILITY", CommandName::kCapability},
    {"NOOP", CommandName::kNoop},
    {"LOGOUT", CommandName::kLogout},
    {"STARTTLS", CommandName::kStartTls},
    {"AUTHENTICATE", CommandName::kAuthenticate},
    {"LOGIN", CommandName::kLogin},
    {"SELECT", CommandName::kSelect},
    {"EXAMINE", CommandName::kExamine},
    {"CREATE", CommandName::kCreate},
    {"DELETE", CommandName::kDelete},
    {"RENAME", CommandName::kRename},
    {"SUBSCRIBE", CommandName::kSubscribe},
    {"UNSUBSCRIBE", CommandName::kUnsubscribe},
    {"LIST", CommandName::kList},
    {"LSUB", CommandName::kLsub},
    {"NAMESPACE", CommandName::kNamespace},
    {"STATUS", CommandName::kStatus},
    {"APPEND", CommandName::kAppend},
    {"ENABLE", CommandName::kEnable},
    {"IDLE", CommandName::kIdle},
    {"ID", CommandName::kId},
    {"CHECK", CommandName::kCheck},
    {"CLOSE", CommandName::kClose},
    {"UNSELECT", CommandName::kUnselect},
    {"EXPUNGE", CommandName::kExpunge},
    {"SEARCH", CommandName::kSearch},
    {"FETCH", CommandName::kFetch},
    {"STORE", CommandName::kStore},
    {"COPY", CommandName::kCopy},
    {"MOVE", CommandName::kMove},
};

Arguments arguments(Cursor& in, CommandName name, bool uid) {
  using N = CommandName;
  switch (name) {
    case N::kCapability:
    case N::kNoop:
    case N::kLogout:
    case N::kStartTls:
    case N::kNamespace:
    case N::kIdle:
    case N::kCheck:
    case N::kClose:
    case N::kUnselect:
      in.end();
      return NoArguments{};
    case N::kExpunge:
      if (!uid) {
        in.end();
        return NoArguments{};
      } else {
        in.space();
        UidExpungeArguments args{sequenceSet(in)};
        in.end();
        return args;
      }
    case N::kAuthenticate:
      return authenticate(in);
    case N::kLogin:
      return login(in);
    case N::kSelect:
    case N::kExamine:
    case N::kCreate:
    case N::kDelete:
    case N::kSubscribe:
    case N::kUnsubscribe:
      return mailboxArguments(in);
    case N::kRename:
      return rename(in);
    case N::kList:
      return list(in, true);
    case N::kLsub:
      return list(in, false);
    case N::kStatus:
      return status(in);
    case N::kAppend:
      return append(in);
    case N::kEnable:
      return enable(in);
    case N::kId:
      return id(in);
    case N::kSearch:
      return search(in);
    case N::kFetch:
      return fetch(in, uid);
    case N::kStore:
      return store(in);
    case N::kCopy:
    case N::kMove:
      return copy(in);
  }
  fail("unknown command");
}

bool takesUid(CommandName name) {
  using N = CommandName;
  return name == N::kCopy || name == N::kMove || name == N::kFetch || name == N::kSearch ||
         name == N::kStore || name == N::kExpunge;
}

}  // namespace

const char* commandNameText(CommandName name) {
  for (const NameEntry& entry : kNames) {
    if (entry.name == name) return entry.word;
  }
  return "?";
}

ParsedCommand parseCommand(std::string_view bytes) {
  Cursor in(bytes);
  const std::string_view tag = in.run(isTagChar);
  if (tag.empty()) return ParseError{"*", Status::kBad, "", "Missing or bad tag"};
  ParseError error{std::string(tag), Status::kBad, {}, {}};
  try {
    in.space();
    Command command;
    command.tag = std::string(tag);
    std::string word = upper(in.atom("a command"));
    if (word == "UID") {
      command.uid = true;
      in.space();
      word = upper(in.atom("a command after UID"));
    }
    const auto* entry = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const NameEntry& e) { return word == e.word; });
    if (entry == std::end(kNames)) fail("unknown command " + word);
    if (command.uid && !takesUid(entry->name)) fail("UID " + word + " is no command");
    command.name = entry->name;
    command.arguments = arguments(in, command.name, command.uid);
    return command;
  } catch (SyntaxError& syntax) {
    error.status = syntax.status;
    error.code = std::move(syntax.code);
    error.text = std::move(syntax.text);
    // Bytes a client sent end up in the text: keep it printable ASCII, so
    // the response stays one line.
    for (char& c : error.text) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u >= 0x7F) c = '?';
    }
    if (error.text.size() > 100) error.text.resize(100);
    if (!error.text.empty()) error.text[0] = static_cast<char>(std::toupper(error.text[0]));
    return error;
  }
}

std::optional<LiteralAnnouncement> literalAtEnd(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  LiteralAnnouncement literal;
  if (line.ends_with('+')) {
    literal.synchronizing = false;
    line.remove_suffix(1);
  }
  size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' &&
         line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') {
    return std::nullopt;
  }
  for (const char d : line.substr(line.size() - digits)) {
    const uint64_t digit = static_cast<uint64_t>(d - '0');
    if (literal.size > (UINT64_MAX - digit) / 10) {
      literal.size = UINT64_MAX;
      break;
    }
    literal.size = literal.size * 10 + digit;
  }
  const size_t brace = line.size() - 1 - digits;
  literal.binary = brace > 0 && line[brace - 1] == '~';
  return literal;
}

bool isIdleDone(std::string_view line) { return equalsNoCase(line, "DONE"); }

std::optional<AppendStart> parseAppendStart(std::string_view bytes) {
  Cursor in(bytes);
  const std::string_view tag = in.run(isTagChar);
  if (tag.empty()) return std::nullopt;
  try {
    in.space();
    if (upper(in.atom("a command")) != "APPEND") return std::nullopt;
    AppendArguments args;
    appendHead(in, args);
    // Nothing may follow but the message's announcement and the line end.
    const std::string_view rest = in.rest();
    const std::optional<LiteralAnnouncement> literal = literalAtEnd(rest);
    const size_t open = rest.find('{');
    const size_t close = rest.find('}');
    if (!literal || (open != 0 && !(open == 1 && rest[0] == '~')) ||
        rest.substr(close + 1).find_first_not_of("\r\n") != std::string_view::npos) {
      return std::nullopt;
    }
    AppendStart start;
    start.tag = std::string(tag);
    start.mailbox = std::move(args.mailbox);
    start.flags = std::move(args.flags);
    start.internalDate = args.internalDate;
    start.literal = *literal;
    start.utf8 = args.utf8;
    return start;
  } catch (const SyntaxError&) {
    return std::nullopt;
  }
}

bool isAppendEnd(std::string_view rest, bool utf8) {
  if (utf8) {
    if (!rest.starts_with(')')) return false;
    rest.remove_prefix(1);
  }
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

std::string fetchItemName(const FetchItem& item) {
  using Kind = FetchItem::Kind;
  switch (item.kind) {
    case Kind::kFlags:
      return "FLAGS";
    case Kind::kInternalDate:
      return "INTERNALDATE";
    case Kind::kRfc822Size:
      return "RFC822.SIZE";
    case Kind::kEnvelope:
      return "ENVELOPE";
    case Kind::kBody:
      return "BODY";
    case Kind::kBodyStructure:
      return "BODYSTRUCTURE";
    case Kind::kUid:
      return "UID";
    case Kind::kRfc822:
      return "RFC822";
    case Kind::kRfc822Header:
      return "RFC822.HEADER";
    case Kind::kRfc822Text:
      return "RFC822.TEXT";
    case Kind::kSection:
      break;
  }
  using Text = Section::Text;
  std::string name = "BODY[";
  for (size_t i = 0; i < item.section.part.size(); ++i) {
    if (i > 0) name.push_back('.');
    name += std::to_string(item.section.part[i]);
  }
  const char* text = nullptr;
  switch (item.section.text) {
    case Text::kNone:
      break;
    case Text::kHeader:
      text = "HEADER";
      break;
    case Text::kHeaderFields:
      text = "HEADER.FIELDS";
      break;
    case Text::kHeaderFieldsNot:
      text = "HEADER.FIELDS.NOT";
      break;
    case Text::kText:
      text = "TEXT";
      break;
    case Text::kMime:
      text = "MIME";
      break;
  }
  if (text) {
    if (!item.section.part.empty()) name.push_back('.');
    name += text;
  }
  if (!item.section.fields.empty()) {
    name += " (";
    for (size_t i = 0; i < item.section.fields.size(); ++i) {
      if (i > 0) name.push_back(' ');
      // Field names come as astrings: an atom stays one, anything else is
      // quoted, as the client could have sent it.
      const std::string& field = item.section.fields[i];
      const bool atom = !field.empty() && std::all_of(field.begin(), field.end(), isAstringChar);
      if (atom) {
        name += field;
      } else {
        name.push_back('"');
        for (const char c : field) {
          if (c == '"' || c == '\\') name.push_back('\\');
          name.push_back(c);
        }
        name.push_back('"');
      }
    }
    name.push_back(')');
  }
  name.push_back(']');
  if (item.partial) name += "<" + std::to_string(item.partial->origin) + ">";
  return name;
}

bool setsSeen(const FetchItem& item) {
  using Kind = FetchItem::Kind;
  return (item.kind == Kind::kSection && !item.peek) || item.kind == Kind::kRfc822 ||
         item.kind == Kind::kRfc822Text;
}

}  // namespace postrix::imap

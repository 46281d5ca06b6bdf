// The parser's tokens, internal to imap/: a cursor over a command's bytes
// that reads RFC 3501 9's atoms, strings, literals and numbers, the
// grammar's smaller pieces (flags, sequence sets, dates), and the
// SyntaxError a rule throws, which parseCommand turns into a ParseError.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "imap/Command.h"
#include "message/Utf8.h"

namespace postrix::imap::detail {

struct SyntaxError {
  std::string text;
  Status status = Status::kBad;
  std::string code;
};

[[noreturn]] inline void fail(std::string text) {
  throw SyntaxError{std::move(text), Status::kBad, {}};
}

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// RFC 3501's ATOM-CHAR: CHAR but atom-specials ("(" ")" "{" SP CTL
// list-wildcards quoted-specials resp-specials).
inline bool isAtomChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("(){%*\"\\]", c) == nullptr;
}
inline bool isAstringChar(char c) { return isAtomChar(c) || c == ']'; }
inline bool isListChar(char c) { return isAstringChar(c) || c == '%' || c == '*'; }
inline bool isTagChar(char c) { return isAstringChar(c) && c != '+'; }

// The length of the UTF-8 sequence at text[pos] when it is a well-formed
// multi-byte one, else 0.
inline size_t utf8Sequence(std::string_view text, size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 0;
  return message::decodeUtf8(text, pos).second;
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

  // mod-sequence-value (RFC 7162): 1 to 2^63 - 1 (0 too where allowed).
  uint64_t modseq(const char* what, bool nonZero = false) {
    const std::string_view digits = run([](char c) { return c >= '0' && c <= '9'; });
    if (digits.empty()) fail(std::string("expected ") + what);
    uint64_t value = 0;
    for (const char d : digits) {
      value = value * 10 + static_cast<uint64_t>(d - '0');
      if (value > static_cast<uint64_t>(INT64_MAX)) fail(std::string(what) + " too large");
    }
    if (nonZero && value == 0) fail(std::string(what) + " is 0");
    return value;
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
inline std::string flag(Cursor& in) {
  if (in.take('\\')) {
    if (in.take('*')) return "\\*";
    return "\\" + std::string(in.atom("a flag"));
  }
  return std::string(in.atom("a flag"));
}

inline std::vector<std::string> flagList(Cursor& in) {
  std::vector<std::string> flags;
  in.expect('(', "a flag list");
  if (in.take(')')) return flags;
  for (;;) {
    flags.push_back(flag(in));
    if (in.take(')')) return flags;
    in.space();
  }
}

inline SequenceSet sequenceSet(Cursor& in) {
  const std::string_view text =
      in.run([](char c) { return (c >= '0' && c <= '9') || c == ':' || c == ',' || c == '*'; });
  std::optional<SequenceSet> set = parseSequenceSet(text);
  if (!set) fail("bad sequence set");
  return *set;
}

// A date-time in its quotes (APPEND).
inline message::MailDate dateTime(Cursor& in) {
  in.expect('"', "a date-time");
  const std::string_view text = in.run([](char c) { return c != '"'; });
  in.expect('"', "the end of a date-time");
  const std::optional<message::MailDate> date = parseDateTime(text);
  if (!date) fail("bad date-time");
  return *date;
}

// date: date-text / DQUOTE date-text DQUOTE (SEARCH).
inline int64_t searchDate(Cursor& in) {
  const bool quoted = in.take('"');
  const std::string_view text = in.run([](char c) { return isAtomChar(c); });
  if (quoted) in.expect('"', "the end of a date");
  const std::optional<int64_t> day = parseSearchDate(text);
  if (!day) fail("bad date");
  return *day;
}

// SEARCH keys (RFC 3501 6.4.4) and FETCH items (6.4.5), in
// ArgumentGrammar.cpp.
SearchKey searchKey(Cursor& in, int depth);
FetchItem fetchItem(Cursor& in);

}  // namespace postrix::imap::detail

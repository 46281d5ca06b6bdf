// Writing IMAP responses (RFC 3501 7): the one writer that knows atoms,
// quoting, literals, NIL and lists, so no handler formats protocol text by
// hand. It builds the bytes in memory; the session sends them, and streams
// a large literal's bytes itself after literalPrefix.
//
//   imap::ResponseWriter out;
//   out.untagged().number(12).atom("FETCH").open()
//      .atom("UID").number(4827)
//      .atom("FLAGS").open().atom("\\Seen").close()
//      .atom("ENVELOPE");
//   imap::writeEnvelope(out, envelope);
//   out.close().end();                      // "* 12 FETCH (UID 4827 FLAGS (\Seen) ENVELOPE
//   (...))\r\n" out.tagged("a1", imap::Status::kOk, "READ-WRITE", "SELECT completed");
//   send(out.take());
//
// Tokens are spaced by the writer: a space goes before each token except
// the first of a line, one right after "(" or "[", and ")" or "]".
//
// Strings: string() writes a quoted string where RFC 3501 allows one and
// clients read it easily (printable 7-bit text, at most kMaxQuotedBytes)
// and a literal otherwise; once the client has sent ENABLE UTF8=ACCEPT (setUtf8(true)),
// valid UTF-8 is quoted too (RFC 6855). A NUL, which no IMAP string may
// hold, is written as U+FFFD.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "imap/Command.h"

namespace postrix::imap {

// Quoted strings longer than this go as literals (readable responses, and
// no client's line buffer overrun).
inline constexpr size_t kMaxQuotedBytes = 1024;

// The response status's word: "OK", "NO", "BAD", "PREAUTH", "BYE".
const char* statusWord(Status status);

class ResponseWriter {
 public:
  ResponseWriter() = default;

  // UTF-8 in quoted strings (after ENABLE UTF8=ACCEPT).
  void setUtf8(bool utf8) { utf8_ = utf8; }
  bool utf8() const { return utf8_; }

  // Line starts: "* ", "tag ", "+ ".
  ResponseWriter& untagged();
  ResponseWriter& tagged(std::string_view tag);
  ResponseWriter& continuation();

  // A whole status response, CRLF included: "tag OK [code] text\r\n"
  // (untagged when tag is "*"). code and text are written as they are:
  // code is the response code without brackets (its strings already
  // written by the caller, see code()), text the human text, on which CR,
  // LF and NUL become spaces.
  ResponseWriter& status(std::string_view tag, Status status, std::string_view code,
                         std::string_view text);
  ResponseWriter& tagged(std::string_view tag, Status s, std::string_view code,
                         std::string_view text) {
    return status(tag, s, code, text);
  }

  // Tokens.
  ResponseWriter& atom(std::string_view atom);  // written as is: the caller's word
  ResponseWriter& number(uint64_t value);
  ResponseWriter& string(std::string_view text);                    // quoted or literal
  ResponseWriter& nstring(const std::optional<std::string>& text);  // NIL when none
  ResponseWriter& nil();
  // An astring (mailbox names, flags as strings): an atom when text is
  // one (RFC 3501's ATOM-CHARs, and "]" and the wildcards not allowed),
  // else string(text).
  ResponseWriter& astring(std::string_view text);
  ResponseWriter& quoted(std::string_view text);    // always quoted; text must be quotable
  ResponseWriter& literal(std::string_view bytes);  // always a literal: "{n}\r\n" bytes

  // "{size}\r\n": the caller writes the size bytes next (take() first, then
  // stream them, then go on with this writer).
  ResponseWriter& literalPrefix(uint64_t size);

  // Lists and brackets.
  ResponseWriter& open();          // "("
  ResponseWriter& close();         // ")"
  ResponseWriter& openBracket();   // "["
  ResponseWriter& closeBracket();  // "]"

  // Human text to the end of the line (CR, LF and NUL become spaces), then
  // CRLF.
  ResponseWriter& text(std::string_view text);
  // CRLF.
  ResponseWriter& end();

  // Raw bytes, spaced like a token (for pieces another writer built).
  ResponseWriter& raw(std::string_view bytes);
  // No space before the next token (BODYSTRUCTURE's "((...)(...) ...)").
  ResponseWriter& glue() {
    needSpace_ = false;
    return *this;
  }

  const std::string& bytes() const { return out_; }
  size_t size() const { return out_.size(); }
  // The bytes so far; the writer starts over empty (keeping its spacing
  // state and UTF-8 setting).
  std::string take();

  // Whether string() would quote text (rather than make it a literal).
  bool quotable(std::string_view text) const;

 private:
  void separate();

  std::string out_;
  bool utf8_ = false;
  bool needSpace_ = false;
};

// A response code with its arguments, as ResponseWriter::status takes
// it: code("APPENDUID", {"38505", "3955"}) is "APPENDUID 38505 3955".
// Arguments are written as given.
std::string code(std::string_view name, std::initializer_list<std::string_view> arguments);

// Flags in a list "(\Seen $Label1)", for FLAGS and PERMANENTFLAGS.
template <class Flags>
ResponseWriter& writeFlags(ResponseWriter& out, const Flags& flags) {
  out.open();
  for (const auto& flag : flags) out.atom(flag);
  return out.close();
}

}  // namespace postrix::imap

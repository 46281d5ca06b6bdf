// The response writer: tokens, strings chosen quoted or literal, lists.
#include "imap/Response.h"

#include <algorithm>
#include <cstring>

#include "message/Utf8.h"

namespace postrix::imap {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isAtomChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::strchr("(){%*\"\\]", c) == nullptr;
}

// Whether text is well-formed UTF-8 without control characters.
bool isLineUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t length = message::decodeUtf8(text, i).second;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// text with NUL as U+FFFD.
std::string withoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\0') {
      out += kReplacement;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const char* statusWord(Status status) {
  switch (status) {
    case Status::kOk:
      return "OK";
    case Status::kNo:
      return "NO";
    case Status::kBad:
      return "BAD";
    case Status::kPreauth:
      return "PREAUTH";
    case Status::kBye:
      return "BYE";
  }
  return "BAD";
}

void ResponseWriter::separate() {
  if (needSpace_) out_.push_back(' ');
  needSpace_ = true;
}

ResponseWriter& ResponseWriter::untagged() {
  out_ += "*";
  needSpace_ = true;
  return *this;
}

ResponseWriter& ResponseWriter::tagged(std::string_view tag) {
  out_ += tag;
  needSpace_ = true;
  return *this;
}

ResponseWriter& ResponseWriter::continuation() {
  out_ += "+";
  needSpace_ = true;
  return *this;
}

ResponseWriter& ResponseWriter::status(std::string_view tag, Status status, std::string_view code,
                                       std::string_view text) {
  if (tag == "*") {
    untagged();
  } else {
    tagged(tag);
  }
  atom(statusWord(status));
  if (!code.empty()) {
    separate();
    out_ += "[";
    out_ += code;
    out_ += "]";
  }
  return this->text(text);
}

ResponseWriter& ResponseWriter::atom(std::string_view atom) {
  separate();
  out_ += atom;
  return *this;
}

ResponseWriter& ResponseWriter::number(uint64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

bool ResponseWriter::quotable(std::string_view text) const {
  if (text.size() > kMaxQuotedBytes) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return utf8_ && isLineUtf8(text);
    // RFC 3501 would quote other controls; a literal is kinder to clients.
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

ResponseWriter& ResponseWriter::string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return string(withoutNul(text));
  if (quotable(text)) return quoted(text);
  return literal(text);
}

ResponseWriter& ResponseWriter::nstring(const std::optional<std::string>& text) {
  if (!text) return nil();
  return string(*text);
}

ResponseWriter& ResponseWriter::nil() { return atom("NIL"); }

ResponseWriter& ResponseWriter::astring(std::string_view text) {
  const bool atomic = !text.empty() && std::all_of(text.begin(), text.end(), isAtomChar) &&
                      !(text.size() == 3 && (text[0] | 0x20) == 'n' && (text[1] | 0x20) == 'i' &&
                        (text[2] | 0x20) == 'l');
  if (atomic) return atom(text);
  return string(text);
}

ResponseWriter& ResponseWriter::quoted(std::string_view text) {
  separate();
  out_.push_back('"');
  for (const char c : text) {
    if (c == '"' || c == '\\') out_.push_back('\\');
    out_.push_back(c);
  }
  out_.push_back('"');
  return *this;
}

ResponseWriter& ResponseWriter::literal(std::string_view bytes) {
  literalPrefix(bytes.size());
  out_ += bytes;
  return *this;
}

ResponseWriter& ResponseWriter::literalPrefix(uint64_t size) {
  separate();
  out_ += "{" + std::to_string(size) + "}\r\n";
  return *this;
}

ResponseWriter& ResponseWriter::open() {
  separate();
  out_.push_back('(');
  needSpace_ = false;
  return *this;
}

ResponseWriter& ResponseWriter::close() {
  out_.push_back(')');
  needSpace_ = true;
  return *this;
}

ResponseWriter& ResponseWriter::openBracket() {
  separate();
  out_.push_back('[');
  needSpace_ = false;
  return *this;
}

ResponseWriter& ResponseWriter::closeBracket() {
  out_.push_back(']');
  needSpace_ = true;
  return *this;
}

ResponseWriter& ResponseWriter::text(std::string_view text) {
  if (!text.empty()) {
    separate();
    for (const char c : text) out_.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
  }
  return end();
}

ResponseWriter& ResponseWriter::end() {
  out_ += "\r\n";
  needSpace_ = false;
  return *this;
}

ResponseWriter& ResponseWriter::raw(std::string_view bytes) {
  separate();
  out_ += bytes;
  return *this;
}

std::string ResponseWriter::take() {
  std::string bytes = std::move(out_);
  out_.clear();
  return bytes;
}

std::string code(std::string_view name, std::initializer_list<std::string_view> arguments) {
  std::string out(name);
  for (const std::string_view argument : arguments) {
    out.push_back(' ');
    out += argument;
  }
  return out;
}

}  // namespace postrix::imap

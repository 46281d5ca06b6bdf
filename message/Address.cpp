// Address rules: dot-atoms, domain labels, addresses (local@domain), and local parts
// derived from names (transliterated with ICU).
#include "message/Address.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace postrix::message {
namespace {

// RFC 5322 3.2.3: atext.
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '/':
    case '=':
    case '?':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isAsciiLetterOrDigit(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The name in ASCII as far as ICU can spell it; characters it cannot are
// left as they are (and dropped by the caller). A transliterator takes tens
// of milliseconds to build, so each thread keeps the one it built; none is
// built for a name that is ASCII already.
std::string transliterated(std::string_view name) {
  thread_local std::unique_ptr<icu::Transliterator> transliterator;
  thread_local bool failed = false;
  if (!transliterator && !failed) {
    UErrorCode status = U_ZERO_ERROR;
    transliterator.reset(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) transliterator.reset();
    failed = !transliterator;
  }
  if (!transliterator || name.size() > INT32_MAX) return std::string(name);
  // Ill-formed bytes become U+FFFD, which is dropped later.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  transliterator->transliterate(text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The local part of name before numbering: possibly empty.
std::string baseLocalPart(std::string_view name) {
  std::string spelled = isAscii(name) ? std::string(name) : transliterated(name);
  std::string out;
  out.reserve(spelled.size());
  for (char c : spelled) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ' || c == '\t' || c == '.') {
      // A dot only between two atoms: none at the start, none doubled.
      if (!out.empty() && out.back() != '.') out += '.';
    } else if (byte < 0x80 && isAtext(byte)) {
      out += asciiLower(c);
    }
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// text cut to at most bytes octets, without a dot at the cut's end.
std::string cutTo(std::string text, size_t bytes) {
  if (text.size() > bytes) text.resize(bytes);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string deriveLocalPart(std::string_view name, int attempt) {
  if (attempt < 1) attempt = 1;
  std::string base = baseLocalPart(name);
  const bool fallback = base.empty();
  if (fallback) base = kFallbackLocalPart;
  if (attempt == 1 && !fallback) return cutTo(std::move(base), kMaxLocalPartBytes);
  const std::string number = std::to_string(attempt);
  // The base keeps at least kMaxLocalPartBytes - 10 octets, and it starts
  // with an atext character, so the cut never leaves it empty.
  return cutTo(std::move(base), kMaxLocalPartBytes - number.size()) + number;
}

bool isValidLocalPart(std::string_view text) {
  if (text.empty() || text.size() > kMaxLocalPartBytes) return false;
  bool afterDot = true;  // the start counts as after a dot: no dot may lead
  for (char c : text) {
    if (c == '.') {
      if (afterDot) return false;
      afterDot = true;
    } else if (isAtext(static_cast<unsigned char>(c))) {
      afterDot = false;
    } else {
      return false;
    }
  }
  return !afterDot;
}

bool isValidDomain(std::string_view text) {
  if (text.empty() || text.size() > kMaxDomainBytes) return false;
  bool lastAllDigits = true;
  size_t start = 0;
  while (true) {
    const size_t end = std::min(text.find('.', start), text.size());
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    lastAllDigits = true;
    for (char c : label) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '-') {
        lastAllDigits = false;
      } else if (!isAsciiLetterOrDigit(byte)) {
        return false;
      } else if (!(c >= '0' && c <= '9')) {
        lastAllDigits = false;
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return !lastAllDigits;
}

std::optional<AddressParts> splitAddress(std::string_view address) {
  if (address.size() > kMaxAddressBytes) return std::nullopt;
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  AddressParts parts{std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
  if (!isValidLocalPart(parts.localPart) || !isValidDomain(parts.domain)) return std::nullopt;
  return parts;
}

bool isValidAddress(std::string_view address) { return splitAddress(address).has_value(); }

std::string addressKey(std::string_view text) {
  std::string key(text);
  for (char& c : key) c = asciiLower(c);
  return key;
}

std::string hostName() {
  // POSIX caps host names at HOST_NAME_MAX (255 on Linux); the last byte
  // stays NUL even where a longer name was cut.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return addressKey(name);
}

}  // namespace postrix::message

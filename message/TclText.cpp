// Tcl's internal string form to standard UTF-8 (TclText.h).
#include "message/TclText.h"

#include <cstdint>

#include "message/Utf8.h"

namespace postrix::message {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded sequence: its code point and length, or length 0 with the
// length of the ill-formed subpart to replace. Surrogate halves decode
// (ED A0-BF xx) so the caller can pair them.
struct Decoded {
  uint32_t codePoint = 0;
  size_t length = 0;  // 0: ill-formed
  size_t skip = 1;    // bytes an ill-formed subpart covers
};

Decoded decodeAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, 1};
  // Tcl's NUL.
  if (lead == 0xC0 && i + 1 < s.size() && byte(i + 1) == 0x80) return {0, 2, 2};
  size_t need;
  uint32_t c;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    const uint8_t b = byte(i + k);
    const uint8_t lo = k == 1 ? low : 0x80;
    const uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {0, 0, k};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1, need + 1};
}

bool isHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string utf8FromTcl(std::string_view tclText) {
  std::string out;
  out.reserve(tclText.size());
  size_t i = 0;
  while (i < tclText.size()) {
    // A run of ASCII is the same in both forms: copied at once.
    size_t ascii = i;
    while (ascii < tclText.size() && static_cast<uint8_t>(tclText[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(tclText.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    const Decoded d = decodeAt(tclText, i);
    if (d.length == 0) {
      out += kReplacement;
      i += d.skip;
      continue;
    }
    if (isHighSurrogate(d.codePoint) && i + d.length < tclText.size()) {
      const Decoded next = decodeAt(tclText, i + d.length);
      if (next.length != 0 && isLowSurrogate(next.codePoint)) {
        appendUtf8(out, 0x10000 + ((d.codePoint - 0xD800) << 10) + (next.codePoint - 0xDC00));
        i += d.length + next.length;
        continue;
      }
    }
    if (isHighSurrogate(d.codePoint) || isLowSurrogate(d.codePoint)) {
      out += kReplacement;
    } else if (d.codePoint == 0) {
      out += '\0';  // Tcl's C0 80
    } else {
      out.append(tclText.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string tclFromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    // C0 is never UTF-8 (decodeAt reads C0 80 as Tcl's NUL).
    const Decoded d = static_cast<uint8_t>(utf8[i]) == 0xC0 ? Decoded{} : decodeAt(utf8, i);
    if (d.length == 0 || isHighSurrogate(d.codePoint) || isLowSurrogate(d.codePoint)) {
      out += kReplacement;
      i += d.length == 0 ? d.skip : d.length;
      continue;
    }
    if (d.codePoint == 0) {
      out += "\xC0\x80";
    } else if (d.codePoint >= 0x10000) {
      const uint32_t c = d.codePoint - 0x10000;
      appendUtf8(out, 0xD800 + (c >> 10));
      appendUtf8(out, 0xDC00 + (c & 0x3FF));
    } else {
      out.append(utf8.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace postrix::message

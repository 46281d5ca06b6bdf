// UTF-8 one code point at a time: the strict decoder (no overlong forms,
// no surrogates, nothing past U+10FFFF) and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace postrix::message {

// The code point of the well-formed UTF-8 sequence at text[pos] and its
// length, or length 0 when the byte there starts none.
inline std::pair<uint32_t, size_t> decodeUtf8(std::string_view text, size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return {c, 1};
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
    return {0, 0};
  }
  if (pos + need >= text.size()) return {0, 0};
  for (size_t k = 1; k <= need; ++k) {
    const auto d = static_cast<unsigned char>(text[pos + k]);
    if ((d & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (d & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {0, 0};
  return {code, need + 1};
}

inline bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = decodeUtf8(text, i).second;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Appends code (at most U+10FFFF; surrogate halves are written as they
// are, for callers that build CESU-8) in UTF-8's form.
inline void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace postrix::message

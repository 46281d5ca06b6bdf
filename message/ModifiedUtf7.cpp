// Modified UTF-7 (ModifiedUtf7.h).
#include "message/ModifiedUtf7.h"

#include <cstdint>
#include <vector>

#include "message/Utf8.h"

namespace postrix::message {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool isPrintableAscii(uint32_t c) { return c >= 0x20 && c <= 0x7E; }

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Base64 of UTF-16BE units, as modified UTF-7 writes it, between "&" and "-".
void appendShifted(std::string& out, const std::vector<uint16_t>& units) {
  out.push_back('&');
  uint32_t bits = 0;
  int count = 0;
  for (const uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out.push_back(kBase64[(bits >> count) & 63]);
    }
    bits &= (1u << count) - 1;
  }
  if (count > 0) out.push_back(kBase64[(bits << (6 - count)) & 63]);
  out.push_back('-');
}

}  // namespace

std::string encodeModifiedUtf7(std::string_view utf8) {
  std::string out;
  std::vector<uint16_t> units;
  for (size_t i = 0; i < utf8.size();) {
    auto [code, length] = decodeUtf8(utf8, i);
    if (length == 0) {
      code = 0xFFFD;
      length = 1;
    }
    i += length;
    if (isPrintableAscii(code)) {
      if (!units.empty()) {
        appendShifted(out, units);
        units.clear();
      }
      out += code == '&' ? "&-" : std::string(1, static_cast<char>(code));
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 | (code >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 | (code & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(code));
    }
  }
  if (!units.empty()) appendShifted(out, units);
  return out;
}

std::optional<std::string> decodeModifiedUtf7(std::string_view text) {
  std::string out;
  bool afterShift = false;  // the last thing read was a shifted run
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!isPrintableAscii(c)) return std::nullopt;
    if (c != '&') {
      out.push_back(static_cast<char>(c));
      afterShift = false;
      ++i;
      continue;
    }
    const size_t end = text.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {  // "&-"
      out.push_back('&');
      afterShift = false;
      i = end + 1;
      continue;
    }
    if (afterShift) return std::nullopt;  // "&AOQ-&APY-" is one shift
    uint32_t bits = 0;
    int count = 0;
    uint32_t high = 0;  // a high surrogate waiting for its low one
    for (size_t k = i + 1; k < end; ++k) {
      const int value = base64Value(text[k]);
      if (value < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(value);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      const uint32_t unit = (bits >> count) & 0xFFFF;
      bits &= (1u << count) - 1;
      if (high != 0) {
        if (unit < 0xDC00 || unit > 0xDFFF) return std::nullopt;
        appendUtf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        return std::nullopt;
      } else if (isPrintableAscii(unit)) {
        return std::nullopt;  // needed no shift
      } else {
        appendUtf8(out, unit);
      }
    }
    // What is left must be the zero bits that pad the last unit.
    if (high != 0 || count >= 6 || bits != 0) return std::nullopt;
    afterShift = true;
    i = end + 1;
  }
  return out;
}

}  // namespace postrix::message

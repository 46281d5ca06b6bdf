// Mailbox names: modified UTF-7, the wire forms, and the one mapping of
// Postrix folder names to IMAP names (docs/imap-folders.md).
#include "imap/FolderNames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace postrix::imap {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kEscape = '~';

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// The code point of the well-formed UTF-8 sequence at text[pos] and its
// length, or length 0 when the byte there starts none.
std::pair<uint32_t, size_t> decodeUtf8(std::string_view text, size_t pos) {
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

void appendUtf8(std::string& out, uint32_t code) {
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

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = decodeUtf8(text, i).second;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool isPrintableAscii(uint32_t c) { return c >= 0x20 && c <= 0x7E; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void appendEscape(std::string& out, unsigned char byte) {
  out.push_back(kEscape);
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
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

std::string mailboxToWire(std::string_view name, bool utf8) {
  if (utf8) return std::string(name);
  return encodeModifiedUtf7(name);
}

std::optional<std::string> mailboxFromWire(std::string_view wire, bool utf8) {
  std::optional<std::string> name;
  const bool eightBit = std::any_of(wire.begin(), wire.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (eightBit) {
    if (!isValidUtf8(wire)) return std::nullopt;
    name = std::string(wire);
  } else if (utf8) {
    name = std::string(wire);
  } else {
    name = decodeModifiedUtf7(wire);
  }
  if (name && equalsNoCase(*name, kInboxName)) name = std::string(kInboxName);
  return name;
}

std::string imapNameOfFolder(std::string_view folder) {
  std::string out;
  for (size_t i = 0; i < folder.size();) {
    const auto c = static_cast<unsigned char>(folder[i]);
    if (c >= 0x80) {
      const size_t length = decodeUtf8(folder, i).second;
      if (length == 0) {
        appendEscape(out, c);
        ++i;
      } else {
        out.append(folder.substr(i, length));
        i += length;
      }
      continue;
    }
    bool escape = c < 0x20 || c == 0x7F || c == '*' || c == '%';
    if (c == kEscape) {
      escape = i + 2 < folder.size() && isUpperHex(folder[i + 1]) && isUpperHex(folder[i + 2]);
    } else if (c == kHierarchyDelimiter) {
      escape = i == 0 || i + 1 == folder.size() || folder[i + 1] == kHierarchyDelimiter;
    }
    if (escape) {
      appendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  const std::string_view first = std::string_view(out).substr(0, out.find(kHierarchyDelimiter));
  if (equalsNoCase(first, kInboxName) || equalsNoCase(first, kSentName)) {
    const auto letter = static_cast<unsigned char>(out[0]);
    std::string escaped;
    appendEscape(escaped, letter);
    out.replace(0, 1, escaped);
  }
  return out;
}

std::optional<MailboxTarget> mailboxOfImapName(std::string_view name) {
  if (equalsNoCase(name, kInboxName)) return MailboxTarget{MailboxTarget::Kind::kInbox, {}};
  if (name == kSentName) return MailboxTarget{MailboxTarget::Kind::kSent, {}};
  if (name.empty()) return std::nullopt;
  std::string folder;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == kEscape && i + 2 < name.size() && isUpperHex(name[i + 1]) &&
        isUpperHex(name[i + 2])) {
      const auto digit = [](char h) { return h <= '9' ? h - '0' : h - 'A' + 10; };
      folder.push_back(static_cast<char>(digit(name[i + 1]) * 16 + digit(name[i + 2])));
      i += 2;
    } else {
      folder.push_back(name[i]);
    }
  }
  // Only the name the mapping gives is the folder's: any other spelling
  // would make two names of one folder.
  if (imapNameOfFolder(folder) != name) return std::nullopt;
  return MailboxTarget{MailboxTarget::Kind::kFolder, std::move(folder)};
}

std::string joinListPattern(std::string_view reference, std::string_view pattern) {
  if (!pattern.empty() && pattern[0] == kHierarchyDelimiter) return std::string(pattern);
  return std::string(reference) + std::string(pattern);
}

bool matchesListPattern(std::string_view name, std::string_view pattern) {
  // A leading INBOX is one name in any letter case: compare it upper-cased.
  const auto canonical = [](std::string_view text) {
    std::string out(text);
    const size_t size = kInboxName.size();
    if (out.size() >= size && equalsNoCase(std::string_view(out).substr(0, size), kInboxName) &&
        (out.size() == size || out[size] == kHierarchyDelimiter)) {
      std::copy(kInboxName.begin(), kInboxName.end(), out.begin());
    }
    return out;
  };
  const std::string n = canonical(name);
  const std::string p = canonical(pattern);
  // matched[j]: whether the pattern so far matches the first j characters
  // of the name; one row per pattern character, so no pattern backtracks.
  std::vector<char> matched(n.size() + 1, 0), next(n.size() + 1, 0);
  matched[0] = 1;
  for (const char pc : p) {
    std::fill(next.begin(), next.end(), 0);
    if (pc == '*' || pc == '%') {
      bool reach = false;
      for (size_t j = 0; j <= n.size(); ++j) {
        if (matched[j]) reach = true;
        if (reach) next[j] = 1;
        if (pc == '%' && j < n.size() && n[j] == kHierarchyDelimiter) reach = false;
      }
    } else {
      for (size_t j = 0; j < n.size(); ++j) {
        if (matched[j] && n[j] == pc) next[j + 1] = 1;
      }
    }
    matched.swap(next);
  }
  return matched[n.size()] != 0;
}

}  // namespace postrix::imap

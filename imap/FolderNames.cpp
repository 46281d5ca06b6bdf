// Mailbox names: the wire forms, and the one mapping of Postrix folder
// names to IMAP names (docs/imap-folders.md).
#include "imap/FolderNames.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "message/Utf8.h"

namespace postrix::imap {
namespace {

using message::decodeUtf8;
using message::isValidUtf8;

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kEscape = '~';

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

}  // namespace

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

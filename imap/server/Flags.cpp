// Flags between IMAP and the engine.
#include "imap/server/Flags.h"

#include <strings.h>

#include <array>
#include <utility>

namespace postrix::imap {

namespace {
constexpr std::array<std::pair<const char*, uint32_t>, 5> kSystemFlags = {{
    {"\\Seen", engine::kFlagSeen},
    {"\\Answered", engine::kFlagAnswered},
    {"\\Flagged", engine::kFlagFlagged},
    {"\\Deleted", engine::kFlagDeleted},
    {"\\Draft", engine::kFlagDraft},
}};
}  // namespace

std::optional<engine::MessageFlags> flagsFromClient(const std::vector<std::string>& flags) {
  engine::MessageFlags out;
  for (const std::string& flag : flags) {
    if (!flag.starts_with('\\')) {
      bool known = false;
      for (const std::string& keyword : out.keywords) {
        known = known || ::strcasecmp(keyword.c_str(), flag.c_str()) == 0;
      }
      if (!known) out.keywords.push_back(flag);
      continue;
    }
    if (::strcasecmp(flag.c_str(), "\\Recent") == 0) continue;
    bool found = false;
    for (const auto& [name, bit] : kSystemFlags) {
      if (::strcasecmp(flag.c_str(), name) == 0) {
        out.system |= bit;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::vector<std::string> flagsForClient(const engine::MessageFlags& flags) {
  std::vector<std::string> out;
  for (const auto& [name, bit] : kSystemFlags) {
    if (flags.system & bit) out.emplace_back(name);
  }
  out.insert(out.end(), flags.keywords.begin(), flags.keywords.end());
  return out;
}

std::vector<std::string> systemFlagNames() {
  std::vector<std::string> out;
  for (const auto& [name, bit] : kSystemFlags) out.emplace_back(name);
  return out;
}

}  // namespace postrix::imap

// postrix-po vanished-span PO [SPAN]: how many changes of a folder an IMAP
// client may be away for and still be told exactly what left it.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/FolderView.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "vanished-span";

constexpr const char* kHelp =
    "Usage: postrix-po vanished-span PO [SPAN]\n"
    "\n"
    "Shows, or sets, the span of changes for which every folder of the post\n"
    "office PO keeps the UIDs of the messages that left it (10000 unless\n"
    "set): an IMAP client that resynchronises a folder (QRESYNC) after fewer\n"
    "changes than that is told exactly which messages left it; one away for\n"
    "more is told every UID the folder no longer holds. SPAN is a whole number\n"
    "from 1 to 999999999999999999; the next removal from each folder forgets\n"
    "what lies beyond it, also while postrix-imapd runs.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 shown or set, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int vanishedSpanMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 1 && positional.size() != 2) {
    return usageError(kVerb, "expected a post office PO and perhaps a SPAN");
  }
  uint64_t span = 0;
  if (positional.size() == 2) {
    const std::string& text = positional[1];
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), span);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || span == 0 ||
        span > engine::kMaxVanishedSpan) {
      return usageError(kVerb, "the span is a whole number from 1 to " +
                                   std::to_string(engine::kMaxVanishedSpan) + ", not '" + text +
                                   "'");
    }
  }
  try {
    if (positional.size() == 1) {
      auto postOffice = engine::PostOffice::open(positional[0], engine::Access::kRead);
      std::printf("%llu\n", static_cast<unsigned long long>(engine::vanishedSpan(*postOffice)));
      return kExitOk;
    }
    auto postOffice = engine::PostOffice::open(positional[0]);
    engine::setVanishedSpan(*postOffice, span);
    std::printf("Each folder keeps the UIDs that left it for its last %llu changes.\n",
                static_cast<unsigned long long>(span));
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  return kExitOk;
}

}  // namespace postrix::tool

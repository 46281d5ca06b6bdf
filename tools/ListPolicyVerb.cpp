// postrix-po list-policy PO LIST [open|members]: who may post to a public
// list from outside.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "list-policy";

constexpr const char* kHelp =
    "Usage: postrix-po list-policy PO LIST [open|members]\n"
    "\n"
    "Shows, or sets, who may post to the public mailing list LIST (letter case\n"
    "aside) of the post office PO with mail from outside, as postrix-lmtpd\n"
    "takes it in:\n"
    "  members  the post office's own addresses and the list's members (lists\n"
    "           inside it too; other entries by the address they were added\n"
    "           with); anyone else is refused 550 5.7.1. A new list's setting.\n"
    "  open     anyone.\n"
    "The sender is the envelope sender the MTA passes on (MAIL FROM).\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 shown or set, 1 refused or failed, 2 bad arguments.\n";

const char* policyName(engine::ListPosting posting) {
  return posting == engine::ListPosting::kOpen ? "open" : "members";
}

}  // namespace

int listPolicyMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 2 && positional.size() != 3) {
    return usageError(kVerb, "expected a post office PO, a LIST and perhaps open or members");
  }
  engine::ListPosting posting = engine::ListPosting::kMembers;
  if (positional.size() == 3) {
    if (positional[2] == "open") {
      posting = engine::ListPosting::kOpen;
    } else if (positional[2] != "members") {
      return usageError(kVerb, "the setting is open or members, not '" + positional[2] + "'");
    }
  }
  try {
    if (positional.size() == 2) {
      auto postOffice = engine::PostOffice::open(positional[0], engine::Access::kRead);
      const engine::ListPosting now = engine::Addresses(*postOffice).listPosting(positional[1]);
      std::printf("%s\n", policyName(now));
      return kExitOk;
    }
    auto postOffice = engine::PostOffice::open(positional[0]);
    const engine::MailingList list =
        engine::Addresses(*postOffice).setListPosting(positional[1], posting);
    std::printf("Posting to '%s' from outside: %s.\n", list.name.c_str(), policyName(posting));
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  return kExitOk;
}

}  // namespace postrix::tool

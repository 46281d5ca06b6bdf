// postrix-po set-postmaster PO USER: who receives postmaster@ and abuse@.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "set-postmaster";

constexpr const char* kHelp =
    "Usage: postrix-po set-postmaster PO USER\n"
    "\n"
    "Makes the local user USER (letter case aside) the postmaster of the post\n"
    "office PO: mail to postmaster@ and abuse@ of its domain, in any letter\n"
    "case, reaches USER (RFC 5321 4.5.1, RFC 2142), unless an address of that\n"
    "local part is given to a user or list, which then receives it. USER must be\n"
    "a local user; a new post office's postmaster is its administrator.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 set, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int setPostmasterMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 2) return usageError(kVerb, "expected a post office PO and a USER");
  std::string name;
  try {
    auto postOffice = engine::PostOffice::open(positional[0]);
    name = engine::Addresses(*postOffice).setPostmaster(positional[1]).name;
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("The postmaster of '%s' is now '%s'.\n", positional[0].c_str(), name.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

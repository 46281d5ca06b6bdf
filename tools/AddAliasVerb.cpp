// postrix-po add-alias DIR NAME LOCALPART: one more address of a local user or public list.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "add-alias";

constexpr const char* kHelp =
    "Usage: postrix-po add-alias DIR NAME LOCALPART\n"
    "\n"
    "Adds LOCALPART as an alias of NAME in the post office in DIR: mail to\n"
    "LOCALPART@DOMAIN (DOMAIN the post office's mail domain) goes to NAME as\n"
    "to its primary address. Refused when any address holds LOCALPART, and\n"
    "when LOCALPART is no dot-atom: words of letters, digits and\n"
    "!#$%&'*+-/=?^_`{|}~ joined by single dots, at most 64 bytes.\n"
    "\n"
    "NAME is a local user or a public mailing list (letter case aside).\n"
    "Local parts are compared without regard to letter case. Put -- before\n"
    "a NAME or LOCALPART that begins with '-'.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int addAliasMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 3) {
    return usageError(kVerb, "expected a folder DIR, a NAME and a LOCALPART");
  }
  const std::string& name = positional[1];
  const std::string& localPart = positional[2];
  engine::LocalAddress changed;
  std::string shown;
  try {
    auto postOffice = engine::PostOffice::open(positional[0]);
    engine::Addresses addresses(*postOffice);
    changed = addresses.addAlias(name, localPart);
    shown = changed.localPart;
    if (auto domain = addresses.domain()) shown += "@" + *domain;
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Added the alias %s of '%s'.\n", shown.c_str(), changed.holderName.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

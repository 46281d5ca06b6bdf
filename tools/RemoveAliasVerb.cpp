// postrix-po remove-alias DIR NAME LOCALPART: one address fewer of a local user or public list.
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

constexpr const char* kVerb = "remove-alias";

constexpr const char* kHelp =
    "Usage: postrix-po remove-alias DIR NAME LOCALPART\n"
    "\n"
    "Removes the alias LOCALPART of NAME from the post office in DIR; the\n"
    "local part is then free for others. The primary address is changed with\n"
    "set-address, never removed.\n"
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

int removeAliasMain(const std::vector<std::string>& args) {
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
    changed = addresses.removeAlias(name, localPart);
    shown = changed.localPart;
    if (auto domain = addresses.domain()) shown += "@" + *domain;
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Removed the alias %s of '%s'.\n", shown.c_str(), changed.holderName.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

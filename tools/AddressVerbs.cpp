// postrix-po set-address, add-alias and remove-alias PO NAME LOCALPART: the
// addresses of a local user or public list, one verb each over one runner.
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

constexpr const char* kSetAddressHelp =
    "Usage: postrix-po set-address PO NAME LOCALPART\n"
    "\n"
    "Makes LOCALPART the primary address of NAME in the post office PO, in\n"
    "place of the one it had, which is free for others from then on: mail to\n"
    "LOCALPART@DOMAIN (DOMAIN the post office's mail domain) goes to NAME.\n"
    "Refused when another address, an alias of NAME too, holds LOCALPART, and\n"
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

constexpr const char* kAddAliasHelp =
    "Usage: postrix-po add-alias PO NAME LOCALPART\n"
    "\n"
    "Adds LOCALPART as an alias of NAME in the post office PO: mail to\n"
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

constexpr const char* kRemoveAliasHelp =
    "Usage: postrix-po remove-alias PO NAME LOCALPART\n"
    "\n"
    "Removes the alias LOCALPART of NAME from the post office PO; the\n"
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

// What one of the verbs changes: an engine::Addresses call on NAME and
// LOCALPART, answering the address it touched.
using AddressChange = engine::LocalAddress (engine::Addresses::*)(std::string_view name,
                                                                  std::string_view localPart);

// Runs verb: PO NAME LOCALPART, the change, and "<done> ADDRESS of 'NAME'."
int changeAddress(const char* verb, const char* help, AddressChange change, const char* done,
                  const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(help, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(verb, args, &positional)) return kExitUsage;
  if (positional.size() != 3) {
    return usageError(verb, "expected a post office PO, a NAME and a LOCALPART");
  }
  engine::LocalAddress changed;
  std::string shown;
  try {
    auto postOffice = engine::PostOffice::open(positional[0]);
    engine::Addresses addresses(*postOffice);
    changed = (addresses.*change)(positional[1], positional[2]);
    shown = changed.localPart;
    if (auto domain = addresses.domain()) shown += "@" + *domain;
  } catch (const engine::EngineError& error) {
    return failure(verb, error.what());
  }
  std::printf("%s %s of '%s'.\n", done, shown.c_str(), changed.holderName.c_str());
  return kExitOk;
}

}  // namespace

int setAddressMain(const std::vector<std::string>& args) {
  return changeAddress("set-address", kSetAddressHelp, &engine::Addresses::setAddress,
                       "Set the address", args);
}

int addAliasMain(const std::vector<std::string>& args) {
  return changeAddress("add-alias", kAddAliasHelp, &engine::Addresses::addAlias, "Added the alias",
                       args);
}

int removeAliasMain(const std::vector<std::string>& args) {
  return changeAddress("remove-alias", kRemoveAliasHelp, &engine::Addresses::removeAlias,
                       "Removed the alias", args);
}

}  // namespace postrix::tool

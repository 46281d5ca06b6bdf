// postrix-po set-domain PO DOMAIN: the mail domain of every local address.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "set-domain";

constexpr const char* kHelp =
    "Usage: postrix-po set-domain PO DOMAIN\n"
    "\n"
    "Makes DOMAIN (in lower case) the mail domain of the post office PO.\n"
    "Every local address moves to it at once and keeps its local part:\n"
    "jane.smith@old.example becomes jane.smith@DOMAIN. Entries that are not\n"
    "local users keep the addresses they were added with. DOMAIN is a host\n"
    "name: labels of letters, digits and hyphens joined by dots, at most 253\n"
    "bytes.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 set, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int setDomainMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 2) return usageError(kVerb, "expected a post office PO and a DOMAIN");
  std::string domain;
  try {
    auto postOffice = engine::PostOffice::open(positional[0]);
    engine::Addresses addresses(*postOffice);
    addresses.setDomain(positional[1]);
    domain = addresses.domain().value_or(positional[1]);
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("The mail domain of '%s' is now '%s'.\n", positional[0].c_str(), domain.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

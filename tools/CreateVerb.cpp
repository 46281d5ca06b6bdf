// postrix-po create PO --admin NAME [--domain DOMAIN] [--postmaster USER]: a new
// post office.
#include <cstdio>
#include <string>
#include <vector>

#include "message/Address.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "create";

constexpr const char* kHelp =
    "Usage: postrix-po create PO --admin NAME [--domain DOMAIN] [--postmaster USER]\n"
    "\n"
    "Makes a new post office PO: a folder, which is created if missing and must\n"
    "be empty if it exists, or a postgresql:// URI, whose schema (?schema=NAME,\n"
    "default postrix) is made and must not exist yet. NAME becomes a local user\n"
    "and the post office's administrator; its password is read from standard\n"
    "input (one line; from a terminal without echo, asked twice). NAME must be\n"
    "1 to 255 bytes long.\n"
    "\n"
    "The post office's mail domain is DOMAIN, in lower case; by default the\n"
    "host's name, which must then be a valid domain. Every local user and\n"
    "public mailing list gets an address on it, the administrator first.\n"
    "\n"
    "The administrator is the postmaster: mail to postmaster@ and abuse@ of the\n"
    "domain reaches it unless an address of that local part is given to someone\n"
    "(set-postmaster names another local user later). The only local user of a\n"
    "new post office is its administrator, so --postmaster USER must name it.\n"
    "\n"
    "Options:\n"
    "  --admin NAME, --admin=NAME       the administrator's name (required)\n"
    "  --domain DOMAIN, --domain=DOMAIN the mail domain (default: the host's name)\n"
    "  --postmaster USER, --postmaster=USER\n"
    "                                   the postmaster (default: the administrator)\n"
    "  -h, --help                       show this help\n"
    "\n"
    "Exit status: 0 created, 1 refused or failed (nothing is left behind),\n"
    "2 bad arguments.\n";

}  // namespace

int createMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  std::string administrator;
  bool haveAdministrator = false;
  std::string domain;
  bool haveDomain = false;
  std::string postmaster;
  bool havePostmaster = false;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsDone && arg == "--") {
      optionsDone = true;
    } else if (!optionsDone && arg == "--admin") {
      if (i + 1 == args.size()) return usageError(kVerb, "--admin needs a NAME");
      administrator = args[++i];
      haveAdministrator = true;
    } else if (!optionsDone && arg.rfind("--admin=", 0) == 0) {
      administrator = arg.substr(8);
      haveAdministrator = true;
    } else if (!optionsDone && arg == "--domain") {
      if (i + 1 == args.size()) return usageError(kVerb, "--domain needs a DOMAIN");
      domain = args[++i];
      haveDomain = true;
    } else if (!optionsDone && arg.rfind("--domain=", 0) == 0) {
      domain = arg.substr(9);
      haveDomain = true;
    } else if (!optionsDone && arg == "--postmaster") {
      if (i + 1 == args.size()) return usageError(kVerb, "--postmaster needs a USER");
      postmaster = args[++i];
      havePostmaster = true;
    } else if (!optionsDone && arg.rfind("--postmaster=", 0) == 0) {
      postmaster = arg.substr(13);
      havePostmaster = true;
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      return usageError(kVerb, "unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return usageError(kVerb, "expected one post office PO");
  if (!haveAdministrator) return usageError(kVerb, "--admin NAME is required");
  const std::string& directory = positional[0];
  if (havePostmaster && engine::foldName(postmaster) != engine::foldName(administrator)) {
    return failure(kVerb, "'" + postmaster +
                              "' is not a local user: a new post office has only its "
                              "administrator '" +
                              administrator + "'; add the user, then run set-postmaster");
  }
  if (haveDomain && !message::isValidDomain(domain)) {
    return failure(kVerb, "'" + domain + "' is not a valid mail domain");
  }
  if (!haveDomain) {
    domain = engine::hostMailDomain();
    if (!message::isValidDomain(domain)) {
      return usageError(kVerb, "the host's name '" + domain +
                                   "' is not a valid mail domain: give one with --domain DOMAIN");
    }
  }

  try {
    // Refuse what can be refused before asking for the password.
    engine::PostOffice::checkNew(directory, administrator, domain);
    Secret password;
    std::string error;
    if (!readPassword(administrator, true, password, &error)) return failure(kVerb, error);
    engine::PostOffice::create(directory, administrator, password.text(), domain);
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Created a post office in '%s' with administrator '%s'.\n", directory.c_str(),
              administrator.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

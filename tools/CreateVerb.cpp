// postrix-po create DIR --admin NAME: a new post office.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "create";

constexpr const char* kHelp =
    "Usage: postrix-po create DIR --admin NAME\n"
    "\n"
    "Makes a new post office in the folder DIR, which is created if missing and\n"
    "must be empty if it exists. NAME becomes a local user and the post office's\n"
    "administrator; its password is read from standard input (one line; from a\n"
    "terminal without echo, asked twice). NAME must be 1 to 255 bytes long.\n"
    "\n"
    "Options:\n"
    "  --admin NAME, --admin=NAME   the administrator's name (required)\n"
    "  -h, --help                   show this help\n"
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
    } else if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      return usageError(kVerb, "unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return usageError(kVerb, "expected one folder DIR");
  if (!haveAdministrator) return usageError(kVerb, "--admin NAME is required");
  const std::string& directory = positional[0];

  try {
    // Refuse what can be refused before asking for the password.
    engine::PostOffice::checkNew(directory, administrator);
    Secret password;
    std::string error;
    if (!readPassword(administrator, true, password, &error)) return failure(kVerb, error);
    engine::PostOffice::create(directory, administrator, password.text());
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Created a post office in '%s' with administrator '%s'.\n", directory.c_str(),
              administrator.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

// postrix-po backup DIR DEST: a consistent copy of a post office in use.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "backup";

constexpr const char* kHelp =
    "Usage: postrix-po backup DIR DEST\n"
    "\n"
    "Copies the post office in DIR to the folder DEST while other processes go\n"
    "on using it: one committed state of the database (SQLite's online backup)\n"
    "and every attachment file that this state names. Mail committed after the\n"
    "backup fixed its state is not in the copy. DEST must not exist (it is made,\n"
    "readable by its owner only) or must be an empty folder; a backup that fails\n"
    "leaves nothing in it. The copy passes 'postrix-po check' and opens like the\n"
    "original; to restore it, put it in place of the post office folder while no\n"
    "process has the post office open.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 copied, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int backupMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 2) return usageError(kVerb, "expected a folder DIR and a folder DEST");
  const std::string& source = positional[0];
  const std::string& destination = positional[1];

  engine::BackupSummary summary;
  try {
    summary = engine::PostOffice::backup(source, destination);
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Backed up the post office in '%s' to '%s' with %zu attachment file%s.\n",
              source.c_str(), destination.c_str(), summary.blobFiles,
              summary.blobFiles == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace postrix::tool

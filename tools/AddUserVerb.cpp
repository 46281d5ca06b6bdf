// postrix-po add-user PO NAME: a new local user.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "add-user";

constexpr const char* kHelp =
    "Usage: postrix-po add-user PO NAME\n"
    "\n"
    "Adds the local user NAME to the post office PO. Its password is read\n"
    "from standard input (one line; from a terminal without echo, asked twice).\n"
    "Names are unique without regard to letter case, and directory entries and\n"
    "mailing lists share them; NAME must be 1 to 1023 bytes long. Put -- before\n"
    "a NAME that begins with '-'.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 added, 1 refused or failed, 2 bad arguments.\n";

// The refusal for a name that holder has.
int nameTaken(const engine::NameHolder& holder) {
  switch (holder.kind) {
    case engine::NameHolder::Kind::kEntry:
      return failure(kVerb, "the directory already holds an entry named '" + holder.name + "'");
    case engine::NameHolder::Kind::kPublicList:
      return failure(kVerb,
                     "the post office already holds a mailing list named '" + holder.name + "'");
    case engine::NameHolder::Kind::kPrivateList:
      break;
  }
  return failure(kVerb, "a user already holds a private mailing list named '" + holder.name + "'");
}

}  // namespace

int addUserMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 2) return usageError(kVerb, "expected a post office PO and a NAME");
  const std::string& directory = positional[0];
  const std::string& name = positional[1];
  if (name.empty()) return failure(kVerb, "the name is empty");
  if (name.size() > engine::kMaxEntryNameBytes) {
    return failure(kVerb, "the name is " + std::to_string(name.size()) + " bytes long; at most " +
                              std::to_string(engine::kMaxEntryNameBytes) + " fit");
  }

  try {
    auto postOffice = engine::PostOffice::open(directory);
    engine::Directory entries(*postOffice);
    if (auto holder = entries.nameHolder(name)) return nameTaken(*holder);
    Secret password;
    std::string error;
    if (!readPassword(name, true, password, &error)) return failure(kVerb, error);
    engine::NewEntry entry;
    entry.name = name;
    entry.type = engine::kEntryTypeLocalUser;
    entry.password = password.text();
    try {
      entries.create(entry);
    } catch (const engine::EngineError& error) {
      // Taken while the password was read: say by what, as above.
      if (error.code() != engine::Errc::kNameAlreadyPresent) throw;
      if (auto holder = entries.nameHolder(name)) return nameTaken(*holder);
      throw;
    }
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  std::printf("Added local user '%s'.\n", name.c_str());
  return kExitOk;
}

}  // namespace postrix::tool

// postrix-po check PO: SQLite's integrity check and the engine's own rules.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "check";

constexpr const char* kHelp =
    "Usage: postrix-po check PO\n"
    "\n"
    "Checks the post office PO (a folder or a postgresql:// URI): SQLite's\n"
    "integrity check of a folder's database, then the post office's own rules:\n"
    "the administrator is a local user of the directory; no message, list\n"
    "member, folder or item refers to something that is gone; stored contents\n"
    "and attachments count their holders right; no orphan contents or\n"
    "attachments are left; every attachment file beside the database is there\n"
    "with its size; every password hash is a well-formed Argon2id hash; no two\n"
    "entries, lists or folders share a name, letter case aside, where one\n"
    "would hide the other. Removes attachment files that nothing names any\n"
    "more (released ones, and orphans older than ten minutes, left by sends\n"
    "that never finished), noting each. Prints every problem found, one a\n"
    "line. Opening a post office of an earlier schema version upgrades it\n"
    "first. A read-only post office (read-only media, or files the account may\n"
    "not write) is checked as it stands, with nothing removed or\n"
    "upgraded. Run it while no other process writes to the post office.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 no problems, 1 problems found or the post office cannot be\n"
    "read, 2 bad arguments.\n";

}  // namespace

int checkMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 1) return usageError(kVerb, "expected one post office PO");
  const std::string& directory = positional[0];

  engine::CheckReport report;
  try {
    auto postOffice = engine::PostOffice::open(directory, engine::Access::kRead);
    if (!postOffice->readOnlyWhy().empty()) {
      report.notes.push_back("the post office is read-only (" + postOffice->readOnlyWhy() +
                             "): checked as it stands, nothing removed");
    }
    engine::CheckReport checked = postOffice->check();
    report.findings = std::move(checked.findings);
    report.notes.insert(report.notes.end(), checked.notes.begin(), checked.notes.end());
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  const std::vector<std::string>& findings = report.findings;
  const std::vector<std::string>& notes = report.notes;
  for (const std::string& note : notes) std::printf("note: %s\n", note.c_str());
  for (const std::string& finding : findings) std::printf("%s\n", finding.c_str());
  if (findings.empty()) {
    std::printf("%s: no problems found.\n", directory.c_str());
    return kExitOk;
  }
  std::printf("%s: %zu problem%s found.\n", directory.c_str(), findings.size(),
              findings.size() == 1 ? "" : "s");
  return kExitFailed;
}

}  // namespace postrix::tool

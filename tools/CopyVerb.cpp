// postrix-po copy SRC DST: a whole post office copied to a new one, of the
// same backend or the other.
#include <cstdio>
#include <string>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "copy";

constexpr const char* kHelp =
    "Usage: postrix-po copy SRC DST\n"
    "\n"
    "Copies the whole post office SRC to DST, a new post office: a folder (SQLite)\n"
    "or a postgresql:// URI, either way round. Everything goes: the directory\n"
    "(passwords as their hashes), mailing lists and their posting setting, the\n"
    "postmaster, the mail domain and addresses, every setting, every mailbox\n"
    "with its folders and messages, read state, IMAP flags and keywords, message\n"
    "ids, UIDs, UIDVALIDITYs and modification sequences (IMAP clients need not\n"
    "resynchronise), attachments (each stored once, as in SRC, and streamed in\n"
    "chunks), and the outbound queue with its retry state.\n"
    "\n"
    "SRC is read in one snapshot while other processes go on using it: the copy\n"
    "holds what was committed before it began. DST must not exist (a folder that\n"
    "is not there or is empty, a schema that is not there): nothing is ever\n"
    "overwritten. DST is made whole or not at all: a copy that fails or is killed\n"
    "leaves no post office there. The progress of tables of 10,000 rows or more\n"
    "(messages, contents, items) goes to stderr.\n"
    "\n"
    "Options:\n"
    "  -q, --quiet  no progress on stderr\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 copied, 1 refused or failed, 2 bad arguments.\n";

}  // namespace

int copyMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  bool quiet = false;
  std::vector<std::string> words;
  bool optionsDone = false;
  for (const std::string& arg : args) {
    if (!optionsDone && (arg == "-q" || arg == "--quiet")) {
      quiet = true;
    } else {
      words.push_back(arg);
      if (arg == "--") optionsDone = true;
    }
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, words, &positional)) return kExitUsage;
  if (positional.size() != 2) {
    return usageError(kVerb, "expected a post office SRC and a new post office DST");
  }
  const std::string& source = positional[0];
  const std::string& destination = positional[1];

  engine::PostOffice::CopySummary summary;
  try {
    summary = engine::PostOffice::copy(
        source, destination, [&](const char* table, int64_t rows, bool done) {
          // Only big tables are told of, as they go and when done.
          if (quiet || rows < engine::PostOffice::kCopyProgressRows) return;
          std::fprintf(stderr, "postrix-po copy: %s: %lld%s\n", table, static_cast<long long>(rows),
                       done ? " copied" : "...");
        });
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  const long long messages = summary.of("mailbox");
  const long long blobs = summary.of("blobs");
  const long long entries = summary.of("entries");
  std::printf(
      "Copied the post office '%s' to '%s': %lld entr%s, %lld message%s, %lld "
      "attachment%s.\n",
      source.c_str(), destination.c_str(), entries, entries == 1 ? "y" : "ies", messages,
      messages == 1 ? "" : "s", blobs, blobs == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace postrix::tool

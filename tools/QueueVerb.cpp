// postrix-po queue PO: the messages waiting in the outbound queue.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "queue";

constexpr const char* kHelp =
    "Usage: postrix-po queue PO\n"
    "\n"
    "Lists the outbound queue of the post office PO: the messages held for\n"
    "directory entries that are not local users. One line per waiting message\n"
    "and recipient, oldest first, with ten fields separated by tabs:\n"
    "\n"
    "  when        the time it was queued, UTC (2026-12-22T14:38:43Z)\n"
    "  recipient   the directory entry it is for\n"
    "  address     the entry's address, where it is to go\n"
    "  sender      the user who sent it\n"
    "  subject     its subject\n"
    "  entry       'present', or 'removed' once the entry has left the directory\n"
    "              (its mail stays queued for the address all the same), or\n"
    "              'outside' for a reply to mail from outside, which has no entry\n"
    "  state       'waiting' (not tried yet) or 'retrying' (tried, and failed\n"
    "              for now: postrix-relayd tries it again)\n"
    "  attempts    how often postrix-relayd tried it\n"
    "  next try    when it is next due, UTC, or 'now'\n"
    "  last error  the smarthost's reply or the fault of the last attempt, or\n"
    "              empty\n"
    "\n"
    "Tabs, line ends and other control characters inside a field are written\n"
    "as \\t, \\n, \\r or \\xHH, and a backslash as \\\\. An empty queue prints\n"
    "nothing. It only reads, so it works on a read-only post office too.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 listed, 1 the post office cannot be read, 2 bad arguments.\n";

std::string utcTime(int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32];
  if (!gmtime_r(&time, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts)) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace

int queueMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  if (!positionalArguments(kVerb, args, &positional)) return kExitUsage;
  if (positional.size() != 1) return usageError(kVerb, "expected one post office PO");

  std::vector<engine::QueuedMessage> queue;
  try {
    queue = engine::PostOffice::open(positional[0], engine::Access::kRead)->outboundQueue();
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  }
  for (const engine::QueuedMessage& message : queue) {
    std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%lld\t%s\t%s\n", utcTime(message.queuedAt).c_str(),
                escapedField(message.recipient).c_str(), escapedField(message.address).c_str(),
                escapedField(message.sender).c_str(), escapedField(message.subject).c_str(),
                message.outside        ? "outside"
                : message.entryRemoved ? "removed"
                                       : "present",
                message.attempts > 0 ? "retrying" : "waiting",
                static_cast<long long>(message.attempts),
                message.nextAttemptAt > 0 ? utcTime(message.nextAttemptAt).c_str() : "now",
                escapedField(message.lastError).c_str());
  }
  if (std::fflush(stdout) != 0) return failure(kVerb, "cannot write the listing");
  return kExitOk;
}

}  // namespace postrix::tool

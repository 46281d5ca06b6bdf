// postrix-po import PO USER [--folder NAME] [--mboxo] [--verbose]
//                    (--mbox FILE | --maildir DIR | FILE.eml...):
// standard mail taken into a user's mailbox.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "message/Error.h"
#include "message/Import.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

constexpr const char* kVerb = "import";

constexpr const char* kHelp =
    "Usage: postrix-po import PO USER [--folder NAME] [--verbose]\n"
    "                         (--mbox FILE [--mboxo] | --maildir PATH | FILE.eml...)\n"
    "\n"
    "Takes standard mail (RFC 5322) into the mailbox of the local user USER of\n"
    "the post office PO, each message with its exact bytes, its read state\n"
    "and its date. A message whose bytes the folder it goes to holds already\n"
    "is not taken again, so an import that was stopped can simply be run again.\n"
    "\n"
    "  --mbox FILE     the messages of an mbox file, into the inbox; the read\n"
    "                  state from its Status: field, the date from its From_ line\n"
    "  --mboxo         FILE quotes only \">From \" lines (the mboxo form): \">>From \"\n"
    "                  stays as it is (by default it loses one \">\", as mboxrd)\n"
    "  --maildir PATH  the messages of a Maildir or Maildir++ tree: its top into\n"
    "                  the inbox, each folder .NAME.SUB into the folder NAME/SUB;\n"
    "                  the read state from flag S, the date from the file's time\n"
    "  FILE.eml...     one message per file, into the inbox, unread\n"
    "  --folder NAME   every message into the folder NAME instead (made if missing)\n"
    "  -v, --verbose   name each message taken once its batch is committed\n"
    "  -h, --help      show this help\n"
    "\n"
    "Messages are committed in batches: an import that is stopped keeps every\n"
    "message it committed, and nothing of one it had not. A message that cannot\n"
    "be taken (a file that cannot be read, an empty message, bytes of an mbox\n"
    "before its first From_ line, a message past the post office's size limit)\n"
    "is reported on stderr with its reason, and the import goes on. On a\n"
    "terminal it shows its progress on stderr.\n"
    "\n"
    "Exit status: 0 every message imported (or there already), 1 a message was\n"
    "skipped, or the import was refused or failed, 2 bad arguments.\n";

enum class Format { kNone, kMbox, kMaildir, kEml };

// A batch is committed at this many messages or bytes, whichever comes first.
constexpr size_t kBatchMessages = 500;
constexpr uint64_t kBatchBytes = 64u << 20;

// Progress on stderr while it is a terminal.
class Progress {
 public:
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void step(size_t read) {
    if (!shown_ || read % 100 != 0) return;
    std::fprintf(stderr, "\r%zu messages read", read);
    pending_ = true;
  }
  // A line of its own, after the progress shown so far.
  void interrupt() {
    if (shown_ && pending_) std::fputc('\n', stderr);
    pending_ = false;
  }
  void done(size_t read) {
    if (!shown_) return;
    std::fprintf(stderr, "\r%zu message%s read\n", read, read == 1 ? "" : "s");
  }

 private:
  bool shown_;
  bool pending_ = false;
};

// The messages read into one folder, committed in batches.
class Importer {
 public:
  Importer(engine::PostOffice& postOffice, int64_t owner, bool verbose)
      : postOffice_(postOffice), owner_(owner), verbose_(verbose) {}

  void add(engine::SpooledMessage message, const message::ImportEnvelope& envelope,
           const std::string& folder) {
    if (batch_ && folder != folder_) {
      commit();
      batch_.reset();
    }
    if (!batch_) {
      batch_.emplace(postOffice_, owner_, folder, engine::TakeInBatch::Mode::kIdempotent);
      folder_ = folder;
    }
    int64_t receivedAt = envelope.receivedAt;
    if (receivedAt <= 0) receivedAt = message.date();
    if (receivedAt <= 0) receivedAt = std::time(nullptr);
    bytes_ += message.size();
    batch_->add(std::move(message), envelope.read, receivedAt);
    origins_.push_back(envelope.origin);
    if (batch_->size() >= kBatchMessages || bytes_ >= kBatchBytes) commit();
  }

  void commit() {
    if (!batch_ || batch_->size() == 0) return;
    const std::vector<engine::TakenIn> taken = batch_->commit();
    for (size_t i = 0; i < taken.size(); ++i) {
      const bool there = taken[i].outcome == engine::TakenIn::Outcome::kAlreadyThere;
      ++(there ? alreadyThere_ : imported_);
      if (verbose_) {
        std::printf("%s\t%s\t%s\t%lld\n", there ? "there" : "taken",
                    escapedField(origins_[i]).c_str(),
                    folder_.empty() ? "INBOX" : escapedField(folder_).c_str(),
                    static_cast<long long>(taken[i].id));
      }
    }
    if (verbose_) std::fflush(stdout);
    origins_.clear();
    bytes_ = 0;
  }

  size_t imported() const { return imported_; }
  size_t alreadyThere() const { return alreadyThere_; }

 private:
  engine::PostOffice& postOffice_;
  int64_t owner_;
  bool verbose_;
  std::optional<engine::TakeInBatch> batch_;
  std::string folder_;
  std::vector<std::string> origins_;
  uint64_t bytes_ = 0;
  size_t imported_ = 0;
  size_t alreadyThere_ = 0;
};

// Spools the current message of reader, in chunks.
engine::SpooledMessage spoolMessage(engine::PostOffice& postOffice,
                                    const engine::TakeInLimits& limits,
                                    message::MailReader& reader) {
  engine::Spool spool(postOffice, limits);
  message::PartSource& content = reader.content();
  std::string buffer(message::kChunkBytes, '\0');
  for (uint64_t offset = 0; offset < reader.size();) {
    const size_t got = content.read(offset, buffer.data(), buffer.size());
    if (got == 0) throw message::MessageError("the file ended before the message");
    spool.write(buffer.data(), got);
    offset += got;
  }
  return spool.finish();
}

}  // namespace

int importMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  std::optional<std::string> folder;
  Format format = Format::kNone;
  std::string source;
  bool mboxo = false;
  bool verbose = false;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsDone || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--mboxo") {
      mboxo = true;
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--folder" || arg == "--mbox" || arg == "--maildir") {
      if (i + 1 == args.size()) return usageError(kVerb, arg + " needs a value");
      const std::string& value = args[++i];
      if (value.empty()) return usageError(kVerb, arg + " needs a value");
      if (arg == "--folder") {
        folder = value;
        continue;
      }
      if (format != Format::kNone) return usageError(kVerb, "give one of --mbox and --maildir");
      format = arg == "--mbox" ? Format::kMbox : Format::kMaildir;
      source = value;
    } else {
      return usageError(kVerb, "unknown option '" + arg + "'");
    }
  }
  if (positional.size() < 2) return usageError(kVerb, "expected a post office PO and a user USER");
  const std::string directory = positional[0];
  const std::string userName = positional[1];
  std::vector<std::string> files(positional.begin() + 2, positional.end());
  if (format == Format::kNone && files.empty()) {
    return usageError(kVerb, "give --mbox FILE, --maildir PATH or .eml files");
  }
  if (format != Format::kNone && !files.empty()) {
    return usageError(kVerb, "give --mbox FILE, --maildir PATH or .eml files, not more than one");
  }
  if (mboxo && format != Format::kMbox) return usageError(kVerb, "--mboxo goes with --mbox");
  if (format == Format::kNone) format = Format::kEml;

  size_t read = 0;
  size_t skipped = 0;
  std::optional<Importer> importer;
  Progress progress;
  auto skip = [&](const std::string& origin, const std::string& reason) {
    progress.interrupt();
    ++skipped;
    std::fprintf(stderr, "postrix-po import: skipped %s: %s\n", escapedField(origin).c_str(),
                 reason.c_str());
  };
  // A failure keeps what was committed before it, and says how much that is.
  auto failed = [&](const std::string& reason) {
    progress.interrupt();
    failure(kVerb, reason);
    if (importer && importer->imported() + importer->alreadyThere() > 0) {
      std::fprintf(stderr,
                   "postrix-po import: %zu messages were committed before; the same import "
                   "run again goes on from there.\n",
                   importer->imported() + importer->alreadyThere());
    }
    return kExitFailed;
  };
  try {
    // The mail files are opened first: a missing one is refused before
    // the post office is touched.
    std::unique_ptr<message::MailReader> reader;
    if (format == Format::kMbox) {
      reader = std::make_unique<message::MboxReader>(
          source, mboxo ? message::MboxQuoting::kMboxo : message::MboxQuoting::kMboxrd);
    } else if (format == Format::kMaildir) {
      reader = std::make_unique<message::MaildirReader>(source);
    } else {
      reader = std::make_unique<message::EmlReader>(files);
    }

    auto postOffice = engine::PostOffice::open(directory, engine::Access::kWrite);
    std::optional<engine::DirectoryEntry> user = engine::Directory(*postOffice).find(userName);
    if (!user) return failure(kVerb, "no user '" + userName + "' in the post office");
    if (user->type != engine::kEntryTypeLocalUser) {
      return failure(kVerb, "'" + user->name + "' is not a local user");
    }
    if (folder && folder->size() > engine::kMaxFolderNameBytes) {
      return failure(kVerb, "the folder name '" + *folder + "' is longer than " +
                                std::to_string(engine::kMaxFolderNameBytes) + " bytes");
    }
    const engine::TakeInLimits limits = engine::takeInLimits(*postOffice);
    importer.emplace(*postOffice, user->id, verbose);
    while (reader->next()) {
      progress.step(++read);
      const message::ImportEnvelope& envelope = reader->envelope();
      if (!reader->problem().empty()) {
        skip(envelope.origin, reader->problem());
        continue;
      }
      const std::string target = folder ? *folder : envelope.folder;
      if (target.size() > engine::kMaxFolderNameBytes) {
        skip(envelope.origin, "its folder name '" + target + "' is longer than " +
                                  std::to_string(engine::kMaxFolderNameBytes) + " bytes");
        continue;
      }
      std::optional<engine::SpooledMessage> spooled;
      try {
        spooled.emplace(spoolMessage(*postOffice, limits, *reader));
      } catch (const engine::EngineError& error) {
        if (error.code() != engine::Errc::kMaximumExceeded) throw;
        skip(envelope.origin, "larger than the post office takes (" +
                                  std::to_string(limits.maxMessageBytes) + " bytes)");
        continue;
      } catch (const message::MessageError& error) {
        skip(envelope.origin, error.what());  // its file failed or changed while read
        continue;
      }
      importer->add(std::move(*spooled), envelope, target);
    }
    importer->commit();
    progress.done(read);
    std::printf("Imported %zu message%s of %zu into '%s'", importer->imported(),
                importer->imported() == 1 ? "" : "s", read, user->name.c_str());
    if (importer->alreadyThere() > 0) std::printf(", %zu there already", importer->alreadyThere());
    if (skipped > 0) std::printf(", %zu skipped", skipped);
    std::printf(".\n");
    return skipped > 0 ? kExitFailed : kExitOk;
  } catch (const engine::EngineError& error) {
    return failed(error.what());
  } catch (const message::MessageError& error) {
    return failed(error.what());
  } catch (const std::invalid_argument& error) {
    return failed(error.what());
  }
}

}  // namespace postrix::tool

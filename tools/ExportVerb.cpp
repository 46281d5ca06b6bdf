// postrix-po export PO USER [--inbox] [--sent] [--folder NAME]...
//                    (--mbox PATH | --maildir PATH | --eml PATH):
// a user's mail written out as standard mail.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "message/Address.h"
#include "message/Error.h"
#include "message/Export.h"
#include "message/Render.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/engine/Types.h"
#include "tools/Tool.h"

namespace postrix::tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVerb = "export";

constexpr const char* kHelp =
    "Usage: postrix-po export PO USER [--inbox] [--sent] [--folder NAME]...\n"
    "                         (--mbox PATH | --maildir PATH | --eml PATH)\n"
    "\n"
    "Writes the mail of the local user USER of the post office PO as\n"
    "standard mail (RFC 5322), each message in the one form the post office\n"
    "keeps for it, with its read state and date. Without --inbox, --sent or\n"
    "--folder it writes all of it: the inbox as INBOX, the copies of what USER\n"
    "sent as Sent, and each of USER's folders under its own name.\n"
    "\n"
    "  --mbox PATH     one mbox file (mboxrd) per folder: with one folder chosen,\n"
    "                  PATH is that file; otherwise PATH is a new folder holding\n"
    "                  INBOX, Sent and a file per folder. Read state in Status:.\n"
    "  --maildir PATH  a Maildir++ tree at PATH: the inbox at its top, Sent and\n"
    "                  each folder as .NAME; read mail in cur/ with flag S,\n"
    "                  unread mail in new/.\n"
    "  --eml PATH      a new folder holding a folder per mail folder, and in it\n"
    "                  one NNNNNN.eml file per message, in arrival order.\n"
    "  --inbox         write the inbox\n"
    "  --sent          write the copies of what USER sent\n"
    "  --folder NAME   write the folder NAME (letter case aside); may be repeated\n"
    "  -h, --help      show this help\n"
    "\n"
    "PATH must not exist yet (or be an empty folder, for --maildir and --eml).\n"
    "It only reads, so it works while the post office is in use (each folder is\n"
    "read as it stands when its turn comes) and on a read-only post office. On a\n"
    "terminal it shows its progress on stderr. An export that fails removes what\n"
    "it wrote and leaves no half-written file.\n"
    "\n"
    "Exit status: 0 written, 1 refused or failed, 2 bad arguments.\n";

enum class Format { kNone, kMbox, kMaildir, kEml };

// Messages read from the mailbox per call.
constexpr int kPageSize = 500;

// One mail folder to write: the inbox, the log or a filed folder.
struct Source {
  engine::Place place = engine::Place::kInbox;
  int64_t folderId = 0;
  std::string name;  // as it is written out: INBOX, Sent or the folder's name
};

// A message of the post office as the export writers take it.
class StoredForm final : public message::MessageContent {
 public:
  explicit StoredForm(const engine::StandardMessage& message) : message_(message) {}
  void writeTo(message::ByteSink& sink) const override { message_.writeStandardForm(sink); }

 private:
  const engine::StandardMessage& message_;
};

// What an export made, removed again unless dismissed.
class ExportCleanup {
 public:
  ExportCleanup(fs::path path, bool made) : path_(std::move(path)), made_(made) {}
  ~ExportCleanup() {
    if (dismissed_) return;
    std::error_code ignored;
    if (made_) {
      fs::remove_all(path_, ignored);
    } else if (fs::is_directory(path_, ignored)) {
      for (const auto& entry : fs::directory_iterator(path_, ignored)) {
        fs::remove_all(entry.path(), ignored);
      }
    }
  }
  void dismiss() { dismissed_ = true; }

 private:
  fs::path path_;
  bool made_;
  bool dismissed_ = false;
};

// A folder's name as one path part of an mbox or .eml tree: "/" in a name
// makes a level; control characters and a leading dot become "_", so no part
// names anything outside PATH.
fs::path treePath(std::string_view name) {
  fs::path path;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    std::string part(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    for (char& c : part) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    }
    if (part.empty() || part == "." || part == "..") part = "_" + part;
    if (part[0] == '.') part[0] = '_';
    path /= part;
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
}

// A folder's name as Maildir++ takes it: "/" separates levels, and a "." that
// Maildir++ reserves for that becomes "_", as does an empty level.
std::string maildirName(std::string_view name) {
  std::string out;
  bool levelEmpty = true;
  for (char c : name) {
    if (c == '/') {
      if (levelEmpty) out += '_';
      out += '/';
      levelEmpty = true;
      continue;
    }
    out += (c == '.' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
    levelEmpty = false;
  }
  if (levelEmpty) out += '_';
  return out;
}

// Progress on stderr while it is a terminal.
class Progress {
 public:
  Progress() : shown_(::isatty(STDERR_FILENO) == 1) {}
  void step(const std::string& folder, size_t count) {
    if (!shown_ || (count % 100 != 0)) return;
    std::fprintf(stderr, "\r%s: %zu messages", folder.c_str(), count);
  }
  void folderDone(const std::string& folder, size_t count) {
    if (!shown_) return;
    std::fprintf(stderr, "\r%s: %zu message%s\n", folder.c_str(), count, count == 1 ? "" : "s");
  }

 private:
  bool shown_;
};

// Ends the export on a signal without leaving a file half-written. SIGBUS
// is a read the disk failed under the mapped database
// (PostOffice::mapForBulkReads): a failure, with its reason. An interrupt,
// a hang-up or a termination ends it as the signal would have.
void onSignal(int signal) {
  message::removeUnfinishedFiles();
  if (signal == SIGBUS) {
    static constexpr char kReason[] =
        "postrix-po export: cannot read the post office: the disk failed a read of its "
        "database\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kReason, sizeof kReason - 1);
    ::_exit(kExitFailed);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// onSignal handles the signals above while it lives.
class SignalCleanup {
 public:
  SignalCleanup() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &saved_[i]);
  }
  ~SignalCleanup() {
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  static constexpr int kSignals[] = {SIGBUS, SIGINT, SIGHUP, SIGTERM};
  struct sigaction saved_[std::size(kSignals)];
};

// Writes each message of source, oldest first, through write: read a page
// at a time, each page in one read transaction (one snapshot, no message
// opened on its own).
template <class Write>
size_t eachMessage(engine::Mailbox& mailbox, const Source& source, Progress& progress,
                   Write&& write) {
  size_t count = 0;
  mailbox.forEachMessage(source.place, source.folderId, 0, kPageSize,
                         [&](const engine::StandardMessage& message) {
                           write(message);
                           progress.step(source.name, ++count);
                         });
  progress.folderDone(source.name, count);
  return count;
}

}  // namespace

int exportMain(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::vector<std::string> positional;
  std::vector<std::string> folderNames;
  bool inbox = false;
  bool sent = false;
  Format format = Format::kNone;
  std::string target;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](const char* option) -> std::optional<std::string> {
      if (i + 1 == args.size()) {
        usageError(kVerb, std::string(option) + " needs a value");
        return std::nullopt;
      }
      return args[++i];
    };
    if (optionsDone || arg.empty() || arg[0] != '-') {
      positional.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--inbox") {
      inbox = true;
    } else if (arg == "--sent") {
      sent = true;
    } else if (arg == "--folder") {
      auto name = value("--folder");
      if (!name) return kExitUsage;
      folderNames.push_back(*name);
    } else if (arg == "--mbox" || arg == "--maildir" || arg == "--eml") {
      if (format != Format::kNone) {
        return usageError(kVerb, "give one of --mbox, --maildir and --eml");
      }
      auto path = value(arg.c_str());
      if (!path) return kExitUsage;
      if (path->empty()) return usageError(kVerb, arg + " needs a PATH");
      format = arg == "--mbox"      ? Format::kMbox
               : arg == "--maildir" ? Format::kMaildir
                                    : Format::kEml;
      target = *path;
    } else {
      return usageError(kVerb, "unknown option '" + arg + "'");
    }
  }
  if (positional.size() != 2) return usageError(kVerb, "expected a post office PO and a user USER");
  if (format == Format::kNone) return usageError(kVerb, "give one of --mbox, --maildir and --eml");
  const std::string& directory = positional[0];
  const std::string& userName = positional[1];
  const bool all = !inbox && !sent && folderNames.empty();

  // PATH: new, or for a folder tree an empty folder.
  const fs::path path = target;
  std::error_code error;
  bool made = true;
  if (fs::symlink_status(path, error).type() != fs::file_type::not_found) {
    if (format == Format::kMbox || !fs::is_directory(path, error) || !fs::is_empty(path, error)) {
      return failure(kVerb, "'" + target + "' exists" +
                                (format == Format::kMbox ? "" : " and is not an empty folder"));
    }
    made = false;
  }

  try {
    const SignalCleanup signals;
    auto postOffice = engine::PostOffice::open(directory, engine::Access::kRead);
    // It reads every page of the mail it writes, once: mapped, not read
    // page by page (SIGBUS, should the disk fail a read, is handled).
    postOffice->mapForBulkReads();
    std::optional<engine::DirectoryEntry> user = engine::Directory(*postOffice).find(userName);
    if (!user) return failure(kVerb, "no user '" + userName + "' in the post office");
    if (user->type != engine::kEntryTypeLocalUser) {
      return failure(kVerb, "'" + user->name + "' is not a local user");
    }
    engine::Session session(*postOffice, user->id);
    engine::Mailbox mailbox(session);

    std::vector<Source> sources;
    if (all || inbox) sources.push_back({engine::Place::kInbox, 0, "INBOX"});
    if (all || sent) sources.push_back({engine::Place::kLog, 0, "Sent"});
    if (all) {
      for (int64_t after = 0;;) {
        const std::vector<engine::Folder> page = mailbox.folders(after, kPageSize);
        for (const engine::Folder& folder : page) {
          sources.push_back({engine::Place::kFolder, folder.id, folder.name});
          after = folder.id;
        }
        if (page.size() < static_cast<size_t>(kPageSize)) break;
      }
    }
    for (const std::string& name : folderNames) {
      std::optional<int64_t> id = mailbox.findFolder(name);
      if (!id) return failure(kVerb, "'" + user->name + "' has no folder '" + name + "'");
      sources.push_back({engine::Place::kFolder, *id, name});
    }
    // A filed folder may carry a name the inbox or the log is written under.
    for (Source& source : sources) {
      if (source.place != engine::Place::kFolder) continue;
      for (const Source& other : sources) {
        if (other.place != engine::Place::kFolder &&
            strcasecmp(source.name.c_str(), other.name.c_str()) == 0) {
          source.name += " (folder)";
        }
      }
    }

    engine::Addresses addresses(*postOffice);
    // Senders' addresses, each looked up once an export.
    std::unordered_map<int64_t, std::string> senders;
    auto envelopeOf = [&](const engine::StandardMessage& message) {
      message::ExportEnvelope envelope;
      envelope.receivedAt = message.sentAt();
      envelope.read = !message.unread();
      if (message.takenIn()) {
        // Mail from outside: its own sender's address and its arrival.
        const engine::Message opened = mailbox.open(message.id());
        if (const engine::TakenInMessage* takenIn = opened.takenIn()) {
          envelope.receivedAt = takenIn->receivedAt;
          if (!takenIn->map.envelopes.empty()) {
            const message::Envelope& fields = takenIn->map.envelopes[0];
            for (const auto* list : {&fields.from, &fields.sender}) {
              for (const message::MailAddress& address : *list) {
                if (envelope.sender.empty() && message::isValidAddress(address.address)) {
                  envelope.sender = address.address;
                }
              }
            }
          }
        }
      } else if (const int64_t sender = message.senderId(); sender != 0) {
        auto [known, added] = senders.try_emplace(sender);
        if (added) known->second = addresses.primaryAddress({sender, 0}).value_or(std::string());
        envelope.sender = known->second;
      }
      return envelope;
    };

    ExportCleanup cleanup(path, made);
    Progress progress;
    size_t total = 0;
    const bool oneFile = format == Format::kMbox && sources.size() == 1;
    if (format == Format::kMbox) {
      if (!oneFile && made) fs::create_directories(path);
      for (const Source& source : sources) {
        const fs::path file = oneFile ? path : path / treePath(source.name);
        if (!oneFile) fs::create_directories(file.parent_path());
        message::MboxWriter writer(file.string());
        total +=
            eachMessage(mailbox, source, progress, [&](const engine::StandardMessage& message) {
              writer.add(StoredForm(message), envelopeOf(message));
            });
        writer.commit();
      }
    } else if (format == Format::kMaildir) {
      message::MaildirWriter writer(target);
      for (const Source& source : sources) {
        const std::string folder =
            source.place == engine::Place::kInbox ? std::string() : maildirName(source.name);
        writer.folderPath(folder);
        total +=
            eachMessage(mailbox, source, progress, [&](const engine::StandardMessage& message) {
              writer.add(StoredForm(message), envelopeOf(message), folder);
            });
      }
    } else {
      for (const Source& source : sources) {
        const fs::path folder = path / treePath(source.name);
        fs::create_directories(folder);
        size_t n = 0;
        total +=
            eachMessage(mailbox, source, progress, [&](const engine::StandardMessage& message) {
              char name[32];
              std::snprintf(name, sizeof name, "%06zu.eml", ++n);
              message::writeEml((folder / name).string(), StoredForm(message), envelopeOf(message));
            });
        engine::syncFolder(folder);
      }
    }
    if (!oneFile) engine::syncFolder(path);
    engine::syncFolder(path.has_parent_path() ? fs::absolute(path).parent_path()
                                              : fs::current_path());
    cleanup.dismiss();
    std::printf("Exported %zu message%s of '%s' to '%s'.\n", total, total == 1 ? "" : "s",
                user->name.c_str(), target.c_str());
    return kExitOk;
  } catch (const engine::EngineError& error) {
    return failure(kVerb, error.what());
  } catch (const message::MessageError& error) {
    return failure(kVerb, error.what());
  } catch (const fs::filesystem_error& error) {
    return failure(kVerb, error.what());
  } catch (const std::invalid_argument& error) {
    return failure(kVerb, error.what());
  }
}

}  // namespace postrix::tool

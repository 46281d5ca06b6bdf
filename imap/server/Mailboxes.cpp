// The commands of the authenticated state (RFC 3501 6.3): SELECT, EXAMINE,
// CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB, STATUS and
// APPEND; NAMESPACE (RFC 2342). Names travel as modified UTF-7, or UTF-8
// after ENABLE UTF8=ACCEPT (FolderNames.h); the engine's FolderView works
// in IMAP names.
#include <strings.h>

#include <algorithm>

#include "imap/FolderNames.h"
#include "imap/SequenceSet.h"
#include "imap/server/Flags.h"
#include "imap/server/Incoming.h"
#include "imap/server/Session.h"

namespace postrix::imap {

std::optional<std::string> Session::imapName(const std::string& wire) const {
  return mailboxFromWire(wire, utf8_);
}

std::string Session::wireName(const std::string& imapName) const {
  return mailboxToWire(imapName, utf8_);
}

void Session::deselect() {
  snapshot_.reset();
  known_.clear();
  pendingExpunges_.clear();
  selectedName_.clear();
  connection_.setTick({});
  if (state_ == State::kSelected) state_ = State::kAuthenticated;
}

// RFC 3501 6.3.1, 6.3.2; RFC 7162's CONDSTORE and QRESYNC parameters.
asio::awaitable<void> Session::select(const Command& command, bool readOnly) {
  const auto& arguments = std::get<MailboxArguments>(command.arguments);
  if (arguments.qresync && !qresync_) {
    co_await finish(command.tag, Status::kBad, "", "QRESYNC needs ENABLE QRESYNC first");
    co_return;
  }
  deselect();
  // A post office that cannot be written selects as EXAMINE does (RFC 3501
  // 6.3.1: [READ-ONLY]).
  const bool examine = readOnly;
  if (!postOffice_.readOnlyWhy().empty()) readOnly = true;
  if (arguments.condstore) condstore_ = true;
  const std::optional<std::string> name = imapName(arguments.mailbox);
  const std::optional<engine::FolderRef> folder = name ? view_->find(*name) : std::nullopt;
  if (!folder) {
    co_await finish(command.tag, Status::kNo, "NONEXISTENT", "No such mailbox");
    co_return;
  }
  snapshot_ = view_->snapshot(*folder);
  known_ = snapshot_->messages;
  readOnly_ = readOnly;
  selectedName_ = *name;
  state_ = State::kSelected;

  std::vector<std::string> flags = systemFlagNames();
  uint32_t firstUnseen = 0;
  for (size_t i = 0; i < known_.size(); ++i) {
    for (const std::string& keyword : known_[i].flags.keywords) {
      const bool listed = std::any_of(flags.begin(), flags.end(), [&](const std::string& f) {
        return ::strcasecmp(f.c_str(), keyword.c_str()) == 0;
      });
      if (!listed) flags.push_back(keyword);
    }
    if (!firstUnseen && !(known_[i].flags.system & engine::kFlagSeen)) firstUnseen = i + 1;
  }
  out_.untagged().atom("FLAGS");
  writeFlags(out_, flags).end();
  out_.untagged().atom("OK").openBracket().atom("PERMANENTFLAGS");
  if (readOnly) {
    out_.open().close();
  } else {
    std::vector<std::string> permanent = flags;
    permanent.push_back("\\*");
    writeFlags(out_, permanent);
  }
  out_.closeBracket().text("Flags permitted");
  out_.untagged().number(known_.size()).atom("EXISTS").end();
  out_.untagged().number(0).atom("RECENT").end();
  if (firstUnseen) {
    out_.status("*", Status::kOk, code("UNSEEN", {std::to_string(firstUnseen)}),
                "First unseen message");
  }
  out_.status("*", Status::kOk, code("UIDVALIDITY", {std::to_string(folder->uidValidity)}),
              "UIDs valid");
  out_.status("*", Status::kOk, code("UIDNEXT", {std::to_string(snapshot_->uidNext)}),
              "Predicted next UID");
  out_.status("*", Status::kOk, code("HIGHESTMODSEQ", {std::to_string(snapshot_->highestModseq)}),
              "Highest");
  // QRESYNC (RFC 7162 3.2.5.1): what left since the client's modseq (of the
  // UIDs it knows, when it says), then what changed or arrived since.
  if (arguments.qresync && arguments.qresync->uidValidity == folder->uidValidity) {
    const QresyncParameters& known = *arguments.qresync;
    const uint32_t largest = known_.empty() ? 0 : known_.back().uid;
    if (const auto left = view_->allVanishedSince(*folder, known.modseq)) {
      std::vector<uint32_t> vanished;
      for (uint32_t uid : *left) {
        if (known.knownUids && !contains(*known.knownUids, uid, std::max(largest, uid))) continue;
        vanished.push_back(uid);
      }
      writeVanished(vanished, true);
    } else {
      // The folder no longer keeps all that left since the client's
      // modseq: every UID not in it is told (of those the client knows).
      writeAllAbsent(known.knownUids ? &*known.knownUids : nullptr);
    }
    for (size_t i = 0; i < known_.size(); ++i) {
      if (known_[i].modseq > known.modseq) {
        writeFlagsFetch(static_cast<uint32_t>(i + 1), known_[i], true);
        if (out_.size() >= net::Connection::kFlushBytes) co_await connection_.queue(out_.take());
      }
    }
  }
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, readOnly ? "READ-ONLY" : "READ-WRITE",
                  examine ? "EXAMINE completed" : "SELECT completed");
}

// RFC 3501 6.3.3
asio::awaitable<void> Session::create(const Command& command) {
  const auto& arguments = std::get<MailboxArguments>(command.arguments);
  const std::optional<std::string> name = imapName(arguments.mailbox);
  if (!name) {
    co_await finish(command.tag, Status::kNo, "CANNOT", "That name is not a valid mailbox name");
    co_return;
  }
  view_->create(*name);
  co_await finish(command.tag, Status::kOk, "", "CREATE completed");
}

// RFC 3501 6.3.4: the folder and its messages; its children stay.
asio::awaitable<void> Session::remove(const Command& command) {
  const auto& arguments = std::get<MailboxArguments>(command.arguments);
  const std::optional<std::string> name = imapName(arguments.mailbox);
  if (!name) {
    co_await finish(command.tag, Status::kNo, "NONEXISTENT", "No such mailbox");
    co_return;
  }
  view_->remove(*name);
  co_await finish(command.tag, Status::kOk, "", "DELETE completed");
  if (state_ == State::kSelected) co_await sendUpdates(true);
}

// RFC 3501 6.3.5
asio::awaitable<void> Session::rename(const Command& command) {
  const auto& arguments = std::get<RenameArguments>(command.arguments);
  const std::optional<std::string> from = imapName(arguments.from);
  const std::optional<std::string> to = imapName(arguments.to);
  if (!from || !to) {
    co_await finish(command.tag, Status::kNo, "CANNOT", "That name is not a valid mailbox name");
    co_return;
  }
  view_->rename(*from, *to);
  co_await finish(command.tag, Status::kOk, "", "RENAME completed");
}

// RFC 3501 6.3.6, 6.3.7
asio::awaitable<void> Session::subscribe(const Command& command, bool subscribe) {
  const auto& arguments = std::get<MailboxArguments>(command.arguments);
  const std::optional<std::string> name = imapName(arguments.mailbox);
  if (!name) {
    co_await finish(command.tag, Status::kNo, "CANNOT", "That name is not a valid mailbox name");
    co_return;
  }
  if (subscribe) {
    view_->subscribe(*name);
  } else {
    view_->unsubscribe(*name);
  }
  co_await finish(command.tag, Status::kOk, "",
                  subscribe ? "SUBSCRIBE completed" : "UNSUBSCRIBE completed");
}

// RFC 3501 6.3.8, 6.3.9, with RFC 5258's selection and return options
// (SUBSCRIBED, REMOTE, which changes nothing here, RECURSIVEMATCH,
// CHILDREN), RFC 6154's SPECIAL-USE and RFC 5819's STATUS. Special-use and
// children attributes are always given.
asio::awaitable<void> Session::list(const Command& command, bool lsub) {
  const auto& arguments = std::get<ListArguments>(command.arguments);
  const auto has = [](const std::vector<std::string>& options, const char* option) {
    return std::find(options.begin(), options.end(), option) != options.end();
  };
  const auto allKnown = [](const std::vector<std::string>& options,
                           std::initializer_list<std::string_view> known) {
    return std::all_of(options.begin(), options.end(), [&](const std::string& option) {
      return std::find(known.begin(), known.end(), option) != known.end();
    });
  };
  if (!allKnown(arguments.selectOptions,
                {"SUBSCRIBED", "REMOTE", "RECURSIVEMATCH", "SPECIAL-USE"}) ||
      !allKnown(arguments.returnOptions, {"SUBSCRIBED", "CHILDREN", "SPECIAL-USE", "STATUS"})) {
    co_await finish(command.tag, Status::kBad, "", "Unknown LIST option");
    co_return;
  }
  const bool recursive = has(arguments.selectOptions, "RECURSIVEMATCH");
  if (recursive && !has(arguments.selectOptions, "SUBSCRIBED")) {
    // RFC 5258 3: RECURSIVEMATCH only with an option it refines.
    co_await finish(command.tag, Status::kBad, "", "RECURSIVEMATCH needs SUBSCRIBED");
    co_return;
  }
  const bool withStatus = !arguments.statusItems.empty();
  const bool withSize = std::find(arguments.statusItems.begin(), arguments.statusItems.end(),
                                  StatusItem::kSize) != arguments.statusItems.end();
  const bool onlySubscribed = lsub || has(arguments.selectOptions, "SUBSCRIBED");
  const bool onlySpecial = has(arguments.selectOptions, "SPECIAL-USE");
  const bool showSubscribed =
      !lsub && (onlySubscribed || has(arguments.returnOptions, "SUBSCRIBED"));
  const char* word = lsub ? "LSUB" : "LIST";

  std::vector<engine::FolderInfo> folders;
  bool read = false;
  for (const std::string& pattern : arguments.patterns) {
    if (pattern.empty()) {
      // The delimiter and the root of the reference (RFC 3501 6.3.8).
      out_.untagged().atom(word).open().atom("\\Noselect").close().quoted("/").quoted("").end();
      continue;
    }
    const std::optional<std::string> joined =
        mailboxFromWire(joinListPattern(arguments.reference, pattern), utf8_);
    if (!joined) continue;
    if (!read) {
      // The selection SUBSCRIBED (and LSUB) lists the names subscribed to
      // whose folder is gone too (RFC 5258 3.1, RFC 3501 6.3.9).
      folders = view_->folders(onlySubscribed);
      read = true;
    }
    for (const engine::FolderInfo& folder : folders) {
      if (!matchesListPattern(folder.name, *joined)) continue;
      const uint32_t a = folder.attributes;
      // RECURSIVEMATCH: a folder with a subscribed folder below it is
      // listed too, with CHILDINFO (RFC 5258 3.5).
      bool subscribedBelow = false;
      if (recursive) {
        const std::string prefix = folder.name + "/";
        subscribedBelow = std::any_of(folders.begin(), folders.end(), [&](const auto& other) {
          return (other.attributes & engine::kFolderSubscribed) && other.name.starts_with(prefix);
        });
      }
      if (onlySubscribed && !(a & engine::kFolderSubscribed) && !subscribedBelow) continue;
      const uint32_t special =
          engine::kFolderSent | engine::kFolderDrafts | engine::kFolderTrash | engine::kFolderJunk;
      if (onlySpecial && !(a & special)) continue;
      out_.untagged().atom(word).open();
      if (a & engine::kFolderNonExistent) {
        // LIST-EXTENDED's \NonExistent implies \Noselect, which LSUB
        // gives instead.
        out_.atom(lsub ? "\\Noselect" : "\\NonExistent");
      } else if (a & engine::kFolderNoSelect) {
        out_.atom("\\Noselect");
      }
      if (a & engine::kFolderHasChildren) out_.atom("\\HasChildren");
      if (a & engine::kFolderHasNoChildren) out_.atom("\\HasNoChildren");
      if (a & engine::kFolderSent) out_.atom("\\Sent");
      if (a & engine::kFolderDrafts) out_.atom("\\Drafts");
      if (a & engine::kFolderTrash) out_.atom("\\Trash");
      if (a & engine::kFolderJunk) out_.atom("\\Junk");
      if (showSubscribed && (a & engine::kFolderSubscribed)) out_.atom("\\Subscribed");
      out_.close().quoted("/").astring(wireName(folder.name));
      if (subscribedBelow) {
        out_.open().string("CHILDINFO").open().string("SUBSCRIBED").close().close();
      }
      out_.end();
      if (withStatus && !lsub && !(a & engine::kFolderNoSelect)) {
        // RFC 5819: its STATUS right after it; one removed meanwhile has
        // none.
        std::optional<engine::FolderStatus> status;
        try {
          status = view_->status(folder.name, withSize);
        } catch (const engine::EngineError& e) {
          if (e.code() != engine::Errc::kNameNotFound) throw;
        }
        if (status) writeStatus(wireName(folder.name), *status, arguments.statusItems);
      }
      if (out_.size() >= net::Connection::kFlushBytes) co_await connection_.queue(out_.take());
    }
  }
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", lsub ? "LSUB completed" : "LIST completed");
}

// RFC 2342: one personal namespace, no others.
asio::awaitable<void> Session::namespaces(const Command& command) {
  out_.untagged().atom("NAMESPACE").open().open().quoted("").quoted("/").close().close();
  out_.nil().nil().end();
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "NAMESPACE completed");
}

// "* STATUS mailbox (items)", mailbox as the client wrote it.
void Session::writeStatus(const std::string& mailbox, const engine::FolderStatus& status,
                          const std::vector<StatusItem>& items) {
  out_.untagged().atom("STATUS").astring(mailbox).open();
  for (StatusItem item : items) {
    switch (item) {
      case StatusItem::kMessages:
        out_.atom("MESSAGES").number(status.messages);
        break;
      case StatusItem::kRecent:
        out_.atom("RECENT").number(0);
        break;
      case StatusItem::kUidNext:
        out_.atom("UIDNEXT").number(status.uidNext);
        break;
      case StatusItem::kUidValidity:
        out_.atom("UIDVALIDITY").number(status.uidValidity);
        break;
      case StatusItem::kUnseen:
        out_.atom("UNSEEN").number(status.unseen);
        break;
      case StatusItem::kHighestModseq:
        out_.atom("HIGHESTMODSEQ").number(status.highestModseq);
        break;
      case StatusItem::kSize:
        out_.atom("SIZE").number(status.size);
        break;
    }
  }
  out_.close().end();
}

// RFC 3501 6.3.10, with RFC 7162's HIGHESTMODSEQ and RFC 8438's SIZE.
asio::awaitable<void> Session::status(const Command& command) {
  const auto& arguments = std::get<StatusArguments>(command.arguments);
  const std::optional<std::string> name = imapName(arguments.mailbox);
  if (!name) {
    co_await finish(command.tag, Status::kNo, "NONEXISTENT", "No such mailbox");
    co_return;
  }
  if (std::find(arguments.items.begin(), arguments.items.end(), StatusItem::kHighestModseq) !=
      arguments.items.end()) {
    condstore_ = true;
  }
  const bool withSize = std::find(arguments.items.begin(), arguments.items.end(),
                                  StatusItem::kSize) != arguments.items.end();
  writeStatus(arguments.mailbox, view_->status(*name, withSize), arguments.items);
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "STATUS completed");
}

// RFC 3501 6.3.11, with UIDPLUS's APPENDUID (RFC 4315). The message is
// stored as the client sent it, byte for byte.
asio::awaitable<void> Session::append(const Command& command, Incoming& incoming) {
  const auto& arguments = std::get<AppendArguments>(command.arguments);
  const std::optional<std::string> name = imapName(arguments.mailbox);
  const std::optional<engine::MessageFlags> flags = flagsFromClient(arguments.flags);
  if (!flags) {
    co_await finish(command.tag, Status::kBad, "", "Unknown system flag");
    co_return;
  }
  if (!name) {
    co_await finish(command.tag, Status::kNo, "TRYCREATE", "No such mailbox");
    co_return;
  }
  std::optional<int64_t> date;
  if (arguments.internalDate) date = arguments.internalDate->seconds;
  std::pair<uint32_t, uint32_t> added;
  bool missing = false;
  try {
    if (incoming.spool >= 0) {
      SpoolSource source(incoming.spool, incoming.spoolSize);
      added = view_->append(*name, source, incoming.spoolSize, *flags, date);
    } else {
      message::StringSource source(arguments.message);
      added = view_->append(*name, source, arguments.message.size(), *flags, date);
    }
  } catch (const engine::EngineError& e) {
    if (e.code() != engine::Errc::kNameNotFound) throw;
    missing = true;
  }
  if (missing) {
    co_await finish(command.tag, Status::kNo, "TRYCREATE", "No such mailbox");
    co_return;
  }
  if (state_ == State::kSelected) co_await sendUpdates(true);
  const std::string validity = std::to_string(added.first), uid = std::to_string(added.second);
  const std::string appendUid = code("APPENDUID", {validity, uid});
  co_await finish(command.tag, Status::kOk, appendUid, "APPEND completed");
}

}  // namespace postrix::imap

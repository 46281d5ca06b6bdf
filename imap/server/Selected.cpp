// The selected state (RFC 3501 6.4): CHECK, CLOSE, EXPUNGE (and UID
// EXPUNGE, RFC 4315), STORE, COPY, MOVE (RFC 6851), UNSELECT (RFC 3691),
// IDLE (RFC 2177), and the untagged responses that tell the client what
// others changed in its folder (7.3.1 EXISTS, 7.4.1 EXPUNGE, 7.4.2 FETCH).
#include <algorithm>

#include "imap/SequenceSet.h"
#include "imap/server/Flags.h"
#include "imap/server/Session.h"
#include "net/Server.h"

namespace postrix::imap {

size_t indexOf(const std::vector<engine::FolderEntry>& entries, uint32_t uid) {
  auto it = std::lower_bound(entries.begin(), entries.end(), uid,
                             [](const engine::FolderEntry& e, uint32_t u) { return e.uid < u; });
  return it != entries.end() && it->uid == uid ? static_cast<size_t>(it - entries.begin())
                                               : std::string::npos;
}

std::optional<std::vector<uint32_t>> Session::resolve(const SequenceSet& set, bool uid) const {
  if (uid) {
    std::vector<uint32_t> uids;
    uids.reserve(known_.size());
    for (const engine::FolderEntry& entry : known_) uids.push_back(entry.uid);
    return resolveUids(set, uids);
  }
  ResolvedSet resolved = resolveSequenceNumbers(set, static_cast<uint32_t>(known_.size()));
  if (resolved.outOfRange) return std::nullopt;
  return std::move(resolved.numbers);
}

engine::UidSet Session::uidSet(const std::vector<uint32_t>& numbers) const {
  engine::UidSet set;
  for (uint32_t number : numbers) {
    const uint32_t uid = known_[number - 1].uid;
    if (!set.empty() && set.back().last + 1 == uid) {
      set.back().last = uid;
    } else {
      set.push_back({uid, uid});
    }
  }
  return set;
}

void Session::writeFlagsFetch(uint32_t number, const engine::FolderEntry& entry, bool withUid) {
  out_.untagged().number(number).atom("FETCH").open();
  if (withUid || qresync_) out_.atom("UID").number(entry.uid);
  out_.atom("FLAGS");
  writeFlags(out_, flagsForClient(entry.flags));
  if (condstore_) out_.atom("MODSEQ").open().number(entry.modseq).close();
  out_.close().end();
}

void Session::writeVanished(const std::vector<uint32_t>& ascending, bool earlier) {
  if (ascending.empty()) return;
  out_.untagged().atom("VANISHED");
  if (earlier) out_.open().atom("EARLIER").close();
  out_.atom(compactSet(ascending)).end();
}

void Session::writeAllAbsent(const SequenceSet* within) {
  if (!snapshot_ || snapshot_->uidNext <= 1) return;
  using Interval = std::pair<uint32_t, uint32_t>;  // first, last
  // The UIDs below UIDNEXT held by neither, as intervals.
  std::vector<uint32_t> present;
  present.reserve(known_.size() + snapshot_->messages.size());
  for (const engine::FolderEntry& entry : known_) present.push_back(entry.uid);
  for (const engine::FolderEntry& entry : snapshot_->messages) present.push_back(entry.uid);
  std::sort(present.begin(), present.end());
  const uint32_t last = snapshot_->uidNext - 1;
  std::vector<Interval> absent;
  uint32_t next = 1;
  for (const uint32_t uid : present) {
    if (uid > last) break;
    if (uid > next) absent.emplace_back(next, uid - 1);
    next = std::max(next, uid + 1);
  }
  if (next <= last) absent.emplace_back(next, last);
  // within as intervals, "*" the largest UID of the client's view, as
  // contains() reads it for a UID that no message has.
  std::vector<Interval> wanted;
  if (within) {
    const uint32_t largest = known_.empty() ? 0 : known_.back().uid;
    for (const SequenceRange& range : within->ranges) {
      const bool star = range.first == kStar || range.last == kStar;
      const uint32_t a = range.first == kStar ? largest : range.first;
      const uint32_t b = range.last == kStar ? largest : range.last;
      wanted.emplace_back(std::min(a, b), star ? UINT32_MAX : std::max(a, b));
    }
    std::sort(wanted.begin(), wanted.end());
  } else {
    wanted.emplace_back(1, UINT32_MAX);
  }
  std::string text;
  const auto add = [&text](uint32_t first, uint32_t end) {
    if (!text.empty()) text += ',';
    text += std::to_string(first);
    if (end != first) text += ':' + std::to_string(end);
  };
  // Both lists ascend by first; wanted may overlap itself, so what was
  // written last bounds what is written next.
  uint32_t written = 0;
  size_t w = 0;
  for (const Interval& gap : absent) {
    while (w < wanted.size() && wanted[w].second < gap.first) ++w;
    for (size_t i = w; i < wanted.size() && wanted[i].first <= gap.second; ++i) {
      const uint32_t first = std::max({gap.first, wanted[i].first, written + 1});
      const uint32_t end = std::min(gap.second, wanted[i].second);
      if (first > end) continue;
      add(first, end);
      written = end;
    }
  }
  if (text.empty()) return;
  out_.untagged().atom("VANISHED").open().atom("EARLIER").close().atom(text).end();
}

asio::awaitable<bool> Session::sendUpdates(
    bool expungesAllowed, const std::function<bool(const engine::FolderEntry&)>& answeredLater) {
  if (!snapshot_) co_return true;
  engine::FolderChanges changes;
  bool gone = false;
  try {
    changes = view_->changesSince(*snapshot_);
  } catch (const engine::EngineError& e) {
    if (e.code() != engine::Errc::kNameNotFound) throw;
    gone = true;
  }
  if (gone) {
    co_await bye("The selected mailbox was removed");
    co_return false;
  }
  pendingExpunges_.insert(pendingExpunges_.end(), changes.expunged.begin(), changes.expunged.end());
  // A flag change is told when the flags differ, or, with CONDSTORE, the
  // modseq.
  const auto differs = [this](const engine::FolderEntry& was, const engine::FolderEntry& now) {
    return !(was.flags == now.flags) || (condstore_ && was.modseq != now.modseq);
  };
  if (expungesAllowed) {
    // Everything is told: the client's view becomes the snapshot, shared
    // with it (and with the other sessions that read the folder), so the
    // responses are written from the view as it was, without changing it.
    for (const engine::FolderEntry& changed : changes.flagChanges) {
      const size_t at = indexOf(known_, changed.uid);
      if (at == std::string::npos || !differs(known_[at], changed)) continue;
      if (answeredLater && answeredLater(changed)) continue;
      writeFlagsFetch(static_cast<uint32_t>(at + 1), changed, true);
    }
    // RFC 7162 3.2.10: VANISHED in place of EXPUNGE once QRESYNC is
    // enabled, under the same rules.
    std::sort(pendingExpunges_.begin(), pendingExpunges_.end());
    size_t removed = 0;
    std::vector<uint32_t> vanished;
    for (uint32_t uid : pendingExpunges_) {
      const size_t at = indexOf(known_, uid);
      if (at == std::string::npos) continue;
      if (qresync_) {
        vanished.push_back(uid);
      } else {
        out_.untagged().number(at + 1 - removed).atom("EXPUNGE").end();
      }
      ++removed;
    }
    writeVanished(vanished, false);
    pendingExpunges_.clear();
    if (!changes.added.empty()) {
      out_.untagged().number(known_.size() - removed + changes.added.size()).atom("EXISTS").end();
    }
    known_ = snapshot_->messages;
  } else {
    for (const engine::FolderEntry& changed : changes.flagChanges) {
      const size_t at = indexOf(known_, changed.uid);
      if (at == std::string::npos || !differs(known_[at], changed)) continue;
      engine::FolderEntry& entry = known_.edit()[at];
      entry.flags = changed.flags;
      entry.modseq = changed.modseq;
      if (answeredLater && answeredLater(known_[at])) continue;
      writeFlagsFetch(static_cast<uint32_t>(at + 1), known_[at], true);
    }
    if (!changes.added.empty()) {
      std::vector<engine::FolderEntry>& known = known_.edit();
      known.insert(known.end(), changes.added.begin(), changes.added.end());
      out_.untagged().number(known_.size()).atom("EXISTS").end();
    }
  }
  co_await connection_.queue(out_.take());
  co_return true;
}

asio::awaitable<bool> Session::catchUpBefore(
    const Command& command, const std::function<bool(const engine::FolderEntry&)>& answeredLater) {
  if (!command.uid) co_return true;
  co_return co_await sendUpdates(true, answeredLater);
}

// RFC 3501 6.4.1
asio::awaitable<void> Session::check(const Command& command) {
  co_await sendUpdates(true);
  co_await finish(command.tag, Status::kOk, "", "CHECK completed");
}

// RFC 3501 6.4.2 (CLOSE: expunges silently unless read-only) and RFC 3691
// (UNSELECT: leaves without expunging).
asio::awaitable<void> Session::close(const Command& command, bool expunge) {
  if (expunge && !readOnly_) view_->expunge(snapshot_->folder);
  deselect();
  co_await finish(command.tag, Status::kOk, "", expunge ? "CLOSE completed" : "UNSELECT completed");
}

// RFC 3501 6.4.3; RFC 4315 2.1 (UID EXPUNGE: only those of the set).
asio::awaitable<void> Session::expunge(const Command& command) {
  if (readOnly_) {
    co_await finish(command.tag, Status::kNo, "READ-ONLY", "The mailbox is open for reading only");
    co_return;
  }
  if (const auto* arguments = std::get_if<UidExpungeArguments>(&command.arguments)) {
    const std::vector<uint32_t> numbers = *resolve(arguments->uids, true);
    if (!numbers.empty()) view_->expunge(snapshot_->folder, uidSet(numbers));
  } else {
    view_->expunge(snapshot_->folder);
  }
  const bool sent = co_await sendUpdates(true);
  if (!sent) co_return;
  co_await finish(command.tag, Status::kOk, "", "EXPUNGE completed");
}

// RFC 3501 6.4.6
asio::awaitable<void> Session::store(const Command& command) {
  const auto& arguments = std::get<StoreArguments>(command.arguments);
  if (readOnly_) {
    co_await finish(command.tag, Status::kNo, "READ-ONLY", "The mailbox is open for reading only");
    co_return;
  }
  if (!co_await catchUpBefore(command)) co_return;
  const auto numbers = resolve(arguments.set, command.uid);
  if (!numbers) {
    co_await finish(command.tag, Status::kBad, "", "Invalid message sequence number");
    co_return;
  }
  const auto flags = flagsFromClient(arguments.flags);
  if (!flags) {
    co_await finish(command.tag, Status::kBad, "", "Unknown system flag");
    co_return;
  }
  const engine::FlagChange change =
      arguments.mode == StoreArguments::Mode::kAdd      ? engine::FlagChange::kAdd
      : arguments.mode == StoreArguments::Mode::kRemove ? engine::FlagChange::kRemove
                                                        : engine::FlagChange::kReplace;
  if (arguments.unchangedSince) condstore_ = true;
  std::vector<engine::FolderEntry> changed;
  std::vector<uint32_t> modified;  // UIDs
  if (!numbers->empty()) {
    changed = view_->storeFlags(snapshot_->folder, uidSet(*numbers), change, *flags,
                                arguments.unchangedSince, &modified);
  }
  for (const engine::FolderEntry& entry : changed) {
    const size_t at = indexOf(known_, entry.uid);
    if (at == std::string::npos) continue;
    engine::FolderEntry& mine = known_.edit()[at];
    mine.flags = entry.flags;
    mine.modseq = entry.modseq;
    const size_t inSnapshot = indexOf(snapshot_->messages, entry.uid);
    if (inSnapshot != std::string::npos) {
      engine::FolderEntry& snapped = snapshot_->messages.edit()[inSnapshot];
      snapped.flags = entry.flags;
      snapped.modseq = entry.modseq;
    }
    // RFC 7162 3.1.3: with UNCHANGEDSINCE, .SILENT still tells the new
    // modseq.
    if (!arguments.silent || arguments.unchangedSince) {
      writeFlagsFetch(static_cast<uint32_t>(at + 1), known_[at], command.uid);
    }
  }
  // MODIFIED: the messages left alone, as UIDs under UID STORE, else as
  // sequence numbers.
  std::string modifiedCode;
  if (!modified.empty()) {
    std::vector<uint32_t> named;
    for (uint32_t uid : modified) {
      const size_t at = indexOf(known_, uid);
      if (command.uid) {
        named.push_back(uid);
      } else if (at != std::string::npos) {
        named.push_back(static_cast<uint32_t>(at + 1));
      }
    }
    if (!named.empty()) modifiedCode = code("MODIFIED", {compactSet(named)});
  }
  const bool sent = co_await sendUpdates(command.uid);
  if (!sent) co_return;
  co_await finish(command.tag, Status::kOk, modifiedCode,
                  modifiedCode.empty() ? "STORE completed" : "Conditional STORE failed");
}

// RFC 3501 6.4.7 and RFC 6851, with UIDPLUS's COPYUID (RFC 4315).
asio::awaitable<void> Session::copy(const Command& command, bool move) {
  const auto& arguments = std::get<CopyArguments>(command.arguments);
  if (move && readOnly_) {
    co_await finish(command.tag, Status::kNo, "READ-ONLY", "The mailbox is open for reading only");
    co_return;
  }
  if (!co_await catchUpBefore(command)) co_return;
  const auto numbers = resolve(arguments.set, command.uid);
  if (!numbers) {
    co_await finish(command.tag, Status::kBad, "", "Invalid message sequence number");
    co_return;
  }
  const std::optional<std::string> destination = imapName(arguments.mailbox);
  if (!destination) {
    co_await finish(command.tag, Status::kNo, "TRYCREATE", "No such mailbox");
    co_return;
  }
  const char* done = move ? "MOVE completed" : "COPY completed";
  if (numbers->empty()) {
    co_await finish(command.tag, Status::kOk, "", done);
    co_return;
  }
  engine::CopiedUids copied;
  bool missing = false;
  try {
    copied = move ? view_->move(snapshot_->folder, uidSet(*numbers), *destination)
                  : view_->copy(snapshot_->folder, uidSet(*numbers), *destination);
  } catch (const engine::EngineError& e) {
    if (e.code() != engine::Errc::kNameNotFound) throw;
    missing = true;
  }
  if (missing) {
    co_await finish(command.tag, Status::kNo, "TRYCREATE", "No such mailbox");
    co_return;
  }
  std::string copyUid;
  if (!copied.uids.empty()) {
    std::vector<uint32_t> from, to;
    for (const auto& [source, target] : copied.uids) {
      from.push_back(source);
      to.push_back(target);
    }
    copyUid =
        code("COPYUID", {std::to_string(copied.uidValidity), compactSet(from), compactSet(to)});
  }
  if (move) {
    // RFC 6851 3.3: COPYUID untagged, then the EXPUNGEs, then OK.
    if (!copyUid.empty()) out_.status("*", Status::kOk, copyUid, "Moved");
    const bool sent = co_await sendUpdates(true);
    if (!sent) co_return;
    co_await finish(command.tag, Status::kOk, "", done);
    co_return;
  }
  const bool sent = co_await sendUpdates(command.uid);
  if (!sent) co_return;
  co_await finish(command.tag, Status::kOk, copyUid, done);
}

// RFC 2177: news as it happens, until DONE. When the worker's change mark
// moves, its tick asks whether this folder changed (one read of it for all
// the sessions of the worker) and ends the wait for input when it did.
asio::awaitable<void> Session::idle(const Command& command) {
  co_await connection_.write("+ idling\r\n");
  connection_.setTick([this] {
    bool changed = true;
    try {
      changed = snapshot_ && view_->changedSince(*snapshot_);
    } catch (const std::exception&) {
      // The session's own look at the folder says what went wrong.
    }
    if (changed) connection_.interrupt();
  });
  std::string line;
  while (true) {
    if (state_ == State::kSelected) {
      const bool sent = co_await sendUpdates(true);
      if (!sent) break;
    }
    co_await connection_.flush();
    connection_.setWaiting(true);
    const net::LineReader::Result result = co_await connection_.readLine(&line);
    connection_.setWaiting(false);
    if (result == net::LineReader::Result::kNeedMore) {
      if (connection_.takeInterrupt()) continue;
      connection_.setTick({});
      if (connection_.timedOut()) {
        co_await bye("Autologout; idle for too long");
      } else if (connection_.stopRequested()) {
        co_await bye("Server shutting down");
      }
      state_ = State::kLogout;
      co_return;
    }
    connection_.setTick({});
    if (result == net::LineReader::Result::kLine && isIdleDone(line)) break;
    co_await finish(command.tag, Status::kBad, "", "Expected DONE");
    co_return;
  }
  connection_.setTick({});
  if (state_ == State::kLogout) co_return;
  co_await finish(command.tag, Status::kOk, "", "IDLE terminated");
}

}  // namespace postrix::imap

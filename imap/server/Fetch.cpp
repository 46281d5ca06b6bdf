// FETCH (RFC 3501 6.4.5, 7.4.2): flags, dates and sizes from the folder's
// index, ENVELOPE and BODYSTRUCTURE from the part map stored at intake or
// send time, and body sections read from the standard form in chunks
// straight to the socket, so a large message never sits in memory.
#include <algorithm>

#include "imap/SequenceSet.h"
#include "imap/Structure.h"
#include "imap/server/Flags.h"
#include "imap/server/MessageSource.h"
#include "imap/server/Session.h"

namespace postrix::imap {

namespace {

bool needsFacts(const FetchArguments& arguments) {
  return std::any_of(arguments.items.begin(), arguments.items.end(), [](const FetchItem& item) {
    return item.kind != FetchItem::Kind::kFlags && item.kind != FetchItem::Kind::kUid &&
           item.kind != FetchItem::Kind::kModseq;
  });
}

// An item that is the whole message (BODY[], RFC822), read from its start.
bool wholeMessage(const FetchItem& item) {
  return item.kind == FetchItem::Kind::kRfc822 ||
         (item.kind == FetchItem::Kind::kSection && item.section.part.empty() &&
          item.section.text == Section::Text::kNone);
}

// Whether every item is answered from a message's summary (its envelope and
// header block) or is the whole message: no part, no body structure.
bool summaryAnswers(const FetchArguments& arguments) {
  using Kind = FetchItem::Kind;
  using Text = Section::Text;
  return std::all_of(arguments.items.begin(), arguments.items.end(), [](const FetchItem& item) {
    switch (item.kind) {
      case Kind::kFlags:
      case Kind::kUid:
      case Kind::kModseq:
      case Kind::kInternalDate:
      case Kind::kRfc822Size:
      case Kind::kEnvelope:
      case Kind::kRfc822Header:
        return true;
      case Kind::kRfc822:
        return true;
      case Kind::kSection:
        return item.section.part.empty() &&
               (item.section.text == Text::kNone || item.section.text == Text::kHeader ||
                item.section.text == Text::kHeaderFields ||
                item.section.text == Text::kHeaderFieldsNot);
      default:
        return false;
    }
  });
}

// Whether an item of a FETCH that opens whole messages is answered by the
// folder's entry or the opened message alone, with no summary read: its
// flags, UID and modseq, and its size.
bool answeredWithoutSummary(const FetchItem& item) {
  using Kind = FetchItem::Kind;
  return wholeMessage(item) || item.kind == Kind::kFlags || item.kind == Kind::kUid ||
         item.kind == Kind::kModseq || item.kind == Kind::kRfc822Size;
}

// Messages a FETCH answered from summaries reads at once: one read
// transaction each, and a response buffer flushed as it fills.
constexpr size_t kSummaryBatch = 256;
// The first batch is small and sent at once, so that the client reads
// while the server reads the rest.
constexpr size_t kFirstSummaryBatch = 32;
// Whole messages of such a batch opened at once, in one read transaction
// (each holds its attachments open while it waits to be written).
constexpr size_t kOpenBatch = 32;

// The section an RFC822 item stands for.
Section sectionOf(const FetchItem& item) {
  Section section = item.section;
  if (item.kind == FetchItem::Kind::kRfc822Header) section.text = Section::Text::kHeader;
  if (item.kind == FetchItem::Kind::kRfc822Text) section.text = Section::Text::kText;
  return section;
}

// One item of a FETCH response answered from a message's summary (not the
// whole message: the caller streams that).
// name: the item's name in the response (fetchItemName), made once a FETCH.
void writeSummaryItem(ResponseWriter& out, const FetchItem& item, const std::string& name,
                      const engine::FolderEntry& entry, const engine::MessageSummary& about,
                      bool& flagsSent, bool& modseqSent) {
  switch (item.kind) {
    case FetchItem::Kind::kFlags:
      out.atom("FLAGS");
      writeFlags(out, flagsForClient(entry.flags));
      flagsSent = true;
      break;
    case FetchItem::Kind::kUid:
      out.atom("UID").number(entry.uid);
      break;
    case FetchItem::Kind::kModseq:
      if (!modseqSent) out.atom("MODSEQ").open().number(entry.modseq).close();
      modseqSent = true;
      break;
    case FetchItem::Kind::kInternalDate:
      out.atom("INTERNALDATE").quoted(formatDateTime({about.internalDate, about.internalDateZone}));
      break;
    case FetchItem::Kind::kRfc822Size:
      out.atom("RFC822.SIZE").number(about.size);
      break;
    case FetchItem::Kind::kEnvelope:
      out.atom("ENVELOPE");
      writeEnvelope(out, *about.envelope);
      break;
    default: {  // a header section (summaryAnswers)
      out.atom(name);
      if (!about.header) {
        out.quoted("");
        break;
      }
      const Section section = sectionOf(item);
      std::string_view block = *about.header;
      std::string selected;
      if (section.text == Section::Text::kHeaderFields ||
          section.text == Section::Text::kHeaderFieldsNot) {
        selected = selectHeaderFields(block, section.fields,
                                      section.text == Section::Text::kHeaderFieldsNot);
        block = selected;
      }
      const message::ByteRange piece = partialRange(block.size(), item.partial);
      out.literal(block.substr(piece.begin, piece.size()));
      break;
    }
  }
}

}  // namespace

asio::awaitable<void> Session::fetch(const Command& command) {
  const auto& arguments = std::get<FetchArguments>(command.arguments);
  if (arguments.vanished && !qresync_) {
    co_await finish(command.tag, Status::kBad, "", "VANISHED needs ENABLE QRESYNC first");
    co_return;
  }
  // A message whose new flags this response carries gets no FETCH of its
  // own before it (a client may take that for one of the answers).
  const bool answersFlags =
      std::any_of(arguments.items.begin(), arguments.items.end(),
                  [](const FetchItem& item) { return item.kind == FetchItem::Kind::kFlags; });
  const auto answeredLater = [&](const engine::FolderEntry& entry) {
    const uint32_t largest = known_.empty() ? 0 : known_.back().uid;
    return answersFlags && contains(arguments.set, entry.uid, std::max(largest, entry.uid)) &&
           (!arguments.changedSince || entry.modseq > *arguments.changedSince);
  };
  if (!co_await catchUpBefore(command, answeredLater)) co_return;
  const auto resolved = resolve(arguments.set, command.uid);
  if (!resolved) {
    co_await finish(command.tag, Status::kBad, "", "Invalid message sequence number");
    co_return;
  }
  // RFC 7162: MODSEQ and CHANGEDSINCE turn CONDSTORE on; CHANGEDSINCE
  // answers only the messages changed since, with their MODSEQ.
  const bool modseqAsked =
      arguments.changedSince ||
      std::any_of(arguments.items.begin(), arguments.items.end(),
                  [](const FetchItem& item) { return item.kind == FetchItem::Kind::kModseq; });
  if (modseqAsked) condstore_ = true;
  std::vector<uint32_t> numbers;
  for (uint32_t number : *resolved) {
    if (!arguments.changedSince || known_[number - 1].modseq > *arguments.changedSince) {
      numbers.push_back(number);
    }
  }
  if (arguments.vanished) {
    // RFC 7162 3.2.6: the UIDs of the set that left since, first.
    const uint32_t largest = known_.empty() ? 0 : known_.back().uid;
    if (const auto left = view_->allVanishedSince(snapshot_->folder, *arguments.changedSince)) {
      std::vector<uint32_t> vanished;
      for (uint32_t uid : *left) {
        if (contains(arguments.set, uid, std::max(largest, uid)) &&
            indexOf(known_, uid) == std::string::npos) {
          vanished.push_back(uid);
        }
      }
      writeVanished(vanished, true);
    } else {
      // Further back than the folder keeps: every UID of the set not in it.
      writeAllAbsent(&arguments.set);
    }
  }
  // Fetching a body marks it read (\Seen), all in one change, and the
  // response carries FLAGS for those it changed.
  const bool marks =
      !readOnly_ && std::any_of(arguments.items.begin(), arguments.items.end(),
                                [](const FetchItem& item) { return setsSeen(item); });
  std::vector<uint32_t> marked;
  if (marks) {
    std::vector<uint32_t> unseen;
    for (uint32_t number : numbers) {
      if (!(known_[number - 1].flags.system & engine::kFlagSeen)) unseen.push_back(number);
    }
    if (!unseen.empty()) {
      engine::MessageFlags seen;
      seen.system = engine::kFlagSeen;
      for (const engine::FolderEntry& entry :
           view_->storeFlags(snapshot_->folder, uidSet(unseen), engine::FlagChange::kAdd, seen)) {
        for (engine::FolderEntries* list : {&known_, &snapshot_->messages}) {
          auto it = std::find_if(list->begin(), list->end(),
                                 [&](const engine::FolderEntry& e) { return e.uid == entry.uid; });
          if (it == list->end()) continue;
          const auto at = it - list->begin();  // before edit() may copy
          engine::FolderEntry& edited = list->edit()[at];
          edited.flags = entry.flags;
          edited.modseq = entry.modseq;
        }
        marked.push_back(entry.uid);
      }
    }
  }
  const bool fromSummaries = summaryAnswers(arguments) && needsFacts(arguments);
  const bool missing = fromSummaries ? co_await fetchSummaries(arguments, numbers, marked)
                                     : co_await fetchEach(arguments, numbers, marked);
  co_await connection_.queue(out_.take());
  const bool sent = co_await sendUpdates(command.uid);
  if (!sent) co_return;
  if (missing) {
    co_await finish(command.tag, Status::kNo, "EXPUNGEISSUED",
                    "Some of the messages no longer exist");
  } else {
    co_await finish(command.tag, Status::kOk, "", "FETCH completed");
  }
}

asio::awaitable<bool> Session::fetchEach(const FetchArguments& arguments,
                                         const std::vector<uint32_t>& numbers,
                                         const std::vector<uint32_t>& marked) {
  const bool facts = needsFacts(arguments);
  bool missing = false;
  for (uint32_t number : numbers) {
    const engine::FolderEntry entry = known_[number - 1];
    if (std::find(pendingExpunges_.begin(), pendingExpunges_.end(), entry.uid) !=
        pendingExpunges_.end()) {
      missing = true;
      continue;
    }
    engine::MessageFacts about;
    std::optional<engine::StandardFormReader> reader;
    try {
      if (facts) about = view_->facts(snapshot_->folder, entry);
    } catch (const engine::EngineError& e) {
      if (e.code() != engine::Errc::kInvalidMessage) throw;
      missing = true;
      continue;
    }
    const auto open = [&]() -> engine::StandardFormReader& {
      if (!reader) reader.emplace(view_->openStandardForm(snapshot_->folder, entry));
      return *reader;
    };
    out_.untagged().number(number).atom("FETCH").open();
    bool flagsSent = false;
    bool modseqSent = false;
    for (const FetchItem& item : arguments.items) {
      switch (item.kind) {
        case FetchItem::Kind::kFlags:
          out_.atom("FLAGS");
          writeFlags(out_, flagsForClient(entry.flags));
          flagsSent = true;
          break;
        case FetchItem::Kind::kUid:
          out_.atom("UID").number(entry.uid);
          break;
        case FetchItem::Kind::kModseq:
          if (!modseqSent) out_.atom("MODSEQ").open().number(entry.modseq).close();
          modseqSent = true;
          break;
        case FetchItem::Kind::kInternalDate:
          out_.atom("INTERNALDATE")
              .quoted(formatDateTime({about.internalDate, about.internalDateZone}));
          break;
        case FetchItem::Kind::kRfc822Size:
          out_.atom("RFC822.SIZE").number(about.size);
          break;
        case FetchItem::Kind::kEnvelope:
          out_.atom("ENVELOPE");
          writeEnvelope(out_, about.partMap.envelopes.empty() ? message::Envelope{}
                                                              : about.partMap.envelopes[0]);
          break;
        case FetchItem::Kind::kBody:
        case FetchItem::Kind::kBodyStructure: {
          const bool extended = item.kind == FetchItem::Kind::kBodyStructure;
          out_.atom(extended ? "BODYSTRUCTURE" : "BODY");
          writeBodyStructure(out_, about.partMap, extended, [&](const message::ByteRange& range) {
            return countLines(open(), range);
          });
          break;
        }
        case FetchItem::Kind::kSection:
        case FetchItem::Kind::kRfc822:
        case FetchItem::Kind::kRfc822Header:
        case FetchItem::Kind::kRfc822Text: {
          out_.atom(fetchItemName(item));
          const Section section = sectionOf(item);
          const std::optional<message::ByteRange> range = sectionRange(about.partMap, section);
          if (!range) {
            out_.quoted("");
            break;
          }
          const bool fields = section.text == Section::Text::kHeaderFields ||
                              section.text == Section::Text::kHeaderFieldsNot;
          if (fields) {
            const std::string block = readRange(open(), *range);
            const std::string selected = selectHeaderFields(
                block, section.fields, section.text == Section::Text::kHeaderFieldsNot);
            const message::ByteRange piece = partialRange(selected.size(), item.partial);
            out_.literal(std::string_view(selected).substr(piece.begin, piece.size()));
            break;
          }
          const message::ByteRange piece = partialRange(range->size(), item.partial);
          out_.literalPrefix(piece.size());
          co_await connection_.queue(out_.take());
          co_await streamRange(open(), {range->begin + piece.begin, range->begin + piece.end});
          break;
        }
      }
    }
    const bool wasMarked = std::find(marked.begin(), marked.end(), entry.uid) != marked.end();
    if (!flagsSent && wasMarked) {
      out_.atom("FLAGS");
      writeFlags(out_, flagsForClient(entry.flags));
    }
    // With CONDSTORE on, FLAGS goes with MODSEQ (RFC 7162 3.1.4.1), and so
    // does CHANGEDSINCE.
    if (!modseqSent && (arguments.changedSince || (condstore_ && (flagsSent || wasMarked)))) {
      out_.atom("MODSEQ").open().number(entry.modseq).close();
    }
    out_.close().end();
    if (out_.size() >= net::Connection::kFlushBytes) co_await connection_.queue(out_.take());
  }
  co_return missing;
}

asio::awaitable<bool> Session::fetchSummaries(const FetchArguments& arguments,
                                              const std::vector<uint32_t>& numbers,
                                              const std::vector<uint32_t>& marked) {
  bool missing = false;
  std::vector<std::string> names;
  for (const FetchItem& item : arguments.items) names.push_back(fetchItemName(item));
  std::vector<uint32_t> batch;
  std::vector<engine::FolderEntry> entries;
  for (size_t at = 0; at < numbers.size();) {
    const bool first = at == 0;
    batch.clear();
    entries.clear();
    for (; at < numbers.size() && batch.size() < (first ? kFirstSummaryBatch : kSummaryBatch);
         ++at) {
      const engine::FolderEntry& entry = known_[numbers[at] - 1];
      if (std::find(pendingExpunges_.begin(), pendingExpunges_.end(), entry.uid) !=
          pendingExpunges_.end()) {
        missing = true;
        continue;
      }
      batch.push_back(numbers[at]);
      entries.push_back(entry);
    }
    // Whole messages with nothing beside them that needs a summary are
    // only opened (a summary would read each message's rows once more).
    const bool whole = std::any_of(arguments.items.begin(), arguments.items.end(), wholeMessage);
    const bool summariesRead =
        !whole ||
        !std::all_of(arguments.items.begin(), arguments.items.end(), answeredWithoutSummary);
    std::vector<std::optional<engine::MessageSummary>> summaries;
    if (summariesRead) summaries = view_->summaries(snapshot_->folder, entries);
    size_t openedFirst = 0;
    std::vector<std::optional<engine::OpenedMessage>> opened;
    engine::MessageSummary bare;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (summariesRead && !summaries[i]) {
        missing = true;
        continue;
      }
      const engine::FolderEntry& entry = entries[i];
      // The whole message is opened before anything of the response is
      // written, so one gone meanwhile is left out whole.
      engine::StandardFormReader* reader = nullptr;
      if (whole) {
        if (i < openedFirst || i >= openedFirst + opened.size()) {
          openedFirst = i;
          opened.clear();
          const size_t end = std::min(entries.size(), i + kOpenBatch);
          opened = view_->openMany(
              snapshot_->folder,
              std::vector<engine::FolderEntry>(entries.begin() + static_cast<ptrdiff_t>(i),
                                               entries.begin() + static_cast<ptrdiff_t>(end)),
              false);
        }
        std::optional<engine::OpenedMessage>& message = opened[i - openedFirst];
        if (!message) {
          missing = true;
          continue;
        }
        reader = &message->reader;
      }
      if (!summariesRead) bare = {entry.uid, entry.id, reader->size(), 0, 0, nullptr, std::nullopt};
      const engine::MessageSummary& about = summariesRead ? *summaries[i] : bare;
      out_.untagged().number(batch[i]).atom("FETCH").open();
      bool flagsSent = false;
      bool modseqSent = false;
      for (size_t k = 0; k < arguments.items.size(); ++k) {
        const FetchItem& item = arguments.items[k];
        if (!wholeMessage(item)) {
          writeSummaryItem(out_, item, names[k], entry, about, flagsSent, modseqSent);
          continue;
        }
        out_.atom(names[k]);
        const message::ByteRange piece = partialRange(about.size, item.partial);
        out_.literalPrefix(piece.size());
        co_await connection_.queue(out_.take());
        co_await streamRange(*reader, piece);
      }
      // marked is in UID order (storeFlags answers so).
      const bool wasMarked = std::binary_search(marked.begin(), marked.end(), entry.uid);
      if (!flagsSent && wasMarked) {
        out_.atom("FLAGS");
        writeFlags(out_, flagsForClient(entry.flags));
      }
      // As fetchEach: MODSEQ with FLAGS once CONDSTORE is on, and with
      // CHANGEDSINCE.
      if (!modseqSent && (arguments.changedSince || (condstore_ && (flagsSent || wasMarked)))) {
        out_.atom("MODSEQ").open().number(entry.modseq).close();
      }
      out_.close().end();
      if (out_.size() >= net::Connection::kFlushBytes) co_await connection_.queue(out_.take());
    }
    if (first && at < numbers.size()) {
      co_await connection_.queue(out_.take());
      co_await connection_.flush();
    }
  }
  co_return missing;
}

asio::awaitable<void> Session::streamRange(engine::StandardFormReader& reader,
                                           message::ByteRange range) {
  uint64_t at = range.begin;
  while (at < range.end) {
    // Read straight into the connection's output.
    const size_t got = co_await connection_.queueFilled(
        static_cast<size_t>(std::min<uint64_t>(range.end - at, net::Connection::kReadChunk * 4)),
        [&](char* to, size_t n) { return reader.readAt(at, to, n); });
    if (got == 0) {
      // The stored bytes end short of what the map says: pad, so the
      // literal keeps its promised size and the dialogue its framing.
      co_await connection_.queue(std::string(static_cast<size_t>(range.end - at), ' '));
      break;
    }
    at += got;
  }
}

}  // namespace postrix::imap

// SEARCH (RFC 3501 6.4.4): each message of the selected folder put to the
// key (Search.h) through what the session knows of it: flags and UIDs from
// the folder's index; dates, sizes and header fields from its facts and
// stored header block, read only when a key asks; text from its parts,
// decoded in chunks as they are read.
#include <strings.h>

#include <algorithm>

#include "imap/Search.h"
#include "imap/SequenceSet.h"
#include "imap/Structure.h"
#include "imap/server/MessageSource.h"
#include "imap/server/Session.h"
#include "message/HeaderText.h"
#include "message/PartReader.h"

namespace postrix::imap {

namespace {

// The summaries of the messages a search puts to its key, read 256 at a
// time in one read transaction each, and only once a key asks for one.
class Summaries {
 public:
  Summaries(engine::FolderView& view, const engine::FolderRef& folder,
            const std::vector<engine::FolderEntry>& entries)
      : view_(view), folder_(folder), entries_(entries) {}
  // The summary of entries[i]; kInvalidMessage when it is gone.
  const engine::MessageSummary& of(size_t i) {
    if (i < first_ || i >= first_ + batch_.size()) {
      first_ = i;
      const size_t end = std::min(entries_.size(), i + kBatch);
      batch_ = view_.summaries(folder_, std::vector<engine::FolderEntry>(
                                            entries_.begin() + static_cast<ptrdiff_t>(i),
                                            entries_.begin() + static_cast<ptrdiff_t>(end)));
    }
    const auto& summary = batch_[i - first_];
    if (!summary) throw engine::EngineError(engine::Errc::kInvalidMessage, "the message is gone");
    return *summary;
  }

 private:
  static constexpr size_t kBatch = 256;
  engine::FolderView& view_;
  const engine::FolderRef& folder_;
  const std::vector<engine::FolderEntry>& entries_;
  size_t first_ = 0;
  std::vector<std::optional<engine::MessageSummary>> batch_;
};

// The messages a text key reads, opened kBatch at a time in one read
// transaction each (their facts and standard forms), once a key asks for
// one; a batch holds its messages' attachments open, so it stays small.
class Openings {
 public:
  Openings(engine::FolderView& view, const engine::FolderRef& folder,
           const std::vector<engine::FolderEntry>& entries)
      : view_(view), folder_(folder), entries_(entries) {}
  // entries[i] opened; kInvalidMessage when it is gone.
  engine::OpenedMessage& of(size_t i) {
    if (i < first_ || i >= first_ + batch_.size()) {
      first_ = i;
      batch_.clear();
      const size_t end = std::min(entries_.size(), i + kBatch);
      batch_ = view_.openMany(
          folder_,
          std::vector<engine::FolderEntry>(entries_.begin() + static_cast<ptrdiff_t>(i),
                                           entries_.begin() + static_cast<ptrdiff_t>(end)),
          true);
    }
    auto& opened = batch_[i - first_];
    if (!opened) throw engine::EngineError(engine::Errc::kInvalidMessage, "the message is gone");
    return *opened;
  }

 private:
  static constexpr size_t kBatch = 64;
  engine::FolderView& view_;
  const engine::FolderRef& folder_;
  const std::vector<engine::FolderEntry>& entries_;
  size_t first_ = 0;
  std::vector<std::optional<engine::OpenedMessage>> batch_;
};

class FolderMessage final : public SearchSubject {
 public:
  FolderMessage(const engine::FolderEntry& entry, uint32_t number, Summaries& summaries,
                Openings& openings, size_t index)
      : entry_(entry), number_(number), summaries_(summaries), openings_(openings), index_(index) {}

  uint32_t sequenceNumber() const override { return number_; }
  uint32_t uid() const override { return entry_.uid; }
  bool hasFlag(std::string_view flag) const override {
    static const std::pair<const char*, uint32_t> kSystem[] = {
        {"\\Seen", engine::kFlagSeen},
        {"\\Answered", engine::kFlagAnswered},
        {"\\Flagged", engine::kFlagFlagged},
        {"\\Deleted", engine::kFlagDeleted},
        {"\\Draft", engine::kFlagDraft}};
    const std::string name(flag);
    for (const auto& [system, bit] : kSystem) {
      if (::strcasecmp(system, name.c_str()) == 0) return entry_.flags.system & bit;
    }
    return std::any_of(
        entry_.flags.keywords.begin(), entry_.flags.keywords.end(),
        [&](const std::string& k) { return ::strcasecmp(k.c_str(), name.c_str()) == 0; });
  }
  bool isRecent() const override { return false; }
  message::MailDate internalDate() const override {
    const engine::MessageSummary& s = summary();
    return {s.internalDate, s.internalDateZone};
  }
  uint64_t modseq() const override { return entry_.modseq; }
  uint64_t size() const override { return summary().size; }
  std::optional<message::MailDate> sentDate() const override { return summary().envelope->date; }
  std::vector<std::string> headerValues(std::string_view name) override {
    std::vector<std::string> values = headerFieldValues(headerBlock(), name);
    for (std::string& value : values) value = message::decodeHeaderText(value);
    return values;
  }
  void feedText(TextMatcher& matcher, bool header) override {
    const message::PartMap& map = facts().partMap;
    if (header && !map.parts.empty()) {
      // The header block as the standard form holds it, read from the
      // message opened for its parts: no summary, no parse of the block.
      matcher.feed(message::decodeHeaderText(readRange(reader(), map.parts[0].header)));
      if (matcher.found()) return;
    }
    StandardFormSource source(reader());
    thread_local std::string buffer(64 * 1024, '\0');
    for (uint32_t i = 0; i < map.parts.size() && !matcher.found(); ++i) {
      if (map.parts[i].kind != message::PartKind::kLeaf) continue;
      matcher.restart();
      message::PartReader part(map, i, source);
      while (size_t got = part.read(buffer.data(), buffer.size())) {
        matcher.feed(std::string_view(buffer.data(), got));
        if (matcher.found()) return;
      }
    }
  }

 private:
  // The part map and the standard form, read together with the batch's.
  const engine::MessageFacts& facts() { return openings_.of(index_).facts; }
  engine::StandardFormReader& reader() { return openings_.of(index_).reader; }
  const engine::MessageSummary& summary() const { return summaries_.of(index_); }
  const std::string& headerBlock() {
    static const std::string kNone;
    const engine::MessageSummary& s = summary();
    return s.header ? *s.header : kNone;
  }

  const engine::FolderEntry& entry_;
  uint32_t number_;
  Summaries& summaries_;
  Openings& openings_;
  size_t index_;
};

bool usesModseq(const SearchKey& key) {
  if (key.kind == SearchKey::Kind::kModseq) return true;
  return std::any_of(key.children.begin(), key.children.end(), usesModseq);
}

}  // namespace

asio::awaitable<void> Session::search(const Command& command) {
  const auto& arguments = std::get<SearchArguments>(command.arguments);
  if (!co_await catchUpBefore(command)) co_return;
  const SearchScope scope{static_cast<uint32_t>(known_.size()),
                          known_.empty() ? 0u : known_.back().uid};
  std::vector<uint32_t> hits;
  Summaries summaries(*view_, snapshot_->folder, known_);
  Openings openings(*view_, snapshot_->folder, known_);
  uint64_t highestHit = 0;  // the largest modseq among the hits
  for (size_t i = 0; i < known_.size(); ++i) {
    const engine::FolderEntry& entry = known_[i];
    if (std::find(pendingExpunges_.begin(), pendingExpunges_.end(), entry.uid) !=
        pendingExpunges_.end()) {
      continue;
    }
    FolderMessage subject(entry, static_cast<uint32_t>(i + 1), summaries, openings, i);
    try {
      if (matches(arguments.key, subject, scope)) {
        hits.push_back(command.uid ? entry.uid : i + 1);
        highestHit = std::max(highestHit, entry.modseq);
      }
    } catch (const engine::EngineError& e) {
      if (e.code() != engine::Errc::kInvalidMessage) throw;  // gone meanwhile: no hit
    }
  }
  // RFC 7162 3.1.5: a search by MODSEQ turns CONDSTORE on and tells the
  // largest modseq of what it found.
  const bool byModseq = usesModseq(arguments.key);
  if (byModseq) condstore_ = true;
  if (arguments.returnOptions) {
    // RFC 4731: ESEARCH with what was asked (RETURN () is ALL).
    std::vector<std::string> options = *arguments.returnOptions;
    if (options.empty()) options.push_back("ALL");
    const auto asked = [&](const char* option) {
      return std::find(options.begin(), options.end(), option) != options.end();
    };
    out_.untagged().atom("ESEARCH").open().atom("TAG").string(command.tag).close();
    if (command.uid) out_.atom("UID");
    if (!hits.empty()) {
      if (asked("MIN")) out_.atom("MIN").number(hits.front());
      if (asked("MAX")) out_.atom("MAX").number(hits.back());
    }
    if (asked("COUNT")) out_.atom("COUNT").number(hits.size());
    if (asked("ALL") && !hits.empty()) out_.atom("ALL").atom(compactSet(hits));
    if (byModseq && !hits.empty()) out_.atom("MODSEQ").number(highestHit);
    out_.end();
  } else {
    out_.untagged().atom("SEARCH");
    for (uint32_t hit : hits) out_.number(hit);
    if (byModseq && !hits.empty()) out_.open().atom("MODSEQ").number(highestHit).close();
    out_.end();
  }
  co_await connection_.queue(out_.take());
  const bool sent = co_await sendUpdates(command.uid);
  if (!sent) co_return;
  co_await finish(command.tag, Status::kOk, "", "SEARCH completed");
}

}  // namespace postrix::imap

// ImapStore: what the IMAP view of a mailbox keeps beside the mailbox rows
// (store/MailStore.h): each row's UID in its place, its IMAP flags and
// keywords, each place's UIDVALIDITY, and the subscriptions.
//
// UIDs ascend in each place (PlaceKey) in the order rows arrive there and
// are never given twice in it: MailStore::deliver and moveToFolder give
// them, and so do copy and move below, in the caller's transaction. uidNext
// is one above the highest UID the place ever gave; it changes only when a
// row arrives. A UIDVALIDITY, once given, is the place's for good and no
// other place of the post office ever gets the same.
//
// Modification sequences (RFC 7162) ascend in each place with each change
// of it: a row arriving (by any path), a change of a row's flags, keywords
// or read state, a row leaving (removed or moved away), whichever path
// writes it; the store gives them in the writing transaction, so none
// becomes visible after a higher one. A row that leaves its place leaves
// its UID with the place's next modseq. A place keeps those UIDs within a
// span of modseqs: a removal forgets the UIDs that left kVanishedSpan or
// more modseqs before it, and the place's floor (vanishedFloor) rises to
// the highest modseq it forgot. What left since a modseq at or above the
// floor is known exactly; since one below it, only in part. The newest
// removal is never forgotten, so forgetting changes no highest modseq.
// The UIDs and the floor go with their place.
// Every call runs in the
// caller's transaction; those that change something need a write one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::store {

// The post office's setting that holds the span of modseqs a place keeps
// the UIDs that left it for (a whole number above 0), and the span while it
// is not set: a client away for fewer changes of a folder than that is told
// exactly what left it.
inline constexpr const char* kVanishedSpanSetting = "imap_vanished_span";
inline constexpr uint64_t kDefaultVanishedSpan = 10000;

class ImapStore {
 public:
  virtual ~ImapStore() = default;

  // The place's UIDVALIDITY, nullopt while it has none.
  virtual std::optional<uint32_t> uidValidity(const engine::PlaceKey& place) = 0;
  // Gives the place a UIDVALIDITY if it has none; answers the place's.
  virtual uint32_t giveUidValidity(const engine::PlaceKey& place) = 0;
  // One above the highest UID the place ever gave (1 for a new place).
  virtual uint32_t uidNext(const engine::PlaceKey& place) = 0;
  // The rows of the place, in id order (the engine orders them by UID).
  virtual std::vector<engine::UidRow> rows(const engine::PlaceKey& place) = 0;
  // The sizes of the standard forms of the place's messages, summed.
  virtual uint64_t totalSize(const engine::PlaceKey& place) = 0;
  // The highest modseq the place ever gave (1 for a new place, whose
  // first arrival gets 2).
  virtual uint64_t highestModseq(const engine::PlaceKey& place) = 0;
  // The highest row id in the place (0 when it holds none).
  virtual int64_t lastId(const engine::PlaceKey& place) = 0;
  // The rows of the place whose id is above afterId or whose modseq is
  // above sinceModseq because they changed (or moved in) since they
  // arrived: with the rows of ids up to afterId as they were at a modseq
  // of sinceModseq, every row that differs now. In id order.
  virtual std::vector<engine::UidRow> changedRows(const engine::PlaceKey& place, int64_t afterId,
                                                  uint64_t sinceModseq) = 0;
  // The UIDs that left the place with a modseq above sinceModseq and are
  // still kept, ascending: all of them when sinceModseq is at or above the
  // place's vanishedFloor.
  virtual std::vector<uint32_t> vanished(const engine::PlaceKey& place, uint64_t sinceModseq) = 0;
  // The highest modseq of a UID the place forgot (0 while it forgot none).
  virtual uint64_t vanishedFloor(const engine::PlaceKey& place) = 0;
  // Whether it keeps modseqs at all (a post office of an earlier version
  // opened for reading only does not: every row has modseq 1, nothing is
  // kept as vanished, and changedRows answers every row).
  virtual bool keepsModseqs() const = 0;
  // Row id of owner if it lies in place.
  virtual std::optional<engine::UidRow> row(const engine::PlaceKey& place, int64_t id) = 0;
  // The oldest row of place whose content has the Message-ID messageId.
  virtual std::optional<int64_t> findByMessageId(const engine::PlaceKey& place,
                                                 std::string_view messageId) = 0;
  // The keywords of row id of owner, blank separated ("" when none).
  virtual std::string keywords(int64_t owner, int64_t id) = 0;
  // Sets the flags of row id of owner; keywords blank separated. Answers
  // whether it was there.
  virtual bool setFlags(int64_t owner, int64_t id, const engine::UidRow& flags,
                        std::string_view keywords) = 0;
  // A new row in place holding what row id of owner holds (content, read
  // state, flags, keywords); answers its id and UID, nullopt when id is
  // gone. Throws EngineError(kMaximumExceeded) past engine::kMaxMessageId.
  virtual std::optional<std::pair<int64_t, uint32_t>> copy(int64_t owner, int64_t id,
                                                           const engine::PlaceKey& place) = 0;
  // Row id of owner arrives in place (a new UID there); answers the UID,
  // nullopt when id is gone. A row already in place keeps its UID.
  virtual std::optional<uint32_t> move(int64_t owner, int64_t id,
                                       const engine::PlaceKey& place) = 0;
  // Removes folder folderId of owner, its rows and its place.
  virtual void removeFolder(int64_t owner, int64_t folderId) = 0;
  // Gives folder folderId of owner the name name (its key computed anew).
  virtual void renameFolder(int64_t owner, int64_t folderId, std::string_view name) = 0;

  // The IMAP names owner subscribed to, in byte order.
  virtual std::vector<std::string> subscriptions(int64_t owner) = 0;
  virtual void subscribe(int64_t owner, std::string_view name) = 0;
  virtual void unsubscribe(int64_t owner, std::string_view name) = 0;

  // Message id of place, as FETCH's summaries read it: one lookup of the
  // row with its content. nullopt when place holds no such message.
  virtual std::optional<engine::SummaryRow> summaryRow(const engine::PlaceKey& place,
                                                       int64_t id) = 0;
  // The same of every message of place with an id from first to last, in
  // id order: one walk, for a batch of messages whose ids lie close.
  virtual std::vector<engine::SummaryRow> summaryRows(const engine::PlaceKey& place, int64_t first,
                                                      int64_t last) = 0;
};

}  // namespace postrix::store

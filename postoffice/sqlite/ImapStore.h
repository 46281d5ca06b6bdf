// ImapStore: the SQL of UIDs, IMAP flags, UIDVALIDITYs and subscriptions
// (store/ImapStore.h says what each call promises; Schema.cpp, "Version 4",
// how UIDs are kept without a write of their own in a send).
//
// A post office of an earlier schema version opened for reading only has
// none of it: its places list their rows numbered in id order, with no
// UIDVALIDITY.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postoffice/store/ImapStore.h"

namespace postrix::sqlite {

class Connection;

// The highest modification sequence of the place owner ?1, category ?2 and
// folder FOLDER (an SQL expression: NULL for the inbox and the log), as an
// SQL expression (Schema.cpp, version 6).
#define PRX_PLACE_MODSEQ(FOLDER)                                                                 \
  "max(coalesce((SELECT coalesce(changed_modseq, modseq) FROM mailbox WHERE owner = ?1 AND "     \
  "category = ?2 AND folder_id IS " FOLDER                                                       \
  " ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT "                                            \
  "max(changed_modseq) FROM mailbox WHERE owner = ?1 AND category = ?2 AND folder_id IS " FOLDER \
  " AND changed_modseq IS NOT NULL), 0), coalesce((SELECT max(modseq) FROM vanished WHERE "      \
  "owner = ?1 AND category = ?2 AND folder_id = coalesce(" FOLDER ", 0)), 0), 1)"

// The UID the next row arriving in place gets. In a transaction.
uint32_t nextUid(Connection& db, const engine::PlaceKey& place);
// Row id of owner arrives in place, as ImapStore::move.
std::optional<uint32_t> moveRow(Connection& db, int64_t owner, int64_t id,
                                const engine::PlaceKey& place);

class ImapStore final : public store::ImapStore {
 public:
  explicit ImapStore(Connection& db) : db_(db) {}

  // Whether the database keeps UIDs (schema version 4 on); set once the
  // connection has its final schema.
  void setAvailable(bool available) { available_ = available; }
  // Whether it keeps modification sequences (schema version 6 on); without
  // them every row has modseq 1 and nothing vanished.
  void setModseqsKept(bool kept) { modseqsKept_ = kept; }
  // Whether it bounds what vanished keeps (schema version 12 on); without
  // it nothing was forgotten.
  void setFloorsKept(bool kept) { floorsKept_ = kept; }
  // Whether contents record their item count (schema version 14 on);
  // without it summary rows answer -1.
  void setItemCountsKept(bool kept) { itemCountsKept_ = kept; }

  std::optional<uint32_t> uidValidity(const engine::PlaceKey& place) override;
  uint32_t giveUidValidity(const engine::PlaceKey& place) override;
  uint32_t uidNext(const engine::PlaceKey& place) override;
  std::vector<engine::UidRow> rows(const engine::PlaceKey& place) override;
  std::optional<engine::UidRow> row(const engine::PlaceKey& place, int64_t id) override;
  uint64_t totalSize(const engine::PlaceKey& place) override;
  uint64_t highestModseq(const engine::PlaceKey& place) override;
  int64_t lastId(const engine::PlaceKey& place) override;
  std::vector<engine::UidRow> changedRows(const engine::PlaceKey& place, int64_t afterId,
                                          uint64_t sinceModseq) override;
  std::vector<uint32_t> vanished(const engine::PlaceKey& place, uint64_t sinceModseq) override;
  uint64_t vanishedFloor(const engine::PlaceKey& place) override;
  bool keepsModseqs() const override { return modseqsKept_; }
  std::optional<int64_t> findByMessageId(const engine::PlaceKey& place,
                                         std::string_view messageId) override;
  std::string keywords(int64_t owner, int64_t id) override;
  bool setFlags(int64_t owner, int64_t id, const engine::UidRow& flags,
                std::string_view keywords) override;
  std::optional<std::pair<int64_t, uint32_t>> copy(int64_t owner, int64_t id,
                                                   const engine::PlaceKey& place) override;
  std::optional<uint32_t> move(int64_t owner, int64_t id, const engine::PlaceKey& place) override;
  void removeFolder(int64_t owner, int64_t folderId) override;
  void renameFolder(int64_t owner, int64_t folderId, std::string_view name) override;
  std::vector<std::string> subscriptions(int64_t owner) override;
  void subscribe(int64_t owner, std::string_view name) override;
  void unsubscribe(int64_t owner, std::string_view name) override;
  std::optional<engine::SummaryRow> summaryRow(const engine::PlaceKey& place, int64_t id) override;
  std::vector<engine::SummaryRow> summaryRows(const engine::PlaceKey& place, int64_t first,
                                              int64_t last) override;

 private:
  Connection& db_;
  bool available_ = true;
  bool modseqsKept_ = true;
  bool floorsKept_ = true;
  bool itemCountsKept_ = true;
};

}  // namespace postrix::sqlite

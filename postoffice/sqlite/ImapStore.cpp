// ImapStore: UIDs, IMAP flags, modseqs, UIDVALIDITYs and subscriptions.
#include "postoffice/sqlite/ImapStore.h"

#include <algorithm>
#include <ctime>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/MailStore.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {

using engine::EngineError;
using engine::Errc;
using engine::PlaceKey;
using engine::UidRow;

namespace {

// The place's row of highest id holds its highest UID unless a higher one
// was given to a row moved in or removed since (uid_places.last_uid); see
// "Version 4" in Schema.cpp.
constexpr const char* kNextUid =
    "SELECT 1 + max(coalesce((SELECT uid FROM mailbox WHERE owner = ?1 AND category = ?2 "
    "AND folder_id IS ?3 ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT last_uid FROM "
    "uid_places WHERE owner = ?1 AND category = ?2 AND folder_id = coalesce(?3, 0)), 0))";
constexpr const char* kKeepLastUid =
    "INSERT INTO uid_places(owner, category, folder_id, last_uid) VALUES (?1, ?2, coalesce(?3, 0), "
    "?4) ON CONFLICT(owner, category, folder_id) DO UPDATE SET last_uid = max(last_uid, "
    "excluded.last_uid)";
constexpr const char* kUidValidity =
    "SELECT uid_validity FROM uid_places WHERE owner = ?1 AND category = ?2 AND folder_id = ?3 "
    "AND uid_validity IS NOT NULL";
constexpr const char* kCounter = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kSetCounter =
    "INSERT INTO settings(key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kSetUidValidity =
    "INSERT INTO uid_places(owner, category, folder_id, uid_validity) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(owner, category, folder_id) DO UPDATE SET uid_validity = excluded.uid_validity";
constexpr const char* kRows =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 ORDER BY id";
constexpr const char* kRowsWithoutModseqs =
    "SELECT id, uid, unread, flags, 1 FROM mailbox "
    "WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 ORDER BY id";
constexpr const char* kRowsOfEarlierLayout =
    "SELECT id, 0, unread, 0, 1 FROM mailbox "
    "WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 ORDER BY id";
constexpr const char* kRow =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE id = ?4 AND owner = ?1 AND category = ?2 AND folder_id IS ?3";
constexpr const char* kRowWithoutModseqs =
    "SELECT id, uid, unread, flags, 1 FROM mailbox "
    "WHERE id = ?4 AND owner = ?1 AND category = ?2 AND folder_id IS ?3";
constexpr const char* kTotalSize =
    "SELECT coalesce(sum(c.standard_size), 0) FROM mailbox m JOIN contents c ON c.id = "
    "m.content_id "
    "WHERE m.owner = ?1 AND m.category = ?2 AND m.folder_id IS ?3";
constexpr const char* kTotalSizeOfEarlierLayout = "SELECT 0";
constexpr const char* kHighestModseq = "SELECT " PRX_PLACE_MODSEQ("?3");
constexpr const char* kLastId =
    "SELECT coalesce(max(id), 0) FROM mailbox WHERE owner = ?1 AND category = ?2 "
    "AND folder_id IS ?3";
// New rows from mailbox_listing, changed ones from mailbox_changes (named:
// the planner would rather walk the whole place in the covering index).
constexpr const char* kChangedRows =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 AND id > ?4 "
    "UNION SELECT id, uid, unread, flags, changed_modseq FROM mailbox INDEXED BY mailbox_changes "
    "WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 AND changed_modseq IS NOT NULL "
    "AND changed_modseq > ?5 ORDER BY 1";
constexpr const char* kVanished =
    "SELECT uid FROM vanished WHERE owner = ?1 AND category = ?2 AND folder_id = coalesce(?3, 0) "
    "AND modseq > ?4 ORDER BY uid";
constexpr const char* kRemoveFolderVanished =
    "DELETE FROM vanished WHERE owner = ?1 AND category = 256 AND folder_id = ?2";
constexpr const char* kVanishedFloor =
    "SELECT modseq FROM vanished_floors WHERE owner = ?1 AND category = ?2 "
    "AND folder_id = coalesce(?3, 0)";
constexpr const char* kRemoveFolderFloor =
    "DELETE FROM vanished_floors WHERE owner = ?1 AND category = 256 AND folder_id = ?2";
constexpr const char* kByMessageId =
    "SELECT m.id FROM mailbox m JOIN contents c ON c.id = m.content_id WHERE m.owner = ?1 "
    "AND m.category = ?2 AND m.folder_id IS ?3 AND c.message_id = ?4 ORDER BY m.id LIMIT 1";
constexpr const char* kKeywords =
    "SELECT coalesce(keywords, '') FROM mailbox WHERE id = ?1 AND owner = ?2";
constexpr const char* kSetFlags =
    "UPDATE mailbox SET unread = ?3, answered = ?4, flags = ?5, keywords = ?6 "
    "WHERE id = ?1 AND owner = ?2";
constexpr const char* kCopy =
    "INSERT INTO mailbox(id, owner, category, folder_id, content_id, unread, answered, uid, "
    "flags, keywords, modseq) SELECT 1 + max(coalesce((SELECT max(id) FROM mailbox), 0), "
    "coalesce((SELECT value FROM settings WHERE key = 'last_message_id'), 0)), owner, ?2, ?3, "
    "content_id, unread, answered, ?5, flags, keywords, 1 + " PRX_PLACE_MODSEQ("?3") " "
    "FROM mailbox WHERE id = ?4 AND owner = ?1";
constexpr const char* kPlaceOf =
    "SELECT category, coalesce(folder_id, 0) FROM mailbox WHERE id = ?1 AND owner = ?2";
constexpr const char* kMove =
    "UPDATE mailbox SET category = ?3, folder_id = ?4, uid = ?5 WHERE id = ?1 AND owner = ?2";
constexpr const char* kRemoveFolderRows =
    "DELETE FROM mailbox WHERE owner = ?1 AND category = 256 AND folder_id = ?2";
constexpr const char* kRemoveFolderPlace =
    "DELETE FROM uid_places WHERE owner = ?1 AND category = 256 AND folder_id = ?2";
constexpr const char* kRemoveFolder = "DELETE FROM folders WHERE id = ?2 AND owner = ?1";
constexpr const char* kRenameFolder =
    "UPDATE folders SET name = ?3, name_key = ?4 WHERE id = ?2 AND owner = ?1";
constexpr const char* kSubscriptions =
    "SELECT name FROM subscriptions WHERE owner = ?1 ORDER BY name";
constexpr const char* kSubscribe =
    "INSERT OR IGNORE INTO subscriptions(owner, name) VALUES (?1, ?2)";
constexpr const char* kUnsubscribe = "DELETE FROM subscriptions WHERE owner = ?1 AND name = ?2";
// The content's item count is read where the schema keeps it (version 14
// on), -1 before.
#define PRX_SUMMARY_COLUMNS                                                          \
  "SELECT m.id, m.uid, m.content_id, c.sent_at, c.standard_size IS NOT NULL, "       \
  "c.part_map IS NOT NULL, coalesce(c.standard_size, 0), coalesce(c.skeleton, ''), " \
  "coalesce(c.message_id, ''), "
#define PRX_SUMMARY_OF_ONE                                                  \
  " FROM mailbox m JOIN contents c ON c.id = m.content_id WHERE m.id = ?4 " \
  "AND m.owner = ?1 AND m.category = ?2 AND m.folder_id IS ?3"
#define PRX_SUMMARY_OF_RANGE                                                       \
  " FROM mailbox m JOIN contents c ON c.id = m.content_id WHERE m.owner = ?1 AND " \
  "m.category = ?2 AND m.folder_id IS ?3 AND m.id BETWEEN ?4 AND ?5 ORDER BY m.id"
constexpr const char* kSummaryRow =
    PRX_SUMMARY_COLUMNS "coalesce(c.item_count, -1)" PRX_SUMMARY_OF_ONE;
constexpr const char* kSummaryRows =
    PRX_SUMMARY_COLUMNS "coalesce(c.item_count, -1)" PRX_SUMMARY_OF_RANGE;
constexpr const char* kSummaryRowOfEarlierLayout = PRX_SUMMARY_COLUMNS "-1" PRX_SUMMARY_OF_ONE;
constexpr const char* kSummaryRowsOfEarlierLayout = PRX_SUMMARY_COLUMNS "-1" PRX_SUMMARY_OF_RANGE;
#undef PRX_SUMMARY_COLUMNS
#undef PRX_SUMMARY_OF_ONE
#undef PRX_SUMMARY_OF_RANGE

// Binds owner, category and folder as ?1 to ?3 (the folder NULL for the
// inbox and the log, as the mailbox stores them).
Statement& bindPlace(Statement& statement, const PlaceKey& place) {
  statement.bindInt(1, place.owner).bindInt(2, storedCategory(place.place));
  if (place.place == engine::Place::kFolder) {
    statement.bindInt(3, place.folderId);
  } else {
    statement.bindNull(3);
  }
  return statement;
}

UidRow readRow(const Statement& select) {
  return UidRow{select.columnInt(0), static_cast<uint32_t>(select.columnInt(1)),
                select.columnInt(2) != 0, static_cast<uint32_t>(select.columnInt(3)),
                static_cast<uint64_t>(select.columnInt(4))};
}

int64_t placeFolder(const PlaceKey& place) {
  return place.place == engine::Place::kFolder ? place.folderId : 0;
}

}  // namespace

uint32_t nextUid(Connection& db, const PlaceKey& place) {
  Statement select(db, kNextUid);
  bindPlace(select, place);
  const int64_t next = select.step() ? select.columnInt(0) : 1;
  if (next > 0xFFFFFFFFll)
    throw EngineError(Errc::kMaximumExceeded, "the place's UIDs are used up");
  return static_cast<uint32_t>(next);
}

std::optional<uint32_t> ImapStore::uidValidity(const PlaceKey& place) {
  if (!available_) return std::nullopt;
  Statement select(db_, kUidValidity);
  select.bindInt(1, place.owner)
      .bindInt(2, storedCategory(place.place))
      .bindInt(3, placeFolder(place));
  if (!select.step()) return std::nullopt;
  return static_cast<uint32_t>(select.columnInt(0));
}

uint32_t ImapStore::giveUidValidity(const PlaceKey& place) {
  if (auto known = uidValidity(place)) return *known;
  int64_t last = 0;
  {
    Statement select(db_, kCounter);
    select.bindText(1, kUidValidityCounter);
    if (select.step()) last = select.columnInt(0);
  }
  // Ascending from the time it is first needed, so that a post office made
  // anew in the same place does not start where an old one did.
  const int64_t given = std::max<int64_t>(last + 1, static_cast<int64_t>(std::time(nullptr)));
  if (given > 0xFFFFFFFFll) throw EngineError(Errc::kMaximumExceeded, "UIDVALIDITYs are used up");
  {
    Statement set(db_, kSetCounter);
    set.bindText(1, kUidValidityCounter).bindInt(2, given).run();
  }
  Statement set(db_, kSetUidValidity);
  set.bindInt(1, place.owner)
      .bindInt(2, storedCategory(place.place))
      .bindInt(3, placeFolder(place))
      .bindInt(4, given)
      .run();
  return static_cast<uint32_t>(given);
}

uint32_t ImapStore::uidNext(const PlaceKey& place) {
  if (!available_) return static_cast<uint32_t>(rows(place).size() + 1);
  return nextUid(db_, place);
}

std::vector<UidRow> ImapStore::rows(const PlaceKey& place) {
  const char* sql = kRows;
  if (!available_) {
    sql = kRowsOfEarlierLayout;
  } else if (!modseqsKept_) {
    sql = kRowsWithoutModseqs;
  }
  Statement select(db_, sql);
  bindPlace(select, place);
  std::vector<UidRow> rows;
  while (select.step()) {
    rows.push_back(readRow(select));
    if (!available_) rows.back().uid = static_cast<uint32_t>(rows.size());
  }
  return rows;
}

std::optional<UidRow> ImapStore::row(const PlaceKey& place, int64_t id) {
  if (!available_) return std::nullopt;
  Statement select(db_, modseqsKept_ ? kRow : kRowWithoutModseqs);
  bindPlace(select, place).bindInt(4, id);
  if (!select.step()) return std::nullopt;
  return readRow(select);
}

uint64_t ImapStore::totalSize(const PlaceKey& place) {
  Statement select(db_, available_ ? kTotalSize : kTotalSizeOfEarlierLayout);
  if (available_) bindPlace(select, place);
  return select.step() ? static_cast<uint64_t>(select.columnInt(0)) : 0;
}

uint64_t ImapStore::highestModseq(const PlaceKey& place) {
  if (!modseqsKept_) return 1;
  Statement select(db_, kHighestModseq);
  bindPlace(select, place);
  return select.step() ? static_cast<uint64_t>(select.columnInt(0)) : 1;
}

int64_t ImapStore::lastId(const PlaceKey& place) {
  Statement select(db_, kLastId);
  bindPlace(select, place);
  return select.step() ? select.columnInt(0) : 0;
}

std::vector<UidRow> ImapStore::changedRows(const PlaceKey& place, int64_t afterId,
                                           uint64_t sinceModseq) {
  if (!modseqsKept_) {
    // Without modseqs every row may have changed.
    return rows(place);
  }
  Statement select(db_, kChangedRows);
  bindPlace(select, place).bindInt(4, afterId).bindInt(5, static_cast<int64_t>(sinceModseq));
  std::vector<UidRow> rows;
  while (select.step()) rows.push_back(readRow(select));
  return rows;
}

std::vector<uint32_t> ImapStore::vanished(const PlaceKey& place, uint64_t sinceModseq) {
  std::vector<uint32_t> uids;
  if (!modseqsKept_) return uids;
  Statement select(db_, kVanished);
  bindPlace(select, place).bindInt(4, static_cast<int64_t>(sinceModseq));
  while (select.step()) uids.push_back(static_cast<uint32_t>(select.columnInt(0)));
  return uids;
}

uint64_t ImapStore::vanishedFloor(const PlaceKey& place) {
  if (!modseqsKept_ || !floorsKept_) return 0;
  Statement select(db_, kVanishedFloor);
  bindPlace(select, place);
  return select.step() ? static_cast<uint64_t>(select.columnInt(0)) : 0;
}

std::optional<int64_t> ImapStore::findByMessageId(const PlaceKey& place,
                                                  std::string_view messageId) {
  if (!available_) return std::nullopt;
  Statement select(db_, kByMessageId);
  bindPlace(select, place).bindText(4, messageId);
  if (!select.step()) return std::nullopt;
  return select.columnInt(0);
}

std::string ImapStore::keywords(int64_t owner, int64_t id) {
  if (!available_) return {};
  Statement select(db_, kKeywords);
  select.bindInt(1, id).bindInt(2, owner);
  return select.step() ? select.columnText(0) : std::string();
}

bool ImapStore::setFlags(int64_t owner, int64_t id, const UidRow& flags,
                         std::string_view keywords) {
  Statement update(db_, kSetFlags);
  const uint32_t stored =
      (flags.flags & ~engine::kStoredKeywords) | (keywords.empty() ? 0 : engine::kStoredKeywords);
  update.bindInt(1, id)
      .bindInt(2, owner)
      .bindInt(3, flags.unread ? 1 : 0)
      .bindInt(4, (flags.flags & engine::kStoredAnswered) != 0 ? 1 : 0)
      .bindInt(5, stored);
  if (keywords.empty()) {
    update.bindNull(6);
  } else {
    update.bindText(6, keywords);
  }
  update.run();
  return db_.changes() > 0;
}

std::optional<std::pair<int64_t, uint32_t>> ImapStore::copy(int64_t owner, int64_t id,
                                                            const PlaceKey& place) {
  const uint32_t uid = nextUid(db_, place);
  Statement insert(db_, kCopy);
  insert.bindInt(1, owner).bindInt(2, storedCategory(place.place));
  if (place.place == engine::Place::kFolder) {
    insert.bindInt(3, place.folderId);
  } else {
    insert.bindNull(3);
  }
  insert.bindInt(4, id).bindInt(5, uid).run();
  if (db_.changes() == 0) return std::nullopt;
  const int64_t newId = db_.lastInsertId();
  if (newId > engine::kMaxMessageId) {
    throw EngineError(Errc::kMaximumExceeded, "message ids are used up");
  }
  return std::pair{newId, uid};
}

std::optional<uint32_t> ImapStore::move(int64_t owner, int64_t id, const PlaceKey& place) {
  return moveRow(db_, owner, id, place);
}

std::optional<uint32_t> moveRow(Connection& db, int64_t owner, int64_t id, const PlaceKey& place) {
  {
    Statement where(db, kPlaceOf);
    where.bindInt(1, id).bindInt(2, owner);
    if (!where.step()) return std::nullopt;
    if (where.columnInt(0) == storedCategory(place.place) &&
        where.columnInt(1) == placeFolder(place)) {
      Statement stays(db, kRow);
      bindPlace(stays, place).bindInt(4, id);
      if (!stays.step()) return std::nullopt;
      return static_cast<uint32_t>(stays.columnInt(1));
    }
  }
  const uint32_t uid = nextUid(db, place);
  {
    Statement update(db, kMove);
    update.bindInt(1, id).bindInt(2, owner).bindInt(3, storedCategory(place.place));
    if (place.place == engine::Place::kFolder) {
      update.bindInt(4, place.folderId);
    } else {
      update.bindNull(4);
    }
    update.bindInt(5, uid).run();
  }
  // The row keeps its older id, so the place's row of highest id no longer
  // tells its highest UID.
  Statement keep(db, kKeepLastUid);
  bindPlace(keep, place).bindInt(4, uid).run();
  return uid;
}

void ImapStore::removeFolder(int64_t owner, int64_t folderId) {
  for (const char* sql : {kRemoveFolderRows, kRemoveFolderVanished, kRemoveFolderFloor,
                          kRemoveFolderPlace, kRemoveFolder}) {
    Statement remove(db_, sql);
    remove.bindInt(1, owner).bindInt(2, folderId).run();
  }
}

void ImapStore::renameFolder(int64_t owner, int64_t folderId, std::string_view name) {
  Statement update(db_, kRenameFolder);
  update.bindInt(1, owner)
      .bindInt(2, folderId)
      .bindText(3, name)
      .bindText(4, engine::foldName(name));
  update.run();
}

std::vector<std::string> ImapStore::subscriptions(int64_t owner) {
  std::vector<std::string> names;
  if (!available_) return names;
  Statement select(db_, kSubscriptions);
  select.bindInt(1, owner);
  while (select.step()) names.push_back(select.columnText(0));
  return names;
}

void ImapStore::subscribe(int64_t owner, std::string_view name) {
  Statement insert(db_, kSubscribe);
  insert.bindInt(1, owner).bindText(2, name).run();
}

void ImapStore::unsubscribe(int64_t owner, std::string_view name) {
  Statement remove(db_, kUnsubscribe);
  remove.bindInt(1, owner).bindText(2, name).run();
}

namespace {

engine::SummaryRow readSummaryRow(const Statement& select) {
  engine::SummaryRow row;
  row.id = select.columnInt(0);
  row.uid = static_cast<uint32_t>(select.columnInt(1));
  row.contentId = select.columnInt(2);
  row.sentAt = select.columnInt(3);
  row.hasForm = select.columnInt(4) != 0;
  row.takenIn = select.columnInt(5) != 0;
  row.standardSize = static_cast<uint64_t>(select.columnInt(6));
  const char* skeleton = static_cast<const char*>(select.columnBlob(7));
  row.skeleton.assign(skeleton ? skeleton : "", static_cast<size_t>(select.columnBytes(7)));
  row.messageId = select.columnText(8);
  row.itemCount = select.columnInt(9);
  return row;
}

}  // namespace

std::optional<engine::SummaryRow> ImapStore::summaryRow(const PlaceKey& place, int64_t id) {
  if (!available_) return std::nullopt;
  Statement select(db_, itemCountsKept_ ? kSummaryRow : kSummaryRowOfEarlierLayout);
  bindPlace(select, place).bindInt(4, id);
  if (!select.step()) return std::nullopt;
  return readSummaryRow(select);
}

std::vector<engine::SummaryRow> ImapStore::summaryRows(const PlaceKey& place, int64_t first,
                                                       int64_t last) {
  std::vector<engine::SummaryRow> rows;
  if (!available_) return rows;
  Statement select(db_, itemCountsKept_ ? kSummaryRows : kSummaryRowsOfEarlierLayout);
  bindPlace(select, place).bindInt(4, first).bindInt(5, last);
  while (select.step()) rows.push_back(readSummaryRow(select));
  return rows;
}

}  // namespace postrix::sqlite

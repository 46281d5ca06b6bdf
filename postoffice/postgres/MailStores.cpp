// The mail store's rows on PostgreSQL (MailStores.h).
#include "postoffice/postgres/MailStores.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Text.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/Schema.h"

namespace postrix::postgres {

using engine::ContentHeader;
using engine::EngineError;
using engine::Errc;
using engine::foldName;
using engine::ListedMessage;
using engine::MailboxRow;
using engine::Place;
using engine::PlaceKey;
using engine::StoredItem;
using engine::UidRow;

namespace {

constexpr int64_t kInbox = 58;
constexpr int64_t kLog = 83;
constexpr int64_t kFolder = 256;
constexpr int64_t kMaxUid = 0xFFFFFFFFll;

int64_t categoryOf(Place place) {
  switch (place) {
    case Place::kInbox:
      return kInbox;
    case Place::kLog:
      return kLog;
    case Place::kFolder:
      return kFolder;
  }
  return 0;
}

int64_t folderOf(Place place, int64_t folderId) { return place == Place::kFolder ? folderId : 0; }
int64_t folderOf(const PlaceKey& place) { return folderOf(place.place, place.folderId); }

// --- Listings ------------------------------------------------------------

// A page of a place: its rows from one range of the mailbox's primary key
// (the row comparison is a condition of that index alone, so the index of
// all ids is never paged through with a filter, however the place's rows
// lie in the table).
#define POSTRIX_PAGE_OF_PLACE(columns)                                   \
  "(SELECT " columns                                                     \
  " FROM mailbox WHERE owner = $1 AND category = $2 AND folder_id = $3 " \
  "AND (owner, category, folder_id, id) > ($1, $2, $3, $4) ORDER BY id LIMIT $5) m"
// A listing's columns are the row's own, and a page an ordered walk of
// the mailbox's key (listed_page, layout 10): no content is read.
constexpr const char* kList = "SELECT * FROM listed_page($1, $2, $3, $4, $5)";
// The next page of a listing, read early (listMessages): first a row of
// id 0 holding the snapshot the page is read in (listed_page is STABLE:
// the statement's), then the page.
constexpr const char* kListAhead =
    "SELECT 0::bigint, 0::bigint, false, pg_current_snapshot()::text, ''::text UNION ALL "
    "SELECT * FROM listed_page($1, $2, $3, $4, $5)";
// A full page of at least this many rows is taken for a walk through the
// place, and the next one is read early, at least kListAheadRows rows.
constexpr int kListAheadFrom = 64;
constexpr int kListAheadRows = 1024;
// Each row's content by its key (OFFSET 0 keeps the planner from joining
// all contents at once for every page).
constexpr const char* kBatch =
    "SELECT m.id, m.content_id, m.unread, m.answered, c.sender_id, c.sent_at, "
    "c.standard_size IS NOT NULL, coalesce(c.standard_size, 0), c.skeleton, "
    "coalesce(c.message_id, '') "
    "FROM " POSTRIX_PAGE_OF_PLACE("id, content_id, unread, answered") ", "
    "LATERAL (SELECT sender_id, sent_at, standard_size, skeleton, message_id FROM contents "
    "WHERE id = m.content_id OFFSET 0) c "
    "ORDER BY m.id";
#undef POSTRIX_PAGE_OF_PLACE
constexpr const char* kItemsOfContents =
    "SELECT content_id, seq, class, type_name, name, size, coalesce(blob_id, 0), data "
    "FROM items WHERE content_id = ANY($1::bigint[]) ORDER BY content_id, seq";
constexpr const char* kUnreadCount =
    "SELECT count(*) FROM mailbox "
    "WHERE owner = $1 AND category = 58 AND folder_id = 0 AND unread";

constexpr const char* kFindFolder = "SELECT id FROM folders WHERE owner = $1 AND name_key = $2";
constexpr const char* kInsertFolder =
    "INSERT INTO folders(owner, name, name_key) VALUES ($1, $2, $3) RETURNING id";
constexpr const char* kListFoldersFirst =
    "SELECT id, name FROM folders WHERE owner = $1 ORDER BY lower(name), id LIMIT $2";
constexpr const char* kListFoldersAfter =
    "SELECT id, name FROM folders WHERE owner = $1 AND (lower(name), id) > "
    "(SELECT lower(name), id FROM folders WHERE id = $3) ORDER BY lower(name), id LIMIT $2";

// --- One message ------------------------------------------------------------

constexpr const char* kFindMessage =
    "SELECT id, content_id, answered FROM mailbox WHERE id = $1 AND owner = $2";
constexpr const char* kMarkAnswered =
    "UPDATE mailbox SET answered = true, flags = flags | 2 WHERE id = $1 AND owner = $2";
constexpr const char* kMarkRead = "UPDATE mailbox SET unread = false WHERE id = $1 AND owner = $2";
constexpr const char* kRemove = "DELETE FROM mailbox WHERE id = $1 AND owner = $2";
constexpr const char* kHeader =
    "SELECT sender_id, sender, subject, sent_at, coalesce(message_id, ''), thread_references, "
    "coalesce(standard_size, 0) FROM contents WHERE id = $1";
constexpr const char* kItems =
    "SELECT seq, class, type_name, name, size, coalesce(blob_id, 0) FROM items "
    "WHERE content_id = $1 ORDER BY seq";
constexpr const char* kInlineData = "SELECT data FROM items WHERE content_id = $1 AND seq = $2";
constexpr const char* kItemsOfMany =
    "SELECT content_id, seq, class, type_name, name, size, coalesce(blob_id, 0) "
    "FROM items WHERE content_id = ANY($1::bigint[]) ORDER BY content_id, seq";
constexpr const char* kBlobSize = "SELECT size FROM blobs WHERE id = $1";
constexpr const char* kChunk = "SELECT data FROM blob_chunks WHERE blob_id = $1 AND seq = $2";
constexpr const char* kStoredBlobBytes =
    "SELECT b.size, coalesce((SELECT sum(octet_length(data)) FROM blob_chunks "
    "WHERE blob_id = b.id), 0) FROM blobs b WHERE b.id = $1";

// --- Sending ------------------------------------------------------------------

// item_count as the sender tells it, NULL for -1 (Schema.cpp, layout 8).
constexpr const char* kInsertContent =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, item_count) "
    "VALUES ($1, $2, $3, $4, NULLIF($5::bigint, -1)) RETURNING id";
constexpr const char* kInsertContentWithForm =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, message_id, thread_references, "
    "skeleton, standard_size, item_count) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9::bigint, -1)) RETURNING id";
constexpr const char* kInsertInlineItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, data) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr const char* kInsertBlobItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, blob_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
constexpr const char* kCopyItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) "
    "SELECT $1, $2, class, type_name, name, size, data, blob_id FROM items "
    "WHERE content_id = $3 AND seq = $4 RETURNING coalesce(blob_id, 0)";
// A new row's UID is its place's last_uid raised in the writing
// transaction, and its id is taken from message_ids once that row is held
// (each row of u is made before its id is taken), so that within a place
// ids follow the order of commits (Schema.cpp); its listed columns are its
// content's.
constexpr const char* kDeliver =
    "WITH u AS (INSERT INTO uid_places(owner, category, folder_id, last_uid) "
    "VALUES ($1, $2, $3, 1) "
    "ON CONFLICT (owner, category, folder_id) DO UPDATE SET last_uid = uid_places.last_uid + 1 "
    "RETURNING last_uid) "
    "INSERT INTO mailbox(owner, category, folder_id, id, content_id, unread, uid, digest, "
    "listed_sent_at, listed_sender, listed_subject) "
    "SELECT $1, $2, $3, nextval('message_ids'), $4, $5, u.last_uid, $6, c.sent_at, c.sender, "
    "c.subject FROM u, contents c WHERE c.id = $4 RETURNING id, uid";
// A send's rows in one statement, as kDeliver makes each: the places'
// UIDs raised (in the order of their keys, so that two sends to the same
// places wait for each other rather than deadlock), then, with every place
// held, the rows' ids taken, the inboxes' (unread) first and the log's
// (read) last.
constexpr const char* kDeliverSend =
    "WITH u AS (INSERT INTO uid_places(owner, category, folder_id, last_uid) "
    "SELECT o, c, 0, 1 FROM unnest($1::bigint[], $2::bigint[]) AS r(o, c) ORDER BY o, c "
    "ON CONFLICT (owner, category, folder_id) DO UPDATE SET last_uid = uid_places.last_uid + 1 "
    "RETURNING owner, category, last_uid) "
    "INSERT INTO mailbox(owner, category, folder_id, id, content_id, unread, uid, "
    "listed_sent_at, listed_sender, listed_subject) "
    "SELECT u.owner, u.category, 0, nextval('message_ids'), $3, u.category = 58, u.last_uid, "
    "c.sent_at, c.sender, c.subject FROM u, contents c WHERE c.id = $3 "
    "ORDER BY u.category, u.owner RETURNING id, uid, owner, category";

constexpr const char* kSetStandardForm =
    "UPDATE contents SET message_id = $2, thread_references = $3, skeleton = $4, "
    "standard_size = $5 WHERE id = $1 AND standard_size IS NULL";
constexpr const char* kContentExists = "SELECT 1 FROM contents WHERE id = $1";
constexpr const char* kStandardForm =
    "SELECT coalesce(message_id, ''), thread_references, coalesce(skeleton, ''::bytea), "
    "standard_size, part_map IS NOT NULL FROM contents WHERE id = $1 AND standard_size IS NOT "
    "NULL";
constexpr const char* kWithoutStandardForm =
    "SELECT id FROM contents WHERE standard_size IS NULL ORDER BY id LIMIT $1";
constexpr const char* kStandardForms =
    "SELECT id, standard_size IS NOT NULL, coalesce(message_id, ''), thread_references, "
    "coalesce(skeleton, ''::bytea), coalesce(standard_size, 0), part_map IS NOT NULL "
    "FROM contents WHERE id > $1 ORDER BY id LIMIT $2";
constexpr const char* kInsertTakenInContent =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, message_id, thread_references, "
    "standard_size, part_map, view, received_at, item_count) "
    "VALUES ($10, $1, $2, $3, $4, $5, $6, $7, $8, $9, 1) RETURNING id";
constexpr const char* kTakenIn =
    "SELECT part_map, coalesce(view, ''::bytea), coalesce(received_at, sent_at) FROM contents "
    "WHERE id = $1 AND part_map IS NOT NULL";
constexpr const char* kFindByDigest =
    "SELECT id FROM mailbox WHERE owner = $1 AND category = $2 AND folder_id = $3 "
    "AND digest = $4 ORDER BY id LIMIT 1";

// --- Blobs ------------------------------------------------------------------

constexpr const char* kInsertBlob = "INSERT INTO blobs DEFAULT VALUES RETURNING id";
constexpr const char* kLockShared = "SELECT pg_advisory_lock_shared($1::bigint)";
constexpr const char* kUnlockShared = "SELECT pg_advisory_unlock_shared($1::bigint)";
constexpr const char* kBlobThere = "SELECT 1 FROM blobs WHERE id = $1";
constexpr const char* kInsertChunk =
    "INSERT INTO blob_chunks(blob_id, seq, data) VALUES ($1, $2, $3)";
constexpr const char* kSetBlobSize = "UPDATE blobs SET size = $2 WHERE id = $1";
constexpr const char* kDiscardBlob =
    "DELETE FROM blobs WHERE id = $1 AND holders <= 0 AND NOT named";
constexpr const char* kFreeBlobs =
    "SELECT id, named FROM blobs WHERE holders <= 0 AND (named OR $1) "
    "AND pg_try_advisory_xact_lock(id) ORDER BY id";
constexpr const char* kDeleteBlobs =
    "DELETE FROM blobs WHERE id = ANY($1::bigint[]) AND holders <= 0";

// --- The queue ----------------------------------------------------------------

constexpr const char* kQueueOutbound =
    "INSERT INTO outbound(entry_id, recipient, address, content_id, queued_at) "
    "VALUES (nullif($1::bigint, 0), coalesce((SELECT name FROM entries WHERE id = $1::bigint), "
    "$2), $2, $3, $4)";
#define POSTRIX_QUEUE_COLUMNS                                                                \
  "SELECT o.id, o.queued_at, o.recipient, o.address, coalesce(c.sender, ''), "               \
  "coalesce(c.subject, ''), o.entry_id IS NULL AND o.recipient IS DISTINCT FROM o.address, " \
  "o.entry_id IS NULL AND o.recipient = o.address, o.content_id, coalesce(c.sender_id, 0), " \
  "o.attempts, o.last_attempt_at, o.next_attempt_at, o.last_error FROM outbound o "          \
  "LEFT JOIN contents c ON c.id = o.content_id "
constexpr const char* kSelectQueue = POSTRIX_QUEUE_COLUMNS "ORDER BY o.queued_at, o.id";
constexpr const char* kSelectDue =
    POSTRIX_QUEUE_COLUMNS "WHERE o.next_attempt_at <= $1 ORDER BY o.content_id, o.id";
#undef POSTRIX_QUEUE_COLUMNS
constexpr const char* kSelectNextAttempt = "SELECT min(next_attempt_at) FROM outbound";
constexpr const char* kDeleteQueued = "DELETE FROM outbound WHERE id = $1";
constexpr const char* kDeferQueued =
    "UPDATE outbound SET attempts = attempts + 1, last_attempt_at = $2, next_attempt_at = $3, "
    "last_error = $4 WHERE id = $1";

// --- The IMAP view --------------------------------------------------------------

constexpr const char* kUidNext =
    "SELECT 1 + coalesce((SELECT last_uid FROM uid_places WHERE owner = $1 AND category = $2 "
    "AND folder_id = $3), 0)";
constexpr const char* kRaiseUid =
    "INSERT INTO uid_places(owner, category, folder_id, last_uid) VALUES ($1, $2, $3, 1) "
    "ON CONFLICT (owner, category, folder_id) DO UPDATE SET last_uid = uid_places.last_uid + 1 "
    "RETURNING last_uid";
constexpr const char* kUidValidity =
    "SELECT uid_validity FROM uid_places WHERE owner = $1 AND category = $2 AND folder_id = $3 "
    "AND uid_validity IS NOT NULL";
constexpr const char* kCounter = "SELECT value FROM settings WHERE key = $1";
constexpr const char* kSetCounter =
    "INSERT INTO settings(key, value) VALUES ($1, $2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
constexpr const char* kSetUidValidity =
    "INSERT INTO uid_places(owner, category, folder_id, uid_validity) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (owner, category, folder_id) DO UPDATE SET uid_validity = excluded.uid_validity";
constexpr const char* kRows =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE owner = $1 AND category = $2 AND folder_id = $3 ORDER BY id";
constexpr const char* kRow =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE owner = $1 AND category = $2 AND folder_id = $3 AND id = $4";
constexpr const char* kTotalSize =
    "SELECT coalesce(sum(c.standard_size), 0) FROM mailbox m JOIN contents c ON c.id = "
    "m.content_id WHERE m.owner = $1 AND m.category = $2 AND m.folder_id = $3";
constexpr const char* kHighestModseq =
    "SELECT coalesce((SELECT modseq FROM modseqs WHERE owner = $1 AND category = $2 "
    "AND folder_id = $3), 1)";
constexpr const char* kLastId =
    "SELECT coalesce(max(id), 0) FROM mailbox WHERE owner = $1 AND category = $2 "
    "AND folder_id = $3";
// New rows from the primary key, changed ones from mailbox_changes.
constexpr const char* kChangedRows =
    "SELECT id, uid, unread, flags, coalesce(changed_modseq, modseq) FROM mailbox "
    "WHERE owner = $1 AND category = $2 AND folder_id = $3 AND id > $4 "
    "UNION SELECT id, uid, unread, flags, changed_modseq FROM mailbox "
    "WHERE owner = $1 AND category = $2 AND folder_id = $3 AND changed_modseq IS NOT NULL "
    "AND changed_modseq > $5 ORDER BY 1";
constexpr const char* kVanished =
    "SELECT uid FROM vanished WHERE owner = $1 AND category = $2 AND folder_id = $3 "
    "AND modseq > $4 ORDER BY uid";
constexpr const char* kRemoveFolderVanished =
    "DELETE FROM vanished WHERE owner = $1 AND category = 256 AND folder_id = $2";
constexpr const char* kVanishedFloor =
    "SELECT modseq FROM vanished_floors WHERE owner = $1 AND category = $2 AND folder_id = $3";
constexpr const char* kRemoveFolderFloor =
    "DELETE FROM vanished_floors WHERE owner = $1 AND category = 256 AND folder_id = $2";
constexpr const char* kRemoveFolderModseq =
    "DELETE FROM modseqs WHERE owner = $1 AND category = 256 AND folder_id = $2";
#define POSTRIX_SUMMARY_COLUMNS                                                             \
  "SELECT m.id, m.uid, m.content_id, c.sent_at, c.standard_size IS NOT NULL, "              \
  "c.part_map IS NOT NULL, coalesce(c.standard_size, 0), coalesce(c.skeleton, ''::bytea), " \
  "coalesce(c.message_id, ''), coalesce(c.item_count, -1) "                                 \
  "FROM mailbox m JOIN contents c ON c.id = m.content_id "                                  \
  "WHERE m.owner = $1 AND m.category = $2 AND m.folder_id = $3 "
constexpr const char* kSummaryRow = POSTRIX_SUMMARY_COLUMNS "AND m.id = $4";
constexpr const char* kSummaryRows =
    POSTRIX_SUMMARY_COLUMNS "AND m.id BETWEEN $4 AND $5 ORDER BY m.id";
#undef POSTRIX_SUMMARY_COLUMNS
constexpr const char* kByMessageId =
    "SELECT m.id FROM mailbox m JOIN contents c ON c.id = m.content_id WHERE m.owner = $1 "
    "AND m.category = $2 AND m.folder_id = $3 AND c.message_id = $4 ORDER BY m.id LIMIT 1";
constexpr const char* kKeywords =
    "SELECT coalesce(keywords, '') FROM mailbox WHERE id = $1 AND owner = $2";
constexpr const char* kSetFlags =
    "UPDATE mailbox SET unread = $3, answered = $4, flags = $5, keywords = $6 "
    "WHERE id = $1 AND owner = $2";
constexpr const char* kPlaceOf =
    "SELECT category, folder_id, uid FROM mailbox WHERE id = $1 AND owner = $2";
// Taken once the place's UID is raised (kRaiseUid), as kDeliver does.
constexpr const char* kNextMessageId = "SELECT nextval('message_ids')";
constexpr const char* kCopy =
    "INSERT INTO mailbox(owner, category, folder_id, id, content_id, unread, answered, uid, "
    "flags, keywords, listed_sent_at, listed_sender, listed_subject) "
    "SELECT owner, $3, $4, $5, content_id, unread, answered, $6, flags, keywords, "
    "listed_sent_at, listed_sender, listed_subject FROM mailbox WHERE id = $2 AND owner = $1";
constexpr const char* kMove =
    "UPDATE mailbox SET category = $3, folder_id = $4, uid = $5 WHERE id = $1 AND owner = $2";
constexpr const char* kRemoveFolderRows =
    "DELETE FROM mailbox WHERE owner = $1 AND category = 256 AND folder_id = $2";
constexpr const char* kRemoveFolderPlace =
    "DELETE FROM uid_places WHERE owner = $1 AND category = 256 AND folder_id = $2";
constexpr const char* kRemoveFolder = "DELETE FROM folders WHERE id = $2 AND owner = $1";
constexpr const char* kRenameFolder =
    "UPDATE folders SET name = $3, name_key = $4 WHERE id = $2 AND owner = $1";
constexpr const char* kSubscriptions =
    "SELECT name FROM subscriptions WHERE owner = $1 ORDER BY name";
constexpr const char* kSubscribe =
    "INSERT INTO subscriptions(owner, name) VALUES ($1, $2) ON CONFLICT DO NOTHING";
constexpr const char* kUnsubscribe = "DELETE FROM subscriptions WHERE owner = $1 AND name = $2";

std::string idArray(const std::vector<int64_t>& ids) {
  std::string text = "{";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(ids[i]);
  }
  return text + "}";
}

void checkInlineSize(const std::string& bytes, uint64_t size) {
  if (bytes.size() != size) {
    throw EngineError(Errc::kReadFailure, "a stored item holds " + std::to_string(bytes.size()) +
                                              " bytes, not " + std::to_string(size));
  }
}

// Writes size bytes to fd whole.
void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw EngineError(error == ENOSPC || error == EDQUOT ? Errc::kDiskFull : Errc::kWriteFailure,
                        std::string("cannot write a stored item out: ") + std::strerror(error));
    }
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
}

uint32_t checkedUid(int64_t uid) {
  if (uid > kMaxUid) throw EngineError(Errc::kMaximumExceeded, "the place's UIDs are used up");
  return static_cast<uint32_t>(uid);
}

int64_t checkedMessageId(int64_t id) {
  if (id > engine::kMaxMessageId) {
    throw EngineError(Errc::kMaximumExceeded, "message ids are used up");
  }
  return id;
}

// A statement that must not fail a destructor: what it fails for (a lost
// server, an aborted transaction) leaves the lock to the session's end.
void quietly(Connection& db, const char* sql, int64_t id) noexcept {
  if (db.lost()) return;
  try {
    db.query(sql, {Param(id)});
  } catch (...) {
  }
}

// The bytes of an item held in its row.
class InlineSource final : public store::ContentSource {
 public:
  explicit InlineSource(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  uint64_t copyTo(int fd) override {
    writeAll(fd, bytes_.data(), bytes_.size());
    return bytes_.size();
  }

 private:
  std::string bytes_;
};

// The item in row's columns first to first + 5: its seq, class, type,
// name, size and blob.
StoredItem itemAt(const Result& rows, int row, int first) {
  StoredItem item;
  item.seq = rows.int64(row, first);
  item.itemClass = static_cast<uint32_t>(rows.int64(row, first + 1));
  item.typeName = rows.text(row, first + 2);
  item.name = rows.text(row, first + 3);
  item.size = static_cast<uint64_t>(rows.int64(row, first + 4));
  item.blobId = rows.int64(row, first + 5);
  return item;
}

// The shared advisory lock of a blob, held by its reader or writer: given
// up with the session when the connection is lost, and taken again by
// the connection on the new one (Connection::holdLock). In the gap a
// sweep may have removed the blob, so once the connection made a new
// session the holder looks whether it is still there, and fails clearly
// ("cannot be accessed") if it went, or if its lock could not be had again.
class BlobLock {
 public:
  BlobLock(Connection& db, int64_t blobId, const char* doing)
      : db_(db), blobId_(blobId), doing_(doing) {
    db_.holdLock(kLockShared, std::to_string(blobId_));
    sessions_ = db_.sessions();
  }
  ~BlobLock() { db_.releaseLock(kLockShared, kUnlockShared, std::to_string(blobId_)); }
  BlobLock(const BlobLock&) = delete;
  BlobLock& operator=(const BlobLock&) = delete;

  // Throws when the connection made a new session since the last look
  // and the blob went in the gap.
  void confirm() {
    if (db_.sessions() == sessions_) return;
    const bool held = db_.locksHeld();
    if (!held || db_.query(kBlobThere, {Param(blobId_)}).rows() == 0) {
      throw EngineError(
          Errc::kDatabaseInaccessible,
          "lost the post office database " + db_.location().shown + " while " + doing_ + " blob " +
              std::to_string(blobId_) +
              (held ? ", which was removed meanwhile" : ", and its lock could not be had again"));
    }
    sessions_ = db_.sessions();
  }

 private:
  Connection& db_;
  int64_t blobId_;
  const char* doing_;
  uint64_t sessions_ = 0;
};

// The chunks of a blob, read one SELECT each and the last one kept, with
// the blob's advisory lock held for the reader's lifetime.
class BlobSource final : public store::ContentSource {
 public:
  BlobSource(Connection& db, int64_t blobId, uint64_t size)
      : db_(db), blobId_(blobId), size_(size), lock_(db, blobId, "reading") {}
  BlobSource(const BlobSource&) = delete;
  BlobSource& operator=(const BlobSource&) = delete;

  size_t read(uint64_t offset, void* buffer, size_t size) override {
    size_t done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < size && offset < size_) {
      const std::string& data = chunk(static_cast<int64_t>(offset / kBlobChunkBytes));
      const size_t within = offset % kBlobChunkBytes;
      const size_t n = std::min<uint64_t>(size - done, data.size() - within);
      std::memcpy(out + done, data.data() + within, n);
      done += n;
      offset += n;
    }
    return done;
  }

  uint64_t copyTo(int fd) override {
    uint64_t done = 0;
    for (int64_t seq = 0; done < size_; ++seq) {
      const std::string& data = chunk(seq);
      writeAll(fd, data.data(), data.size());
      done += data.size();
    }
    return done;
  }

 private:
  // Chunk seq, which must hold what the blob's size says it does.
  const std::string& chunk(int64_t seq) {
    if (seq == chunkSeq_) return chunk_;
    lock_.confirm();
    const Result row = db_.query(kChunk, {Param(blobId_), Param(seq)}, Connection::Format::kBinary);
    lock_.confirm();
    const uint64_t start = static_cast<uint64_t>(seq) * kBlobChunkBytes;
    const uint64_t expected = std::min<uint64_t>(kBlobChunkBytes, size_ - start);
    if (row.rows() == 0 || row.bytes(0, 0).size() != expected) {
      throw EngineError(Errc::kReadFailure, "blob " + std::to_string(blobId_) + " lacks bytes " +
                                                std::to_string(start) + " to " +
                                                std::to_string(start + expected));
    }
    chunk_ = row.bytes(0, 0);
    chunkSeq_ = seq;
    return chunk_;
  }

  Connection& db_;
  int64_t blobId_;
  uint64_t size_;
  BlobLock lock_;
  int64_t chunkSeq_ = -1;
  std::string chunk_;
};

// A blob being written: its row made and its lock taken in one short
// transaction, each chunk committed as it fills.
class NewBlob final : public store::NewBlob {
 public:
  explicit NewBlob(Connection& db) : db_(db) {
    const bool own = !db_.inTransaction();
    if (own) {
      // The first write after a server restart finds its connection gone.
      db_.reconnectIfLost();
      db_.execute("BEGIN");
    }
    try {
      id_ = db_.query(kInsertBlob).int64(0, 0);
      lock_.emplace(db_, id_, "writing");
      if (own) db_.execute("COMMIT");
    } catch (...) {
      if (own && db_.transactionStatus() != PQTRANS_IDLE) {
        try {
          db_.execute("ROLLBACK");
        } catch (...) {
        }
      }
      throw;
    }
  }
  ~NewBlob() override {
    if (id_ == 0) return;
    if (!kept_ && db_.transactionStatus() == PQTRANS_IDLE) quietly(db_, kDiscardBlob, id_);
  }
  NewBlob(const NewBlob&) = delete;
  NewBlob& operator=(const NewBlob&) = delete;

  void write(const void* data, size_t size) override {
    if (finished_) throw EngineError(Errc::kWriteFailure, "a finished blob takes no more bytes");
    if (size_ + size > engine::kMaxItemBytes) {
      throw EngineError(Errc::kMaximumExceeded, "a content of 4 GiB or more");
    }
    const char* in = static_cast<const char*>(data);
    while (size > 0) {
      const size_t n = std::min(size, kBlobChunkBytes - buffer_.size());
      buffer_.append(in, n);
      in += n;
      size -= n;
      size_ += n;
      if (buffer_.size() == kBlobChunkBytes) flush();
    }
  }

  uint64_t copyFrom(int fd, uint64_t limit) override {
    if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) {
      throw EngineError(Errc::kReadFailure,
                        std::string("cannot read a file to store: ") + std::strerror(errno));
    }
    std::string piece(kBlobChunkBytes, '\0');
    uint64_t total = 0;
    for (;;) {
      const ssize_t got = ::read(fd, piece.data(), piece.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw EngineError(Errc::kReadFailure,
                          std::string("cannot read a file to store: ") + std::strerror(errno));
      }
      if (got == 0) break;
      total += static_cast<uint64_t>(got);
      if (total > limit) {
        throw EngineError(Errc::kMaximumExceeded,
                          "the content is larger than " + std::to_string(limit) + " bytes");
      }
      write(piece.data(), static_cast<size_t>(got));
    }
    return total;
  }

  void finish() override {
    if (finished_) return;
    if (!buffer_.empty()) flush();
    lock_->confirm();
    const int64_t set =
        db_.query(kSetBlobSize, {Param(id_), Param(static_cast<int64_t>(size_))}).changed();
    lock_->confirm();
    if (set != 1) {
      throw EngineError(Errc::kDatabaseInaccessible,
                        "blob " + std::to_string(id_) + " went while it was being written");
    }
    finished_ = true;
  }
  uint64_t size() const override { return size_; }
  std::unique_ptr<store::ContentSource> openWritten() const override {
    if (!finished_) throw EngineError(Errc::kReadFailure, "a blob is read once it is finished");
    return std::make_unique<BlobSource>(db_, id_, size_);
  }
  void keep() override { kept_ = true; }

  int64_t id() const { return id_; }
  bool finished() const { return finished_; }

 private:
  void flush() {
    lock_->confirm();
    try {
      db_.query(kInsertChunk, {Param(id_), Param(chunks_), Param::bytes(buffer_)});
    } catch (const EngineError&) {
      // A chunk of a blob removed in a gap of the session is refused (it
      // names no blob): that is the failure to tell.
      lock_->confirm();
      throw;
    }
    lock_->confirm();
    ++chunks_;
    buffer_.clear();
  }

  Connection& db_;
  int64_t id_ = 0;
  // Declared after id_ and before what is written: released after the
  // destructor's discard.
  std::optional<BlobLock> lock_;
  int64_t chunks_ = 0;
  uint64_t size_ = 0;
  std::string buffer_;
  bool finished_ = false;
  bool kept_ = false;
};

}  // namespace

// --- MailStore ---------------------------------------------------------------

// A page is read while the caller works through the one before: a full
// page of a walk sends the next one early (Connection::sendEarly), and
// the next call takes its answer when it asks for that page and the page
// is no older than the change mark last read (the caller takes a mark
// before each page, and a listing is fresh while its mark holds): the
// mark was read before the page was sent, or the page was read in the
// very snapshot the mark saw since. A transaction begun on the connection
// (this connection's own writes) drops it. Anything else reads anew.
std::vector<ListedMessage> MailStore::listMessages(int64_t owner, Place place, int64_t folderId,
                                                   int64_t after, int limit, size_t textBytes) {
  const int64_t category = categoryOf(place);
  const int64_t folder = folderOf(place, folderId);
  std::optional<Result> early;
  if (!db_.inTransaction()) {
    if (auto sent = db_.takeEarly(kListAhead)) {
      const Result& rows = sent->result;
      const auto& p = sent->params;
      const int64_t asked = std::stoll(std::string(p[4].text()));
      const bool same =
          p[0].text() == std::to_string(owner) && p[1].text() == std::to_string(category) &&
          p[2].text() == std::to_string(folder) && p[3].text() == std::to_string(after);
      const bool fresh = sent->newerThanSeen ||
                         (!db_.snapshotSeen().empty() && rows.view(0, 3) == db_.snapshotSeen());
      if (same && rows.rows() > 0 && rows.int64(0, 0) == 0 && fresh &&
          (limit <= asked || rows.rows() - 1 < asked)) {
        early = std::move(sent->result);
      }
    }
  }
  // In binary: numbers as they are held, texts without a copy to parse.
  const Result rows =
      early ? std::move(*early)
            : db_.query(kList,
                        {Param(owner), Param(category), Param(folder), Param(after), Param(limit)},
                        Connection::Format::kBinary);
  const int first = early ? 1 : 0;
  const int end = std::min(rows.rows(), first + std::max(limit, 0));
  const size_t keep = std::max<size_t>(textBytes, 1);
  auto prefix = [&](int row, int column) {
    const std::string_view text = rows.view(row, column);
    return std::string(text.substr(0, engine::utf8Prefix(text, keep)));
  };
  std::vector<ListedMessage> messages;
  messages.reserve(static_cast<size_t>(std::max(end - first, 0)));
  for (int row = first; row < end; ++row) {
    ListedMessage& message = messages.emplace_back();
    message.id = rows.int64(row, 0);
    message.sentAt = rows.int64(row, 1);
    message.unread = rows.boolean(row, 2);
    message.sender = prefix(row, 3);
    message.subject = prefix(row, 4);
  }
  if (limit >= kListAheadFrom && messages.size() == static_cast<size_t>(limit) &&
      !db_.inTransaction()) {
    db_.sendEarly(kListAhead,
                  {Param(owner), Param(category), Param(folder), Param(messages.back().id),
                   Param(std::max(limit, kListAheadRows))},
                  Connection::Format::kBinary);
  }
  return messages;
}

std::vector<engine::BatchedMessage> MailStore::messageBatch(int64_t owner, Place place,
                                                            int64_t folderId, int64_t after,
                                                            int limit, size_t byteBudget) {
  std::vector<engine::BatchedMessage> batch;
  size_t bytes = 0;
  {
    const Result rows =
        db_.query(kBatch, {Param(owner), Param(categoryOf(place)), Param(folderOf(place, folderId)),
                           Param(after), Param(limit)});
    for (int row = 0; row < rows.rows() && (batch.empty() || bytes < byteBudget); ++row) {
      engine::BatchedMessage& message = batch.emplace_back();
      message.row = {rows.int64(row, 0), rows.int64(row, 1), rows.boolean(row, 3)};
      message.unread = rows.boolean(row, 2);
      message.senderId = rows.int64(row, 4);
      message.sentAt = rows.int64(row, 5);
      message.hasForm = rows.boolean(row, 6);
      message.standardSize = static_cast<uint64_t>(rows.int64(row, 7));
      message.skeleton = rows.bytes(row, 8);
      message.messageId = rows.text(row, 9);
      // Composed mail always has a skeleton; mail taken in has none.
      message.takenIn = message.hasForm && message.skeleton.empty();
      message.itemsRead = message.hasForm && !message.takenIn;
      bytes += message.skeleton.size();
    }
  }
  std::vector<int64_t> contents;
  for (const auto& message : batch) {
    if (message.itemsRead) contents.push_back(message.row.contentId);
  }
  if (contents.empty()) return batch;
  std::sort(contents.begin(), contents.end());
  contents.erase(std::unique(contents.begin(), contents.end()), contents.end());
  const Result rows = db_.query(kItemsOfContents, {Param(idArray(contents))});
  // Each content's rows: the first and one past the last.
  std::map<int64_t, std::pair<int, int>> ranges;
  for (int row = 0; row < rows.rows(); ++row) {
    auto [at, made] = ranges.try_emplace(rows.int64(row, 0), row, row + 1);
    if (!made) at->second.second = row + 1;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    engine::BatchedMessage& message = batch[i];
    if (!message.itemsRead) continue;
    if (bytes >= byteBudget) {
      // Out of budget: this message's items and those of the later ones
      // are read one by one when they are written.
      for (size_t k = i; k < batch.size(); ++k) batch[k].itemsRead = false;
      break;
    }
    const auto range = ranges.find(message.row.contentId);
    if (range == ranges.end()) continue;
    for (int row = range->second.first; row < range->second.second; ++row) {
      StoredItem item = itemAt(rows, row, 1);
      std::string data;
      if (item.blobId == 0) {
        data = rows.bytes(row, 7);
        checkInlineSize(data, item.size);
        bytes += item.size;
      }
      message.items.push_back(std::move(item));
      message.bytes.push_back(std::move(data));
    }
  }
  return batch;
}

int64_t MailStore::unreadCount(int64_t owner) {
  return db_.query(kUnreadCount, {Param(owner)}).int64(0, 0);
}

std::optional<int64_t> MailStore::findFolder(int64_t owner, std::string_view name) {
  const Result rows = db_.query(kFindFolder, {Param(owner), Param(foldName(name))});
  if (rows.rows() == 0) return std::nullopt;
  return rows.int64(0, 0);
}

int64_t MailStore::makeFolder(int64_t owner, std::string_view name) {
  if (auto found = findFolder(owner, name)) return *found;
  return db_.query(kInsertFolder, {Param(owner), Param(name), Param(foldName(name))}).int64(0, 0);
}

std::vector<engine::Folder> MailStore::listFolders(int64_t owner, int64_t afterId, int limit) {
  const Result rows =
      afterId == 0 ? db_.query(kListFoldersFirst, {Param(owner), Param(limit)})
                   : db_.query(kListFoldersAfter, {Param(owner), Param(limit), Param(afterId)});
  std::vector<engine::Folder> folders;
  for (int row = 0; row < rows.rows(); ++row) {
    folders.push_back({rows.int64(row, 0), rows.text(row, 1)});
  }
  return folders;
}

std::optional<MailboxRow> MailStore::findMessage(int64_t owner, int64_t id) {
  const Result rows = db_.query(kFindMessage, {Param(id), Param(owner)});
  if (rows.rows() == 0) return std::nullopt;
  return MailboxRow{rows.int64(0, 0), rows.int64(0, 1), rows.boolean(0, 2)};
}

bool MailStore::markRead(int64_t owner, int64_t id) {
  return db_.query(kMarkRead, {Param(id), Param(owner)}).changed() > 0;
}

bool MailStore::remove(int64_t owner, int64_t id) {
  return db_.query(kRemove, {Param(id), Param(owner)}).changed() > 0;
}

bool MailStore::markAnswered(int64_t owner, int64_t id) {
  return db_.query(kMarkAnswered, {Param(id), Param(owner)}).changed() > 0;
}

bool MailStore::moveToFolder(int64_t owner, int64_t id, int64_t folderId) {
  ImapStore imap(db_);
  return imap.move(owner, id, PlaceKey{owner, Place::kFolder, folderId}).has_value();
}

ContentHeader MailStore::header(int64_t contentId) {
  const Result rows = db_.query(kHeader, {Param(contentId)});
  ContentHeader header;
  if (rows.rows() > 0) {
    header.senderId = rows.int64(0, 0);
    header.sender = rows.text(0, 1);
    header.subject = rows.text(0, 2);
    header.sentAt = rows.int64(0, 3);
    header.messageId = rows.text(0, 4);
    header.references = rows.text(0, 5);
    header.standardSize = static_cast<uint64_t>(rows.int64(0, 6));
  }
  return header;
}

std::vector<StoredItem> MailStore::items(int64_t contentId) {
  const Result rows = db_.query(kItems, {Param(contentId)});
  std::vector<StoredItem> items;
  for (int row = 0; row < rows.rows(); ++row) {
    items.push_back(itemAt(rows, row, 0));
  }
  return items;
}

// All items of a content are in items, so one query reads them whatever
// the counts: they tell it nothing it would skip.
std::vector<std::vector<StoredItem>> MailStore::itemsOf(
    const std::vector<int64_t>& contentIds, const std::vector<int64_t>& /*itemCounts*/) {
  std::vector<std::vector<StoredItem>> out(contentIds.size());
  if (contentIds.empty()) return out;
  const Result rows = db_.query(kItemsOfMany, {Param(idArray(contentIds))});
  size_t at = 0;
  for (int row = 0; row < rows.rows(); ++row) {
    const int64_t contentId = rows.int64(row, 0);
    while (at < contentIds.size() && contentIds[at] < contentId) ++at;
    if (at == contentIds.size()) break;
    if (contentIds[at] != contentId) continue;
    out[at].push_back(itemAt(rows, row, 1));
  }
  return out;
}

std::unique_ptr<store::ContentSource> MailStore::openItem(int64_t contentId,
                                                          const StoredItem& item) {
  if (item.blobId == 0) {
    const Result rows =
        db_.query(kInlineData, {Param(contentId), Param(item.seq)}, Connection::Format::kBinary);
    if (rows.rows() == 0 || rows.isNull(0, 0)) return nullptr;
    std::string bytes = rows.bytes(0, 0);
    checkInlineSize(bytes, item.size);
    return std::make_unique<InlineSource>(std::move(bytes));
  }
  const Result rows = db_.query(kBlobSize, {Param(item.blobId)});
  if (rows.rows() == 0) return nullptr;
  const auto size = static_cast<uint64_t>(rows.int64(0, 0));
  if (size != item.size) {
    throw EngineError(Errc::kReadFailure, "a stored item records " + std::to_string(item.size) +
                                              " bytes but its blob " + std::to_string(size));
  }
  return std::make_unique<BlobSource>(db_, item.blobId, size);
}

std::unique_ptr<store::ContentSource> openBlob(Connection& db, int64_t blobId, uint64_t size) {
  return std::make_unique<BlobSource>(db, blobId, size);
}

std::unique_ptr<store::NewBlob> MailStore::newBlob() { return std::make_unique<NewBlob>(db_); }

int64_t MailStore::addContent(const ContentHeader& header) {
  return db_
      .query(kInsertContent, {Param(header.senderId), Param(header.sender), Param(header.subject),
                              Param(header.sentAt), Param(header.itemCount)})
      .int64(0, 0);
}

int64_t MailStore::addContent(const ContentHeader& header, const engine::StandardForm& form) {
  return db_
      .query(kInsertContentWithForm,
             {Param(header.senderId), Param(header.sender), Param(header.subject),
              Param(header.sentAt), Param(form.messageId), Param(form.references),
              Param::bytes(form.skeleton), Param(static_cast<int64_t>(form.size)),
              Param(header.itemCount)})
      .int64(0, 0);
}

void MailStore::addInlineItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                              std::string_view typeName, std::string_view name,
                              std::string_view data) {
  // Its answer is not read: it goes with the send's next statement.
  db_.defer(kInsertInlineItem,
            {Param(contentId), Param(seq), Param(static_cast<int64_t>(itemClass)), Param(typeName),
             Param(name), Param(static_cast<int64_t>(data.size())), Param::bytes(data)});
}

void MailStore::addBlobItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                            std::string_view typeName, std::string_view name,
                            store::NewBlob& blob) {
  auto* written = dynamic_cast<NewBlob*>(&blob);
  if (!written) throw EngineError(Errc::kDatabaseInaccessible, "a blob of another store");
  if (!written->finished()) written->finish();
  db_.defer(kInsertBlobItem,
            {Param(contentId), Param(seq), Param(static_cast<int64_t>(itemClass)), Param(typeName),
             Param(name), Param(static_cast<int64_t>(written->size())), Param(written->id())});
}

bool MailStore::copyItem(int64_t contentId, int64_t seq, int64_t fromContent, int64_t fromSeq) {
  const Result copied =
      db_.query(kCopyItem, {Param(contentId), Param(seq), Param(fromContent), Param(fromSeq)});
  if (copied.rows() == 0) return false;
  // A shared blob that no longer holds what was recorded fails the copy as
  // a read of it would, rather than passing the damage on as a whole.
  if (const int64_t blobId = copied.int64(0, 0); blobId != 0) {
    const Result stored = db_.query(kStoredBlobBytes, {Param(blobId)});
    if (stored.rows() == 0 || stored.int64(0, 0) != stored.int64(0, 1)) {
      throw EngineError(Errc::kReadFailure,
                        "blob " + std::to_string(blobId) + " does not hold what it records");
    }
  }
  return true;
}

namespace {

int64_t insertRow(Connection& db, int64_t owner, int64_t category, int64_t folder,
                  int64_t contentId, bool unread, const Param& digest) {
  const Result row = db.query(kDeliver, {Param(owner), Param(category), Param(folder),
                                         Param(contentId), Param(unread), digest});
  if (row.rows() == 0) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "content " + std::to_string(contentId) + " to deliver is gone");
  }
  checkedUid(row.int64(0, 1));
  return checkedMessageId(row.int64(0, 0));
}

}  // namespace

int64_t MailStore::deliver(int64_t owner, Place place, int64_t contentId, bool unread) {
  return insertRow(db_, owner, categoryOf(place), 0, contentId, unread, Param::null());
}

std::vector<int64_t> MailStore::deliverSend(int64_t contentId,
                                            const std::vector<int64_t>& recipients,
                                            int64_t sender) {
  std::vector<int64_t> owners = recipients, categories(recipients.size(), kInbox);
  owners.push_back(sender);
  categories.push_back(kLog);
  const Result rows = db_.query(
      kDeliverSend, {Param(idArray(owners)), Param(idArray(categories)), Param(contentId)});
  // The rows come back in no set order: each is found by its place.
  std::map<int64_t, size_t> inboxAt;
  for (size_t i = 0; i < recipients.size(); ++i) inboxAt.emplace(recipients[i], i);
  std::vector<int64_t> ids(owners.size(), 0);
  for (int row = 0; row < rows.rows(); ++row) {
    checkedUid(rows.int64(row, 1));
    const auto found = inboxAt.find(rows.int64(row, 2));
    const size_t at = rows.int64(row, 3) == kLog ? recipients.size()
                      : found != inboxAt.end()   ? found->second
                                                 : owners.size();
    if (at < ids.size()) ids[at] = checkedMessageId(rows.int64(row, 0));
  }
  if (rows.rows() != static_cast<int>(owners.size()) ||
      std::find(ids.begin(), ids.end(), 0) != ids.end()) {
    throw EngineError(Errc::kDatabaseInaccessible,
                      "a send delivered fewer rows than it has places");
  }
  return ids;
}

bool MailStore::setStandardForm(int64_t contentId, const engine::StandardForm& form) {
  if (db_.query(kSetStandardForm,
                {Param(contentId), Param(form.messageId), Param(form.references),
                 Param::bytes(form.skeleton), Param(static_cast<int64_t>(form.size))})
          .changed() > 0) {
    return true;
  }
  if (db_.query(kContentExists, {Param(contentId)}).rows() == 0) return false;
  throw EngineError(Errc::kDatabaseInaccessible,
                    "content " + std::to_string(contentId) +
                        " has its standard form already, which never changes");
}

std::optional<engine::StandardForm> MailStore::standardForm(int64_t contentId) {
  const Result rows = db_.query(kStandardForm, {Param(contentId)});
  if (rows.rows() == 0) return std::nullopt;
  return engine::StandardForm{rows.text(0, 0), rows.text(0, 1), rows.bytes(0, 2),
                              static_cast<uint64_t>(rows.int64(0, 3)), rows.boolean(0, 4)};
}

std::vector<int64_t> MailStore::contentsWithoutStandardForm(int limit) {
  const Result rows = db_.query(kWithoutStandardForm, {Param(limit)});
  std::vector<int64_t> ids;
  for (int row = 0; row < rows.rows(); ++row) ids.push_back(rows.int64(row, 0));
  return ids;
}

std::vector<engine::ContentForm> MailStore::standardForms(int64_t after, int limit) {
  const Result rows = db_.query(kStandardForms, {Param(after), Param(limit)});
  std::vector<engine::ContentForm> forms;
  for (int row = 0; row < rows.rows(); ++row) {
    engine::ContentForm& form = forms.emplace_back();
    form.contentId = rows.int64(row, 0);
    if (rows.boolean(row, 1)) {
      form.form =
          engine::StandardForm{rows.text(row, 2), rows.text(row, 3), rows.bytes(row, 4),
                               static_cast<uint64_t>(rows.int64(row, 5)), rows.boolean(row, 6)};
    }
  }
  return forms;
}

int64_t MailStore::addTakenInContent(const ContentHeader& header, const engine::StandardForm& form,
                                     const engine::TakenInContent& takenIn) {
  return db_
      .query(kInsertTakenInContent,
             {Param(header.sender), Param(header.subject), Param(header.sentAt),
              Param(form.messageId), Param(form.references), Param(static_cast<int64_t>(form.size)),
              Param::bytes(takenIn.partMap), Param::bytes(takenIn.view), Param(takenIn.receivedAt),
              Param(header.senderId)})
      .int64(0, 0);
}

std::optional<engine::TakenInContent> MailStore::takenIn(int64_t contentId) {
  const Result rows = db_.query(kTakenIn, {Param(contentId)});
  if (rows.rows() == 0) return std::nullopt;
  return engine::TakenInContent{rows.bytes(0, 0), rows.bytes(0, 1), rows.int64(0, 2)};
}

int64_t MailStore::deliverTakenIn(int64_t owner, Place place, int64_t folderId, int64_t contentId,
                                  bool unread, std::string_view digest) {
  return insertRow(db_, owner, categoryOf(place), folderOf(place, folderId), contentId, unread,
                   Param::bytes(digest));
}

std::optional<int64_t> MailStore::findByDigest(int64_t owner, Place place, int64_t folderId,
                                               std::string_view digest) {
  const Result rows =
      db_.query(kFindByDigest, {Param(owner), Param(categoryOf(place)),
                                Param(folderOf(place, folderId)), Param::bytes(digest)});
  if (rows.rows() == 0) return std::nullopt;
  return rows.int64(0, 0);
}

std::vector<int64_t> sweepBlobs(Connection& db, bool orphans) {
  db.reconnectIfLost();
  db.execute("BEGIN");
  try {
    const Result free = db.query(kFreeBlobs, {Param(orphans)});
    std::vector<int64_t> all, neverNamed;
    for (int row = 0; row < free.rows(); ++row) {
      all.push_back(free.int64(row, 0));
      if (!free.boolean(row, 1)) neverNamed.push_back(free.int64(row, 0));
    }
    if (!all.empty()) db.query(kDeleteBlobs, {Param(idArray(all))});
    db.execute("COMMIT");
    return neverNamed;
  } catch (...) {
    try {
      db.execute("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
}

// --- QueueStore ----------------------------------------------------------------

void QueueStore::add(int64_t entryId, const std::string& address, int64_t contentId,
                     int64_t queuedAt) {
  db_.defer(kQueueOutbound, {Param(entryId), Param(address), Param(contentId), Param(queuedAt)});
}

namespace {

std::vector<engine::QueuedMessage> readQueue(const Result& rows) {
  std::vector<engine::QueuedMessage> queue;
  queue.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    engine::QueuedMessage& m = queue.emplace_back();
    m.id = rows.int64(row, 0);
    m.queuedAt = rows.int64(row, 1);
    m.recipient = rows.text(row, 2);
    m.address = rows.text(row, 3);
    m.sender = rows.text(row, 4);
    m.subject = rows.text(row, 5);
    m.entryRemoved = rows.boolean(row, 6);
    m.outside = rows.boolean(row, 7);
    m.contentId = rows.int64(row, 8);
    m.senderId = rows.int64(row, 9);
    m.attempts = rows.int64(row, 10);
    m.lastAttemptAt = rows.int64(row, 11);
    m.nextAttemptAt = rows.int64(row, 12);
    m.lastError = rows.text(row, 13);
  }
  return queue;
}

}  // namespace

std::vector<engine::QueuedMessage> QueueStore::list() { return readQueue(db_.query(kSelectQueue)); }

std::vector<engine::QueuedMessage> QueueStore::due(int64_t now) {
  return readQueue(db_.query(kSelectDue, {Param(now)}));
}

std::optional<int64_t> QueueStore::nextAttempt() {
  const Result rows = db_.query(kSelectNextAttempt);
  if (rows.rows() == 0 || rows.isNull(0, 0)) return std::nullopt;
  return rows.int64(0, 0);
}

bool QueueStore::remove(int64_t id) { return db_.query(kDeleteQueued, {Param(id)}).changed() > 0; }

bool QueueStore::defer(int64_t id, int64_t attemptAt, int64_t nextAttemptAt,
                       const std::string& error) {
  return db_.query(kDeferQueued, {Param(id), Param(attemptAt), Param(nextAttemptAt), Param(error)})
             .changed() > 0;
}

// --- ImapStore -------------------------------------------------------------------

namespace {

UidRow uidRowAt(const Result& rows, int row) {
  return UidRow{rows.int64(row, 0), static_cast<uint32_t>(rows.int64(row, 1)), rows.boolean(row, 2),
                static_cast<uint32_t>(rows.int64(row, 3)),
                static_cast<uint64_t>(rows.int64(row, 4))};
}

std::vector<UidRow> uidRows(const Result& rows) {
  std::vector<UidRow> out;
  out.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) out.push_back(uidRowAt(rows, row));
  return out;
}

engine::SummaryRow summaryRowAt(const Result& rows, int row) {
  engine::SummaryRow summary;
  summary.id = rows.int64(row, 0);
  summary.uid = static_cast<uint32_t>(rows.int64(row, 1));
  summary.contentId = rows.int64(row, 2);
  summary.sentAt = rows.int64(row, 3);
  summary.hasForm = rows.boolean(row, 4);
  summary.takenIn = rows.boolean(row, 5);
  summary.standardSize = static_cast<uint64_t>(rows.int64(row, 6));
  summary.skeleton = rows.bytes(row, 7);
  summary.messageId = rows.text(row, 8);
  summary.itemCount = rows.int64(row, 9);
  return summary;
}

}  // namespace

std::optional<uint32_t> ImapStore::uidValidity(const PlaceKey& place) {
  const Result rows = db_.query(
      kUidValidity, {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))});
  if (rows.rows() == 0) return std::nullopt;
  return static_cast<uint32_t>(rows.int64(0, 0));
}

uint32_t ImapStore::giveUidValidity(const PlaceKey& place) {
  if (auto known = uidValidity(place)) return *known;
  const Result counter = db_.query(kCounter, {Param(kUidValidityCounter)});
  const int64_t last = counter.rows() > 0 ? std::stoll(counter.text(0, 0)) : 0;
  // Ascending from the time it is first needed, so that a post office made
  // anew in the same place does not start where an old one did.
  const int64_t given = std::max<int64_t>(last + 1, static_cast<int64_t>(std::time(nullptr)));
  if (given > kMaxUid) throw EngineError(Errc::kMaximumExceeded, "UIDVALIDITYs are used up");
  db_.query(kSetCounter, {Param(kUidValidityCounter), Param(given)});
  db_.query(kSetUidValidity, {Param(place.owner), Param(categoryOf(place.place)),
                              Param(folderOf(place)), Param(given)});
  return static_cast<uint32_t>(given);
}

uint32_t ImapStore::uidNext(const PlaceKey& place) {
  return checkedUid(db_.query(kUidNext, {Param(place.owner), Param(categoryOf(place.place)),
                                         Param(folderOf(place))})
                        .int64(0, 0));
}

std::vector<UidRow> ImapStore::rows(const PlaceKey& place) {
  const Result rows = db_.query(
      kRows, {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))});
  std::vector<UidRow> out;
  out.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) out.push_back(uidRowAt(rows, row));
  return out;
}

std::optional<UidRow> ImapStore::row(const PlaceKey& place, int64_t id) {
  const Result rows = db_.query(kRow, {Param(place.owner), Param(categoryOf(place.place)),
                                       Param(folderOf(place)), Param(id)});
  if (rows.rows() == 0) return std::nullopt;
  return uidRowAt(rows, 0);
}

uint64_t ImapStore::totalSize(const PlaceKey& place) {
  return static_cast<uint64_t>(
      db_.query(kTotalSize,
                {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))})
          .int64(0, 0));
}

uint64_t ImapStore::highestModseq(const PlaceKey& place) {
  return static_cast<uint64_t>(
      db_.query(kHighestModseq,
                {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))})
          .int64(0, 0));
}

int64_t ImapStore::lastId(const PlaceKey& place) {
  return db_
      .query(kLastId, {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))})
      .int64(0, 0);
}

std::vector<UidRow> ImapStore::changedRows(const PlaceKey& place, int64_t afterId,
                                           uint64_t sinceModseq) {
  return uidRows(db_.query(
      kChangedRows, {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place)),
                     Param(afterId), Param(static_cast<int64_t>(sinceModseq))}));
}

std::vector<uint32_t> ImapStore::vanished(const PlaceKey& place, uint64_t sinceModseq) {
  const Result rows =
      db_.query(kVanished, {Param(place.owner), Param(categoryOf(place.place)),
                            Param(folderOf(place)), Param(static_cast<int64_t>(sinceModseq))});
  std::vector<uint32_t> uids;
  uids.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    uids.push_back(static_cast<uint32_t>(rows.int64(row, 0)));
  }
  return uids;
}

uint64_t ImapStore::vanishedFloor(const PlaceKey& place) {
  const Result floor = db_.query(
      kVanishedFloor, {Param(place.owner), Param(categoryOf(place.place)), Param(folderOf(place))});
  return floor.rows() == 0 ? 0 : static_cast<uint64_t>(floor.int64(0, 0));
}

std::optional<engine::SummaryRow> ImapStore::summaryRow(const PlaceKey& place, int64_t id) {
  const Result rows = db_.query(kSummaryRow, {Param(place.owner), Param(categoryOf(place.place)),
                                              Param(folderOf(place)), Param(id)});
  if (rows.rows() == 0) return std::nullopt;
  return summaryRowAt(rows, 0);
}

std::vector<engine::SummaryRow> ImapStore::summaryRows(const PlaceKey& place, int64_t first,
                                                       int64_t last) {
  const Result rows = db_.query(kSummaryRows, {Param(place.owner), Param(categoryOf(place.place)),
                                               Param(folderOf(place)), Param(first), Param(last)});
  std::vector<engine::SummaryRow> out;
  out.reserve(static_cast<size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) out.push_back(summaryRowAt(rows, row));
  return out;
}

std::optional<int64_t> ImapStore::findByMessageId(const PlaceKey& place,
                                                  std::string_view messageId) {
  const Result rows = db_.query(kByMessageId, {Param(place.owner), Param(categoryOf(place.place)),
                                               Param(folderOf(place)), Param(messageId)});
  if (rows.rows() == 0) return std::nullopt;
  return rows.int64(0, 0);
}

std::string ImapStore::keywords(int64_t owner, int64_t id) {
  const Result rows = db_.query(kKeywords, {Param(id), Param(owner)});
  return rows.rows() > 0 ? rows.text(0, 0) : std::string();
}

bool ImapStore::setFlags(int64_t owner, int64_t id, const UidRow& flags,
                         std::string_view keywords) {
  const uint32_t stored =
      (flags.flags & ~engine::kStoredKeywords) | (keywords.empty() ? 0 : engine::kStoredKeywords);
  return db_.query(kSetFlags, {Param(id), Param(owner), Param(flags.unread),
                               Param((flags.flags & engine::kStoredAnswered) != 0),
                               Param(static_cast<int64_t>(stored)),
                               keywords.empty() ? Param::null() : Param(keywords)})
             .changed() > 0;
}

std::optional<std::pair<int64_t, uint32_t>> ImapStore::copy(int64_t owner, int64_t id,
                                                            const PlaceKey& place) {
  if (db_.query(kPlaceOf, {Param(id), Param(owner)}).rows() == 0) return std::nullopt;
  const int64_t category = categoryOf(place.place);
  const uint32_t uid =
      checkedUid(db_.query(kRaiseUid, {Param(place.owner), Param(category), Param(folderOf(place))})
                     .int64(0, 0));
  const int64_t newId = checkedMessageId(db_.query(kNextMessageId).int64(0, 0));
  db_.query(kCopy, {Param(owner), Param(id), Param(category), Param(folderOf(place)), Param(newId),
                    Param(static_cast<int64_t>(uid))});
  return std::pair{newId, uid};
}

std::optional<uint32_t> ImapStore::move(int64_t owner, int64_t id, const PlaceKey& place) {
  const Result where = db_.query(kPlaceOf, {Param(id), Param(owner)});
  if (where.rows() == 0) return std::nullopt;
  const int64_t category = categoryOf(place.place);
  if (where.int64(0, 0) == category && where.int64(0, 1) == folderOf(place)) {
    return static_cast<uint32_t>(where.int64(0, 2));
  }
  const uint32_t uid = checkedUid(
      db_.query(kRaiseUid, {Param(owner), Param(category), Param(folderOf(place))}).int64(0, 0));
  db_.query(kMove, {Param(id), Param(owner), Param(category), Param(folderOf(place)),
                    Param(static_cast<int64_t>(uid))});
  return uid;
}

void ImapStore::removeFolder(int64_t owner, int64_t folderId) {
  for (const char* sql : {kRemoveFolderRows, kRemoveFolderVanished, kRemoveFolderFloor,
                          kRemoveFolderModseq, kRemoveFolderPlace, kRemoveFolder}) {
    db_.query(sql, {Param(owner), Param(folderId)});
  }
}

void ImapStore::renameFolder(int64_t owner, int64_t folderId, std::string_view name) {
  db_.query(kRenameFolder, {Param(owner), Param(folderId), Param(name), Param(foldName(name))});
}

std::vector<std::string> ImapStore::subscriptions(int64_t owner) {
  const Result rows = db_.query(kSubscriptions, {Param(owner)});
  std::vector<std::string> names;
  for (int row = 0; row < rows.rows(); ++row) names.push_back(rows.text(row, 0));
  return names;
}

void ImapStore::subscribe(int64_t owner, std::string_view name) {
  db_.query(kSubscribe, {Param(owner), Param(name)});
}

void ImapStore::unsubscribe(int64_t owner, std::string_view name) {
  db_.query(kUnsubscribe, {Param(owner), Param(name)});
}

}  // namespace postrix::postgres

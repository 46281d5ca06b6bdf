// QueueStore: outbound rows with their recipients and contents.
#include "postoffice/sqlite/QueueStore.h"

#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {
namespace {

// The recipient's name is kept with the mail, which outlasts its entry.
// Mail to an address from outside (entry 0) has no entry; its address
// stands for the name.
constexpr const char* kQueueOutbound =
    "INSERT INTO outbound(entry_id, recipient, address, content_id, queued_at) "
    "VALUES (nullif(?1, 0), coalesce((SELECT name FROM entries WHERE id = ?1), ?2), ?2, ?3, "
    "?4)";
// The joins are outer so that a damaged row still shows; check reports it.
// A row without an entry whose recipient is its address went to an address
// from outside, which never had an entry (QueueStore::add).
#define POSTRIX_QUEUE_COLUMNS(state)                                                      \
  "SELECT o.id, o.queued_at, o.recipient, o.address, coalesce(c.sender, ''), "            \
  "coalesce(c.subject, ''), o.entry_id IS NULL AND o.recipient IS NOT o.address, "        \
  "o.entry_id IS NULL AND o.recipient IS o.address, o.content_id, coalesce(c.sender_id, " \
  "0), " state " FROM outbound o LEFT JOIN contents c ON c.id = o.content_id "
constexpr const char* kSelectQueue = POSTRIX_QUEUE_COLUMNS(
    "o.attempts, o.last_attempt_at, o.next_attempt_at, o.last_error") "ORDER BY o.queued_at, o.id";
// Before version 7 the queue kept no delivery state: nothing was tried yet.
constexpr const char* kSelectQueueVersion5 =
    POSTRIX_QUEUE_COLUMNS("0, 0, 0, ''") "ORDER BY o.queued_at, o.id";
constexpr const char* kSelectDue =
    POSTRIX_QUEUE_COLUMNS("o.attempts, o.last_attempt_at, o.next_attempt_at, o.last_error")
    "WHERE o.next_attempt_at <= ?1 ORDER BY o.content_id, o.id";
#undef POSTRIX_QUEUE_COLUMNS
// Version 1 kept no recipient name: its rows went with their entry.
constexpr const char* kSelectQueueVersion1 =
    "SELECT o.id, o.queued_at, coalesce(e.name, ''), o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, ''), e.id IS NULL, 0, o.content_id, coalesce(c.sender_id, 0), "
    "0, 0, 0, '' FROM outbound o "
    "LEFT JOIN entries e ON e.id = o.entry_id "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";
constexpr const char* kSelectNextAttempt = "SELECT min(next_attempt_at) FROM outbound";
constexpr const char* kDeleteQueued = "DELETE FROM outbound WHERE id = ?1";
constexpr const char* kDeferQueued =
    "UPDATE outbound SET attempts = attempts + 1, last_attempt_at = ?2, next_attempt_at = ?3, "
    "last_error = ?4 WHERE id = ?1";

std::vector<engine::QueuedMessage> readQueue(Statement& select) {
  std::vector<engine::QueuedMessage> queue;
  while (select.step()) {
    engine::QueuedMessage& m = queue.emplace_back();
    m.id = select.columnInt(0);
    m.queuedAt = select.columnInt(1);
    m.recipient = select.columnText(2);
    m.address = select.columnText(3);
    m.sender = select.columnText(4);
    m.subject = select.columnText(5);
    m.entryRemoved = select.columnInt(6) != 0;
    m.outside = select.columnInt(7) != 0;
    m.contentId = select.columnInt(8);
    m.senderId = select.columnInt(9);
    m.attempts = select.columnInt(10);
    m.lastAttemptAt = select.columnInt(11);
    m.nextAttemptAt = select.columnInt(12);
    m.lastError = select.columnText(13);
  }
  return queue;
}

}  // namespace

void QueueStore::add(int64_t entryId, const std::string& address, int64_t contentId,
                     int64_t queuedAt) {
  Statement insert(db_, kQueueOutbound);
  insert.bindInt(1, entryId).bindText(2, address).bindInt(3, contentId).bindInt(4, queuedAt).run();
}

// Reads a post office of schema version 1 on as well, without upgrading it.
std::vector<engine::QueuedMessage> QueueStore::list() {
  const int64_t version = schemaVersion(db_);
  if (version < 2) {
    Statement select(db_, kSelectQueueVersion1);
    return readQueue(select);
  }
  if (version < 7) {
    Statement select(db_, kSelectQueueVersion5);
    return readQueue(select);
  }
  Statement select(db_, kSelectQueue);
  return readQueue(select);
}

std::vector<engine::QueuedMessage> QueueStore::due(int64_t now) {
  Statement select(db_, kSelectDue);
  select.bindInt(1, now);
  return readQueue(select);
}

std::optional<int64_t> QueueStore::nextAttempt() {
  Statement select(db_, kSelectNextAttempt);
  if (!select.step() || select.columnIsNull(0)) return std::nullopt;
  return select.columnInt(0);
}

bool QueueStore::remove(int64_t id) {
  Statement remove(db_, kDeleteQueued);
  remove.bindInt(1, id).run();
  return db_.changes() > 0;
}

bool QueueStore::defer(int64_t id, int64_t attemptAt, int64_t nextAttemptAt,
                       const std::string& error) {
  Statement defer(db_, kDeferQueued);
  defer.bindInt(1, id).bindInt(2, attemptAt).bindInt(3, nextAttemptAt).bindText(4, error).run();
  return db_.changes() > 0;
}

}  // namespace postrix::sqlite

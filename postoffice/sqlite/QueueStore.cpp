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
constexpr const char* kSelectQueue =
    "SELECT o.id, o.queued_at, o.recipient, o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, ''), o.entry_id IS NULL AND o.recipient IS NOT o.address, "
    "o.entry_id IS NULL AND o.recipient IS o.address FROM outbound o "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";
// Version 1 kept no recipient name: its rows went with their entry.
constexpr const char* kSelectQueueVersion1 =
    "SELECT o.id, o.queued_at, coalesce(e.name, ''), o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, ''), e.id IS NULL, 0 FROM outbound o "
    "LEFT JOIN entries e ON e.id = o.entry_id "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";

}  // namespace

void QueueStore::add(int64_t entryId, const std::string& address, int64_t contentId,
                     int64_t queuedAt) {
  Statement insert(db_, kQueueOutbound);
  insert.bindInt(1, entryId).bindText(2, address).bindInt(3, contentId).bindInt(4, queuedAt).run();
}

// Reads a post office of schema version 1 as well, without upgrading it.
std::vector<engine::QueuedMessage> QueueStore::list() {
  Statement select(db_, schemaVersion(db_) < 2 ? kSelectQueueVersion1 : kSelectQueue);
  std::vector<engine::QueuedMessage> queue;
  while (select.step()) {
    queue.push_back({select.columnInt(0), select.columnInt(1), select.columnText(2),
                     select.columnText(3), select.columnText(4), select.columnText(5),
                     select.columnInt(6) != 0, select.columnInt(7) != 0});
  }
  return queue;
}

}  // namespace postrix::sqlite

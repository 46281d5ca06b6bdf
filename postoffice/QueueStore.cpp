// QueueStore: outbound rows with their recipients and contents.
#include "postoffice/QueueStore.h"

#include "postoffice/Database.h"
#include "postoffice/Schema.h"

namespace postrix {
namespace {

// The joins are outer so that a damaged row still shows; check reports it.
constexpr const char* kSelectQueue =
    "SELECT o.id, o.queued_at, o.recipient, o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, ''), o.entry_id IS NULL FROM outbound o "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";
// Version 1 kept no recipient name: its rows went with their entry.
constexpr const char* kSelectQueueVersion1 =
    "SELECT o.id, o.queued_at, coalesce(e.name, ''), o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, ''), e.id IS NULL FROM outbound o "
    "LEFT JOIN entries e ON e.id = o.entry_id "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";

}  // namespace

std::vector<QueuedMessage> listOutbound(Connection& db) {
  Statement select(db, schemaVersion(db) < 2 ? kSelectQueueVersion1 : kSelectQueue);
  std::vector<QueuedMessage> queue;
  while (select.step()) {
    queue.push_back({select.columnInt(0), select.columnInt(1), select.columnText(2),
                     select.columnText(3), select.columnText(4), select.columnText(5),
                     select.columnInt(6) != 0});
  }
  return queue;
}

}  // namespace postrix

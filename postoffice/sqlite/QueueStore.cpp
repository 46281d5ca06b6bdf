// QueueStore: outbound rows with their recipients and contents.
#include "postoffice/sqlite/QueueStore.h"

#include "postoffice/sqlite/Database.h"

namespace postrix {
namespace {

// The joins are outer so that a damaged row still shows; check reports it.
constexpr const char* kSelectQueue =
    "SELECT o.id, o.queued_at, coalesce(e.name, ''), o.address, coalesce(c.sender, ''), "
    "coalesce(c.subject, '') FROM outbound o LEFT JOIN entries e ON e.id = o.entry_id "
    "LEFT JOIN contents c ON c.id = o.content_id ORDER BY o.queued_at, o.id";

}  // namespace

std::vector<QueuedMessage> listOutbound(Connection& db) {
  Statement select(db, kSelectQueue);
  std::vector<QueuedMessage> queue;
  while (select.step()) {
    queue.push_back({select.columnInt(0), select.columnInt(1), select.columnText(2),
                     select.columnText(3), select.columnText(4), select.columnText(5)});
  }
  return queue;
}

}  // namespace postrix

// MailStore: mailbox, folder, content, item and blob rows.
#include "postoffice/sqlite/MailStore.h"

#include <algorithm>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Text.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/ImapStore.h"

namespace postrix::sqlite {

using engine::ContentHeader;
using engine::foldName;
using engine::ListedMessage;
using engine::MailboxRow;
using engine::Place;
using engine::StoredItem;

namespace {

constexpr const char* kListPlace =
    "SELECT m.id, c.sent_at, m.unread, c.sender, c.subject "
    "FROM mailbox m JOIN contents c ON c.id = m.content_id "
    "WHERE m.owner = ?1 AND m.category = ?2 AND m.folder_id IS NULL AND m.id > ?3 "
    "ORDER BY m.id LIMIT ?4";
constexpr const char* kListFolder =
    "SELECT m.id, c.sent_at, m.unread, c.sender, c.subject "
    "FROM mailbox m JOIN contents c ON c.id = m.content_id "
    "WHERE m.owner = ?1 AND m.category = 256 AND m.folder_id = ?2 AND m.id > ?3 "
    "ORDER BY m.id LIMIT ?4";
// A batch of messages to write out: each mailbox row with its content's
// record, standard form and first item (first_items) in one row.
constexpr const char* kBatchPlace =
    "SELECT m.id, m.content_id, m.unread, m.answered, c.sender_id, c.sent_at, "
    "c.standard_size IS NOT NULL, coalesce(c.standard_size, 0), c.skeleton, "
    "f.content_id IS NOT NULL, f.class, f.type_name, f.name, f.size, f.data, "
    "coalesce(c.message_id, '') "
    "FROM mailbox m JOIN contents c ON c.id = m.content_id "
    "LEFT JOIN first_items f ON f.content_id = m.content_id "
    "WHERE m.owner = ?1 AND m.category = ?2 AND m.folder_id IS NULL AND m.id > ?3 "
    "ORDER BY m.id LIMIT ?4";
constexpr const char* kBatchFolder =
    "SELECT m.id, m.content_id, m.unread, m.answered, c.sender_id, c.sent_at, "
    "c.standard_size IS NOT NULL, coalesce(c.standard_size, 0), c.skeleton, "
    "f.content_id IS NOT NULL, f.class, f.type_name, f.name, f.size, f.data, "
    "coalesce(c.message_id, '') "
    "FROM mailbox m JOIN contents c ON c.id = m.content_id "
    "LEFT JOIN first_items f ON f.content_id = m.content_id "
    "WHERE m.owner = ?1 AND m.category = 256 AND m.folder_id = ?2 AND m.id > ?3 "
    "ORDER BY m.id LIMIT ?4";
// The items of a run of contents, walked in key order from one seek of
// items_by_content: one statement for many contents rather than one each.
constexpr const char* kItemsOfRange =
    "SELECT content_id, seq, class, type_name, name, size, coalesce(blob_id, 0), data "
    "FROM items WHERE content_id BETWEEN ?1 AND ?2 ORDER BY content_id, seq";
constexpr const char* kUnreadCount =
    "SELECT count(*) FROM mailbox "
    "WHERE owner = ?1 AND category = 58 AND folder_id IS NULL AND unread = 1";

// Folders of one mailbox whose names fold alike (a post office of version 1
// may hold them): the one equal letter case aside in ASCII first.
constexpr const char* kFindFolder =
    "SELECT id FROM folders WHERE owner = ?1 AND name_key = ?2 ORDER BY name = ?3 DESC, id "
    "LIMIT 1";
constexpr const char* kInsertFolder =
    "INSERT INTO folders(owner, name, name_key) VALUES (?1, ?2, ?3)";
constexpr const char* kListFoldersFirst =
    "SELECT id, name FROM folders WHERE owner = ?1 ORDER BY name LIMIT ?2";
constexpr const char* kListFoldersAfter =
    "SELECT id, name FROM folders WHERE owner = ?1 "
    "AND name > (SELECT name FROM folders WHERE id = ?3) ORDER BY name LIMIT ?2";

constexpr const char* kFindMessage =
    "SELECT id, content_id, answered FROM mailbox WHERE id = ?1 AND owner = ?2";
// A post office of an earlier layout that can only be read has no answered
// flag and no standard forms.
constexpr const char* kFindMessageOfEarlierLayout =
    "SELECT id, content_id, 0 FROM mailbox WHERE id = ?1 AND owner = ?2";
constexpr const char* kMarkAnswered =
    "UPDATE mailbox SET answered = 1, flags = flags | 2 WHERE id = ?1 AND owner = ?2";
constexpr const char* kMarkRead = "UPDATE mailbox SET unread = 0 WHERE id = ?1 AND owner = ?2";
constexpr const char* kRemove = "DELETE FROM mailbox WHERE id = ?1 AND owner = ?2";

constexpr const char* kHeader =
    "SELECT sender_id, sender, subject, sent_at, coalesce(message_id, ''), thread_references, "
    "coalesce(standard_size, 0) FROM contents WHERE id = ?1";
constexpr const char* kHeaderOfEarlierLayout =
    "SELECT sender_id, sender, subject, sent_at, '', '', 0 FROM contents WHERE id = ?1";
constexpr const char* kSetStandardForm =
    "UPDATE contents SET message_id = ?2, thread_references = ?3, skeleton = ?4, "
    "standard_size = ?5 WHERE id = ?1 AND standard_size IS NULL";
constexpr const char* kContentExists = "SELECT 1 FROM contents WHERE id = ?1";
constexpr const char* kStandardForm =
    "SELECT coalesce(message_id, ''), thread_references, coalesce(skeleton, ''), standard_size, "
    "part_map IS NOT NULL FROM contents WHERE id = ?1 AND standard_size IS NOT NULL";
constexpr const char* kStandardFormOfVersion3 =
    "SELECT message_id, thread_references, skeleton, standard_size, 0 FROM contents "
    "WHERE id = ?1 AND standard_size IS NOT NULL";
constexpr const char* kWithoutStandardForm =
    "SELECT id FROM contents WHERE standard_size IS NULL ORDER BY id LIMIT ?1";
constexpr const char* kStandardForms =
    "SELECT id, standard_size IS NOT NULL, coalesce(message_id, ''), thread_references, "
    "coalesce(skeleton, ''), coalesce(standard_size, 0), part_map IS NOT NULL FROM contents "
    "WHERE id > ?1 ORDER BY id LIMIT ?2";
constexpr const char* kStandardFormsOfVersion3 =
    "SELECT id, standard_size IS NOT NULL, coalesce(message_id, ''), thread_references, "
    "coalesce(skeleton, ''), coalesce(standard_size, 0), 0 FROM contents WHERE id > ?1 "
    "ORDER BY id LIMIT ?2";
// A content's items are its first_items row, if any, and its items rows
// (kCreateFirstItems in Schema.cpp).
constexpr const char* kItems =
    "SELECT 0, class, type_name, name, size, 0 FROM first_items WHERE content_id = ?1 "
    "UNION ALL SELECT seq, class, type_name, name, size, coalesce(blob_id, 0) FROM items "
    "WHERE content_id = ?1 ORDER BY 1";
// The first item of a content, and the other items of a run of contents:
// blob_id read only where data is NULL (a row's CHECK), so no inline row's
// bytes are walked to reach it.
constexpr const char* kFirstItem =
    "SELECT class, type_name, name, size FROM first_items WHERE content_id = ?1";
constexpr const char* kItemsBetween =
    "SELECT content_id, seq, class, type_name, name, size, "
    "CASE WHEN typeof(data) = 'null' THEN blob_id ELSE 0 END FROM items "
    "WHERE content_id BETWEEN ?1 AND ?2 ORDER BY content_id, seq";
// The bytes of a first item, found by its key alone (kInlineData also
// seeks into items, which costs far more).
constexpr const char* kFirstItemData = "SELECT data FROM first_items WHERE content_id = ?1";
constexpr const char* kInlineData =
    "SELECT data FROM first_items WHERE content_id = ?1 AND ?2 = 0 "
    "UNION ALL SELECT data FROM items WHERE content_id = ?1 AND seq = ?2";
constexpr const char* kBlob = "SELECT file, size FROM blobs WHERE id = ?1";
constexpr const char* kItemBlob =
    "SELECT b.file, b.size FROM items i JOIN blobs b ON b.id = i.blob_id "
    "WHERE i.content_id = ?1 AND i.seq = ?2";

// item_count as the sender tells it (NULL when it does not), in the row
// the send writes anyway (Schema.cpp, version 14).
constexpr const char* kInsertContent =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, item_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kInsertContentWithForm =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, message_id, thread_references, "
    "skeleton, standard_size, item_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kInsertInlineItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertFirstItem =
    "INSERT INTO first_items(content_id, class, type_name, name, size, data) "
    "VALUES (?1, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertBlob = "INSERT INTO blobs(size, file) VALUES (?1, ?2)";
constexpr const char* kInsertBlobItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, blob_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kCopyItem =
    "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) "
    "SELECT ?1, ?2, class, type_name, name, size, data, blob_id FROM items "
    "WHERE content_id = ?3 AND seq = ?4 "
    "UNION ALL SELECT ?1, ?2, class, type_name, name, size, data, NULL FROM first_items "
    "WHERE content_id = ?3 AND ?4 = 0";
// Its modseq is one above the highest its place has (Schema.cpp, version
// 6), also read from the index entries beside the one being written.
// The id is one above the highest the mailbox ever held (see kCreateMailbox
// in Schema.cpp): its highest row's, or the newest removed, which the
// trigger mailbox_keeps_last_id keeps in settings.
// Its UID is one above the highest its place ever gave (nextUid in
// ImapStore.cpp): read from the index entry beside the one being written.
constexpr const char* kDeliver =
    "INSERT INTO mailbox(id, owner, category, content_id, unread, uid, modseq) VALUES ("
    "1 + max(coalesce((SELECT max(id) FROM mailbox), 0), "
    "coalesce((SELECT value FROM settings WHERE key = 'last_message_id'), 0)), "
    "?1, ?2, ?3, ?4, 1 + max(coalesce((SELECT uid FROM mailbox WHERE owner = ?1 AND category = ?2 "
    "AND folder_id IS NULL ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT last_uid FROM "
    "uid_places WHERE owner = ?1 AND category = ?2 AND folder_id = 0), 0)), "
    "1 + " PRX_PLACE_MODSEQ("NULL") ")";

// Mail taken in (Schema.cpp, version 4): part_map marks a content taken in.
constexpr const char* kInsertTakenInContent =
    "INSERT INTO contents(sender_id, sender, subject, sent_at, message_id, thread_references, "
    "standard_size, part_map, view, received_at, item_count) "
    "VALUES (?10, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1)";
constexpr const char* kTakenIn =
    "SELECT part_map, coalesce(view, ''), coalesce(received_at, sent_at) FROM contents "
    "WHERE id = ?1 AND part_map IS NOT NULL";
// Its UID as kDeliver's, given by nextUid (ImapStore.cpp) as ?7.
constexpr const char* kDeliverTakenIn =
    "INSERT INTO mailbox(id, owner, category, folder_id, content_id, unread, digest, uid, modseq) "
    "VALUES (1 + max(coalesce((SELECT max(id) FROM mailbox), 0), "
    "coalesce((SELECT value FROM settings WHERE key = 'last_message_id'), 0)), "
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, 1 + " PRX_PLACE_MODSEQ("?3") ")";
constexpr const char* kFindByDigest =
    "SELECT id FROM mailbox WHERE owner = ?1 AND category = ?2 AND folder_id IS ?3 "
    "AND digest = ?4 AND digest IS NOT NULL ORDER BY id LIMIT 1";

constexpr const char* kAnyReleased = "SELECT 1 FROM released_files LIMIT 1";
constexpr const char* kReleased = "SELECT name FROM released_files";
constexpr const char* kForgetReleased = "DELETE FROM released_files WHERE name = ?1";

// The item in the statement's columns first to first + 5: its seq, class,
// type, name, size and blob.
StoredItem itemAt(Statement& row, int first) {
  StoredItem item;
  item.seq = row.columnInt(first);
  item.itemClass = static_cast<uint32_t>(row.columnInt(first + 1));
  item.typeName = row.columnText(first + 2);
  item.name = row.columnText(first + 3);
  item.size = static_cast<uint64_t>(row.columnInt(first + 4));
  item.blobId = row.columnInt(first + 5);
  return item;
}

}  // namespace

int64_t storedCategory(Place place) {
  switch (place) {
    case Place::kInbox:
      return 58;
    case Place::kLog:
      return 83;
    case Place::kFolder:
      return 256;
  }
  return 0;
}

std::vector<ListedMessage> MailStore::listMessages(int64_t owner, Place place, int64_t folderId,
                                                   int64_t after, int limit, size_t textBytes) {
  Statement select(db_, place == Place::kFolder ? kListFolder : kListPlace);
  select.bindInt(1, owner)
      .bindInt(2, place == Place::kFolder ? folderId : storedCategory(place))
      .bindInt(3, after)
      .bindInt(4, limit);
  // A text is kept only as far as the widest row it is written to can hold,
  // so a batch stays small whatever was sent.
  const size_t keep = std::max<size_t>(textBytes, 1);
  auto prefix = [&](int column) {
    std::string_view text(static_cast<const char*>(select.columnBlob(column)),
                          select.columnBytes(column));
    return std::string(text.substr(0, engine::utf8Prefix(text, keep)));
  };
  std::vector<ListedMessage> rows;
  rows.reserve(static_cast<size_t>(limit));
  while (select.step()) {
    ListedMessage& row = rows.emplace_back();
    row.id = select.columnInt(0);
    row.sentAt = select.columnInt(1);
    row.unread = select.columnInt(2) != 0;
    row.sender = prefix(3);
    row.subject = prefix(4);
  }
  return rows;
}

namespace {

std::string blobText(Statement& select, int column) {
  const char* data = static_cast<const char*>(select.columnBlob(column));
  return std::string(data ? data : "", select.columnBytes(column));
}

// Contents whose ids lie this close have their items read in one walk: the
// few rows of other contents between them cost about what a seek would.
constexpr int64_t kItemWalkGap = 64;

// The bytes of an item kept in its row must be as many as it records.
void checkInlineSize(const std::string& bytes, uint64_t size) {
  if (bytes.size() != size) {
    throw engine::EngineError(engine::Errc::kReadFailure,
                              "a stored item holds " + std::to_string(bytes.size()) +
                                  " bytes, not " + std::to_string(size));
  }
}

}  // namespace

std::vector<engine::BatchedMessage> MailStore::messageBatch(int64_t owner, Place place,
                                                            int64_t folderId, int64_t after,
                                                            int limit, size_t byteBudget) {
  std::vector<engine::BatchedMessage> batch;
  if (!formsKept_) {
    // An earlier layout keeps no standard forms: the rows alone, found one
    // by one (there is nothing to write of them).
    for (const ListedMessage& listed : listMessages(owner, place, folderId, after, limit, 1)) {
      auto row = findMessage(owner, listed.id);
      if (!row) continue;
      engine::BatchedMessage& message = batch.emplace_back();
      message.row = *row;
      message.unread = listed.unread;
      message.senderId = header(row->contentId).senderId;
      message.sentAt = listed.sentAt;
    }
    return batch;
  }
  size_t bytes = 0;
  {
    Statement select(db_, place == Place::kFolder ? kBatchFolder : kBatchPlace);
    select.bindInt(1, owner)
        .bindInt(2, place == Place::kFolder ? folderId : storedCategory(place))
        .bindInt(3, after)
        .bindInt(4, limit);
    batch.reserve(static_cast<size_t>(std::max(limit, 0)));
    while ((batch.empty() || bytes < byteBudget) && select.step()) {
      engine::BatchedMessage& message = batch.emplace_back();
      message.row = {select.columnInt(0), select.columnInt(1), select.columnInt(3) != 0};
      message.unread = select.columnInt(2) != 0;
      message.senderId = select.columnInt(4);
      message.sentAt = select.columnInt(5);
      message.hasForm = select.columnInt(6) != 0;
      message.standardSize = static_cast<uint64_t>(select.columnInt(7));
      message.skeleton = blobText(select, 8);
      message.messageId = select.columnText(15);
      // Composed mail always has a skeleton; mail taken in has none.
      message.takenIn = message.hasForm && message.skeleton.empty();
      message.itemsRead = message.hasForm && !message.takenIn;
      bytes += message.skeleton.size();
      if (!message.itemsRead || select.columnInt(9) == 0) continue;
      StoredItem& item = message.items.emplace_back();
      item.itemClass = static_cast<uint32_t>(select.columnInt(10));
      item.typeName = select.columnText(11);
      item.name = select.columnText(12);
      item.size = static_cast<uint64_t>(select.columnInt(13));
      message.bytes.push_back(blobText(select, 14));
      checkInlineSize(message.bytes.back(), item.size);
      bytes += item.size;
    }
  }

  // The other items, by content id: a walk over each run of close ids.
  std::vector<std::pair<int64_t, size_t>> contents;  // content id, index in batch
  for (size_t i = 0; i < batch.size(); ++i) {
    if (batch[i].itemsRead) contents.emplace_back(batch[i].row.contentId, i);
  }
  std::sort(contents.begin(), contents.end());
  Statement walk(db_, kItemsOfRange);
  for (size_t begin = 0; begin < contents.size();) {
    size_t end = begin + 1;
    while (end < contents.size() && contents[end].first - contents[end - 1].first <= kItemWalkGap) {
      ++end;
    }
    walk.reset();
    walk.bindInt(1, contents[begin].first).bindInt(2, contents[end - 1].first);
    size_t at = begin;  // the first entry of the content being read
    while (walk.step()) {
      const int64_t contentId = walk.columnInt(0);
      while (at < end && contents[at].first < contentId) ++at;
      if (at == end) break;
      if (contents[at].first != contentId) continue;  // another mailbox's
      if (bytes >= byteBudget) {
        // Out of budget: this content and those after it are read one by
        // one when they are written.
        for (size_t k = at; k < contents.size(); ++k) {
          engine::BatchedMessage& message = batch[contents[k].second];
          message.itemsRead = false;
          message.items.clear();
          message.bytes.clear();
        }
        return batch;
      }
      StoredItem item = itemAt(walk, 1);
      std::string data;
      if (item.blobId == 0) {
        data = blobText(walk, 7);
        checkInlineSize(data, item.size);
        bytes += item.size;
      }
      for (size_t k = at; k < end && contents[k].first == contentId; ++k) {
        engine::BatchedMessage& message = batch[contents[k].second];
        message.items.push_back(item);
        message.bytes.push_back(data);
      }
    }
    begin = end;
  }
  return batch;
}

int64_t MailStore::unreadCount(int64_t owner) {
  Statement select(db_, kUnreadCount);
  select.bindInt(1, owner);
  return select.step() ? select.columnInt(0) : 0;
}

std::optional<int64_t> MailStore::findFolder(int64_t owner, std::string_view name) {
  Statement select(db_, kFindFolder);
  select.bindInt(1, owner).bindText(2, foldName(name)).bindText(3, name);
  if (!select.step()) return std::nullopt;
  return select.columnInt(0);
}

int64_t MailStore::makeFolder(int64_t owner, std::string_view name) {
  if (auto found = findFolder(owner, name)) return *found;
  Statement insert(db_, kInsertFolder);
  insert.bindInt(1, owner).bindText(2, name).bindText(3, foldName(name)).run();
  return db_.lastInsertId();
}

std::vector<engine::Folder> MailStore::listFolders(int64_t owner, int64_t afterId, int limit) {
  Statement select(db_, afterId == 0 ? kListFoldersFirst : kListFoldersAfter);
  select.bindInt(1, owner).bindInt(2, limit);
  if (afterId != 0) select.bindInt(3, afterId);
  std::vector<engine::Folder> folders;
  while (select.step()) folders.push_back({select.columnInt(0), select.columnText(1)});
  return folders;
}

std::optional<MailboxRow> MailStore::findMessage(int64_t owner, int64_t id) {
  Statement select(db_, formsKept_ ? kFindMessage : kFindMessageOfEarlierLayout);
  select.bindInt(1, id).bindInt(2, owner);
  if (!select.step()) return std::nullopt;
  return MailboxRow{select.columnInt(0), select.columnInt(1), select.columnInt(2) != 0};
}

bool MailStore::markAnswered(int64_t owner, int64_t id) {
  Statement update(db_, kMarkAnswered);
  update.bindInt(1, id).bindInt(2, owner).run();
  return db_.changes() > 0;
}

bool MailStore::markRead(int64_t owner, int64_t id) {
  Statement update(db_, kMarkRead);
  update.bindInt(1, id).bindInt(2, owner).run();
  return db_.changes() > 0;
}

bool MailStore::remove(int64_t owner, int64_t id) {
  Statement remove(db_, kRemove);
  remove.bindInt(1, id).bindInt(2, owner).run();
  return db_.changes() > 0;
}

bool MailStore::moveToFolder(int64_t owner, int64_t id, int64_t folderId) {
  return moveRow(db_, owner, id, engine::PlaceKey{owner, Place::kFolder, folderId}).has_value();
}

ContentHeader MailStore::header(int64_t contentId) {
  Statement select(db_, formsKept_ ? kHeader : kHeaderOfEarlierLayout);
  select.bindInt(1, contentId);
  ContentHeader header;
  if (select.step()) {
    header.senderId = select.columnInt(0);
    header.sender = select.columnText(1);
    header.subject = select.columnText(2);
    header.sentAt = select.columnInt(3);
    header.messageId = select.columnText(4);
    header.references = select.columnText(5);
    header.standardSize = static_cast<uint64_t>(select.columnInt(6));
  }
  return header;
}

bool MailStore::setStandardForm(int64_t contentId, const engine::StandardForm& form) {
  {
    Statement update(db_, kSetStandardForm);
    update.bindInt(1, contentId)
        .bindText(2, form.messageId)
        .bindText(3, form.references)
        .bindBlob(4, form.skeleton.data(), form.skeleton.size())
        .bindInt(5, static_cast<int64_t>(form.size))
        .run();
    if (db_.changes() > 0) return true;
  }
  Statement exists(db_, kContentExists);
  exists.bindInt(1, contentId);
  if (!exists.step()) return false;
  throw engine::EngineError(engine::Errc::kDatabaseInaccessible,
                            "content " + std::to_string(contentId) +
                                " has its standard form already, which never changes");
}

std::optional<engine::StandardForm> MailStore::standardForm(int64_t contentId) {
  if (!formsKept_) return std::nullopt;
  Statement select(db_, takenInKept_ ? kStandardForm : kStandardFormOfVersion3);
  select.bindInt(1, contentId);
  if (!select.step()) return std::nullopt;
  return engine::StandardForm{select.columnText(0), select.columnText(1), blobText(select, 2),
                              static_cast<uint64_t>(select.columnInt(3)), select.columnInt(4) != 0};
}

std::vector<int64_t> MailStore::contentsWithoutStandardForm(int limit) {
  std::vector<int64_t> ids;
  if (!formsKept_) return ids;
  Statement select(db_, kWithoutStandardForm);
  select.bindInt(1, limit);
  while (select.step()) ids.push_back(select.columnInt(0));
  return ids;
}

std::vector<engine::ContentForm> MailStore::standardForms(int64_t after, int limit) {
  std::vector<engine::ContentForm> forms;
  if (!formsKept_) return forms;
  Statement select(db_, takenInKept_ ? kStandardForms : kStandardFormsOfVersion3);
  select.bindInt(1, after).bindInt(2, limit);
  while (select.step()) {
    engine::ContentForm& row = forms.emplace_back();
    row.contentId = select.columnInt(0);
    if (select.columnInt(1) != 0) {
      row.form = engine::StandardForm{
          select.columnText(2), select.columnText(3), blobText(select, 4),
          static_cast<uint64_t>(select.columnInt(5)), select.columnInt(6) != 0};
    }
  }
  return forms;
}

std::vector<StoredItem> MailStore::items(int64_t contentId) {
  Statement select(db_, kItems);
  select.bindInt(1, contentId);
  std::vector<StoredItem> items;
  while (select.step()) {
    items.push_back(itemAt(select, 0));
  }
  return items;
}

std::vector<std::vector<StoredItem>> MailStore::itemsOf(const std::vector<int64_t>& contentIds,
                                                        const std::vector<int64_t>& itemCounts) {
  std::vector<std::vector<StoredItem>> out(contentIds.size());
  // The first items by their key, which is cheap to find.
  Statement first(db_, kFirstItem);
  // The contents whose other items are to be looked for: all but those
  // whose recorded count their first item makes up (most mail is one
  // text), which need no seek into items at all.
  std::vector<size_t> rest;
  rest.reserve(contentIds.size());
  for (size_t i = 0; i < contentIds.size(); ++i) {
    first.reset();
    first.bindInt(1, contentIds[i]);
    if (first.step()) {
      StoredItem& item = out[i].emplace_back();
      item.itemClass = static_cast<uint32_t>(first.columnInt(0));
      item.typeName = first.columnText(1);
      item.name = first.columnText(2);
      item.size = static_cast<uint64_t>(first.columnInt(3));
    }
    const int64_t recorded = i < itemCounts.size() ? itemCounts[i] : -1;
    if (recorded < 0 || static_cast<size_t>(recorded) != out[i].size()) rest.push_back(i);
  }
  // The others in one walk over each run of close ids.
  Statement walk(db_, kItemsBetween);
  for (size_t begin = 0; begin < rest.size();) {
    size_t end = begin + 1;
    while (end < rest.size() && contentIds[rest[end]] - contentIds[rest[end - 1]] <= kItemWalkGap)
      ++end;
    walk.reset();
    walk.bindInt(1, contentIds[rest[begin]]).bindInt(2, contentIds[rest[end - 1]]);
    size_t at = begin;
    while (walk.step()) {
      const int64_t contentId = walk.columnInt(0);
      while (at < end && contentIds[rest[at]] < contentId) ++at;
      if (at == end) break;
      if (contentIds[rest[at]] != contentId) continue;  // another's, between
      out[rest[at]].push_back(itemAt(walk, 1));
    }
    begin = end;
  }
  return out;
}

std::optional<std::string> MailStore::inlineData(int64_t contentId, int64_t seq) {
  if (seq == 0) {
    Statement first(db_, kFirstItemData);
    first.bindInt(1, contentId);
    if (first.step()) {
      const char* data = static_cast<const char*>(first.columnBlob(0));
      return std::string(data ? data : "", first.columnBytes(0));
    }
  }
  Statement select(db_, kInlineData);
  select.bindInt(1, contentId).bindInt(2, seq);
  if (!select.step()) return std::nullopt;
  const char* data = static_cast<const char*>(select.columnBlob(0));
  return std::string(data ? data : "", select.columnBytes(0));
}

std::optional<BlobRow> MailStore::blob(int64_t blobId) {
  Statement select(db_, kBlob);
  select.bindInt(1, blobId);
  if (!select.step()) return std::nullopt;
  return BlobRow{select.columnText(0), static_cast<uint64_t>(select.columnInt(1))};
}

std::optional<BlobRow> MailStore::itemBlob(int64_t contentId, int64_t seq) {
  Statement select(db_, kItemBlob);
  select.bindInt(1, contentId).bindInt(2, seq);
  if (!select.step()) return std::nullopt;
  return BlobRow{select.columnText(0), static_cast<uint64_t>(select.columnInt(1))};
}

namespace {

void bindItemCount(Statement& insert, int at, int64_t itemCount) {
  if (itemCount < 0) {
    insert.bindNull(at);
  } else {
    insert.bindInt(at, itemCount);
  }
}

}  // namespace

int64_t MailStore::addContent(const ContentHeader& header) {
  Statement insert(db_, kInsertContent);
  insert.bindInt(1, header.senderId)
      .bindText(2, header.sender)
      .bindText(3, header.subject)
      .bindInt(4, header.sentAt);
  bindItemCount(insert, 5, header.itemCount);
  insert.run();
  return db_.lastInsertId();
}

int64_t MailStore::addContent(const ContentHeader& header, const engine::StandardForm& form) {
  Statement insert(db_, kInsertContentWithForm);
  insert.bindInt(1, header.senderId)
      .bindText(2, header.sender)
      .bindText(3, header.subject)
      .bindInt(4, header.sentAt)
      .bindText(5, form.messageId)
      .bindText(6, form.references)
      .bindBlob(7, form.skeleton.data(), form.skeleton.size())
      .bindInt(8, static_cast<int64_t>(form.size));
  bindItemCount(insert, 9, header.itemCount);
  insert.run();
  return db_.lastInsertId();
}

void MailStore::addInlineItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                              std::string_view typeName, std::string_view name,
                              std::string_view data) {
  Statement insert(db_, seq == 0 ? kInsertFirstItem : kInsertInlineItem);
  insert.bindInt(1, contentId)
      .bindInt(2, seq)
      .bindInt(3, itemClass)
      .bindText(4, typeName)
      .bindText(5, name)
      .bindInt(6, static_cast<int64_t>(data.size()))
      .bindBlob(7, data.data(), data.size())
      .run();
}

std::unique_ptr<store::ContentSource> MailStore::openItem(int64_t contentId,
                                                          const StoredItem& item) {
  // Stored bytes of another length than the item records (a blob file cut
  // short or grown by damage or a bad restore) fail the read: a short
  // content is never handed over as the whole.
  if (item.blobId == 0) {
    auto stored = inlineData(contentId, item.seq);
    if (!stored) return nullptr;
    if (stored->size() != item.size) {
      throw engine::EngineError(engine::Errc::kReadFailure,
                                "a stored item holds " + std::to_string(stored->size()) +
                                    " bytes, not " + std::to_string(item.size));
    }
    return std::make_unique<InlineSource>(std::move(*stored));
  }
  auto stored = blob(item.blobId);
  if (!stored) return nullptr;
  if (stored->size != item.size) {
    throw engine::EngineError(engine::Errc::kReadFailure,
                              "a stored item records " + std::to_string(item.size) +
                                  " bytes but its blob " + std::to_string(stored->size));
  }
  return std::make_unique<FileSource>(files_.open(stored->file, stored->size));
}

std::unique_ptr<store::NewBlob> MailStore::newBlob() {
  auto file = files_.create();
  unsyncedFiles_ = true;
  return file;
}

void MailStore::syncNewBlobs() {
  if (!unsyncedFiles_) return;
  files_.syncFolder();
  unsyncedFiles_ = false;
}

void MailStore::addBlobItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                            std::string_view typeName, std::string_view name,
                            store::NewBlob& blob) {
  auto* file = dynamic_cast<BlobFiles::NewFile*>(&blob);
  if (!file) {
    throw engine::EngineError(engine::Errc::kDatabaseInaccessible, "a blob of another store");
  }
  const uint64_t size = file->size();
  {
    Statement insert(db_, kInsertBlob);
    insert.bindInt(1, static_cast<int64_t>(size)).bindText(2, file->name()).run();
  }
  const int64_t blobId = db_.lastInsertId();
  Statement insert(db_, kInsertBlobItem);
  insert.bindInt(1, contentId)
      .bindInt(2, seq)
      .bindInt(3, itemClass)
      .bindText(4, typeName)
      .bindText(5, name)
      .bindInt(6, static_cast<int64_t>(size))
      .bindInt(7, blobId)
      .run();
}

bool MailStore::copyItem(int64_t contentId, int64_t seq, int64_t fromContent, int64_t fromSeq) {
  {
    Statement insert(db_, kCopyItem);
    insert.bindInt(1, contentId).bindInt(2, seq).bindInt(3, fromContent).bindInt(4, fromSeq).run();
    if (db_.changes() == 0) return false;
  }
  // A shared blob file that no longer holds what was recorded fails the copy
  // as a read of it would, rather than passing the damage on as a whole.
  if (auto shared = itemBlob(fromContent, fromSeq)) files_.verify(shared->file, shared->size);
  return true;
}

int64_t MailStore::deliver(int64_t owner, Place place, int64_t contentId, bool unread) {
  Statement insert(db_, kDeliver);
  insert.bindInt(1, owner)
      .bindInt(2, storedCategory(place))
      .bindInt(3, contentId)
      .bindInt(4, unread)
      .run();
  return db_.lastInsertId();
}

std::vector<int64_t> MailStore::deliverSend(int64_t contentId,
                                            const std::vector<int64_t>& recipients,
                                            int64_t sender) {
  // Statements here cost no round trip: one a row.
  std::vector<int64_t> ids;
  ids.reserve(recipients.size() + 1);
  for (const int64_t owner : recipients)
    ids.push_back(deliver(owner, Place::kInbox, contentId, true));
  ids.push_back(deliver(sender, Place::kLog, contentId, false));
  return ids;
}

int64_t MailStore::addTakenInContent(const ContentHeader& header, const engine::StandardForm& form,
                                     const engine::TakenInContent& takenIn) {
  Statement insert(db_, kInsertTakenInContent);
  insert.bindText(1, header.sender)
      .bindText(2, header.subject)
      .bindInt(3, header.sentAt)
      .bindText(4, form.messageId)
      .bindText(5, form.references)
      .bindInt(6, static_cast<int64_t>(form.size))
      .bindBlob(7, takenIn.partMap.data(), takenIn.partMap.size())
      .bindBlob(8, takenIn.view.data(), takenIn.view.size())
      .bindInt(9, takenIn.receivedAt)
      .bindInt(10, header.senderId)
      .run();
  return db_.lastInsertId();
}

std::optional<engine::TakenInContent> MailStore::takenIn(int64_t contentId) {
  if (!takenInKept_) return std::nullopt;
  Statement select(db_, kTakenIn);
  select.bindInt(1, contentId);
  if (!select.step()) return std::nullopt;
  return engine::TakenInContent{blobText(select, 0), blobText(select, 1), select.columnInt(2)};
}

int64_t MailStore::deliverTakenIn(int64_t owner, Place place, int64_t folderId, int64_t contentId,
                                  bool unread, std::string_view digest) {
  Statement insert(db_, kDeliverTakenIn);
  insert.bindInt(1, owner).bindInt(2, storedCategory(place));
  if (place == Place::kFolder) {
    insert.bindInt(3, folderId);
  } else {
    insert.bindNull(3);
  }
  insert.bindInt(4, contentId).bindInt(5, unread).bindBlob(6, digest.data(), digest.size());
  insert.bindInt(7, nextUid(db_, engine::PlaceKey{owner, place, folderId})).run();
  return db_.lastInsertId();
}

std::optional<int64_t> MailStore::findByDigest(int64_t owner, Place place, int64_t folderId,
                                               std::string_view digest) {
  if (!takenInKept_) return std::nullopt;
  Statement select(db_, kFindByDigest);
  select.bindInt(1, owner).bindInt(2, storedCategory(place));
  if (place == Place::kFolder) {
    select.bindInt(3, folderId);
  } else {
    select.bindNull(3);
  }
  select.bindBlob(4, digest.data(), digest.size());
  if (!select.step()) return std::nullopt;
  return select.columnInt(0);
}

bool MailStore::anyReleasedFiles() {
  Statement select(db_, kAnyReleased);
  return select.step();
}

std::vector<std::string> MailStore::releasedFiles() {
  Statement select(db_, kReleased);
  std::vector<std::string> names;
  while (select.step()) names.push_back(select.columnText(0));
  return names;
}

void MailStore::forgetReleasedFile(const std::string& name) {
  Statement remove(db_, kForgetReleased);
  remove.bindText(1, name).run();
}

void sweepReleasedFiles(Connection& db, const std::filesystem::path& postOfficeDirectory) {
  MailStore store(db, postOfficeDirectory);
  if (!store.anyReleasedFiles()) return;
  BlobFiles files(postOfficeDirectory);
  Transaction tx(db);
  // A backup copying the files of an earlier state: the files stay listed.
  BlobRemovalLock lock(postOfficeDirectory, BlobRemovalLock::Kind::kRemove);
  if (!lock.mayRemove()) return;
  // A file is removed before its row goes: a crash between leaves a row
  // whose file is gone already, which the next sweep forgets.
  for (const std::string& name : store.releasedFiles()) {
    if (files.remove(name)) store.forgetReleasedFile(name);
  }
  tx.commit();
}

}  // namespace postrix::sqlite

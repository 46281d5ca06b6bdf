// ListStore: lists and members rows.
#include "postoffice/sqlite/ListStore.h"

#include "postoffice/engine/Names.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Names.h"

namespace postrix::sqlite {

using engine::ExpandedMember;
using engine::foldName;
using engine::ListMember;
using engine::MailingList;

namespace {

// Names that fold alike in one book (a post office of version 1 may hold
// them): the one equal letter case aside in ASCII first, then the oldest.
constexpr const char* kSelectByName =
    "SELECT id, owner, name FROM lists WHERE name_key = ?2 AND owner = ?1 "
    "ORDER BY name = ?3 DESC, id LIMIT 1";
constexpr const char* kSelectById =
    "SELECT id, owner, name FROM lists WHERE owner = ?1 AND id = ?2";
constexpr const char* kSelectFirstPage =
    "SELECT id, owner, name FROM lists WHERE owner = ?1 ORDER BY name LIMIT ?2";
constexpr const char* kSelectNextPage =
    "SELECT id, owner, name FROM lists WHERE owner = ?1 AND name > ?3 ORDER BY name LIMIT ?2";
constexpr const char* kInsertList = "INSERT INTO lists(owner, name, name_key) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteList = "DELETE FROM lists WHERE id = ?1";
constexpr const char* kDeleteOwnedLists = "DELETE FROM lists WHERE owner = ?1";

constexpr const char* kSelectFirstMembers =
    "SELECT id, name, coalesce(entry_id, 0), coalesce(sublist_id, 0) FROM members "
    "WHERE list_id = ?1 ORDER BY name, id LIMIT ?2";
constexpr const char* kSelectNextMembers =
    "SELECT id, name, coalesce(entry_id, 0), coalesce(sublist_id, 0) FROM members "
    "WHERE list_id = ?1 AND (name, id) > (?3, ?4) ORDER BY name, id LIMIT ?2";
constexpr const char* kSelectMemberByName =
    "SELECT id, name, coalesce(entry_id, 0), coalesce(sublist_id, 0) FROM members "
    "WHERE list_id = ?1 AND name_key = ?2 ORDER BY name = ?3 DESC, sublist_id IS NULL, id "
    "LIMIT 1";
constexpr const char* kInsertMember =
    "INSERT INTO members(list_id, name, entry_id, sublist_id, name_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kDeleteMember = "DELETE FROM members WHERE id = ?1";
constexpr const char* kSelectPosting = "SELECT posting FROM lists WHERE id = ?1";
constexpr const char* kSetPosting = "UPDATE lists SET posting = ?2 WHERE id = ?1";
constexpr const char* kSelectExpansion =
    "SELECT coalesce(m.sublist_id, 0), coalesce(e.id, 0), coalesce(e.type, 0), "
    "coalesce(e.tag_text, '') FROM members m LEFT JOIN entries e ON e.id = m.entry_id "
    "WHERE m.list_id = ?1 ORDER BY m.name, m.id";

std::vector<MailingList> readLists(Statement& select) {
  std::vector<MailingList> lists;
  while (select.step()) {
    lists.push_back({select.columnInt(0), select.columnInt(1), select.columnText(2)});
  }
  return lists;
}

std::optional<MailingList> readList(Statement& select) {
  if (!select.step()) return std::nullopt;
  return MailingList{select.columnInt(0), select.columnInt(1), select.columnText(2)};
}

ListMember readMember(const Statement& select) {
  return {select.columnInt(0), select.columnText(1), select.columnInt(2), select.columnInt(3)};
}

void bindOptionalId(Statement& statement, int index, int64_t id) {
  if (id != 0) {
    statement.bindInt(index, id);
  } else {
    statement.bindNull(index);
  }
}

}  // namespace

std::optional<MailingList> ListStore::findByName(int64_t owner, std::string_view name) {
  Statement select(db_, kSelectByName);
  select.bindInt(1, owner).bindText(2, foldName(name)).bindText(3, name);
  return readList(select);
}

std::optional<MailingList> ListStore::findById(int64_t owner, int64_t id) {
  Statement select(db_, kSelectById);
  select.bindInt(1, owner).bindInt(2, id);
  return readList(select);
}

std::vector<MailingList> ListStore::page(int64_t owner, const std::string* afterName, int limit) {
  Statement select(db_, afterName ? kSelectNextPage : kSelectFirstPage);
  select.bindInt(1, owner).bindInt(2, limit);
  if (afterName) select.bindText(3, *afterName);
  return readLists(select);
}

int64_t ListStore::create(int64_t owner, std::string_view name) {
  requireFreeName(db_, name, owner);
  Statement insert(db_, kInsertList);
  insert.bindInt(1, owner).bindText(2, name).bindText(3, foldName(name)).run();
  return db_.lastInsertId();
}

void ListStore::remove(int64_t id) {
  Statement remove(db_, kDeleteList);
  remove.bindInt(1, id).run();
}

void ListStore::removeOwnedBy(int64_t owner) {
  Statement remove(db_, kDeleteOwnedLists);
  remove.bindInt(1, owner).run();
}

std::vector<ListMember> ListStore::memberPage(int64_t listId, const std::string* afterName,
                                              int64_t afterId, int limit) {
  Statement select(db_, afterName ? kSelectNextMembers : kSelectFirstMembers);
  select.bindInt(1, listId).bindInt(2, limit);
  if (afterName) select.bindText(3, *afterName).bindInt(4, afterId);
  std::vector<ListMember> members;
  while (select.step()) members.push_back(readMember(select));
  return members;
}

std::optional<ListMember> ListStore::findMember(int64_t listId, std::string_view name) {
  Statement select(db_, kSelectMemberByName);
  select.bindInt(1, listId).bindText(2, foldName(name)).bindText(3, name);
  if (!select.step()) return std::nullopt;
  return readMember(select);
}

void ListStore::addMember(int64_t listId, std::string_view name, int64_t entryId,
                          int64_t sublistId) {
  Statement insert(db_, kInsertMember);
  insert.bindInt(1, listId).bindText(2, name);
  bindOptionalId(insert, 3, entryId);
  bindOptionalId(insert, 4, sublistId);
  insert.bindText(5, foldName(name)).run();
}

void ListStore::removeMember(int64_t memberId) {
  Statement remove(db_, kDeleteMember);
  remove.bindInt(1, memberId).run();
}

engine::ListPosting ListStore::posting(int64_t listId) {
  if (!postingKept_) return engine::ListPosting::kMembers;
  Statement select(db_, kSelectPosting);
  select.bindInt(1, listId);
  if (select.step() && select.columnInt(0) == static_cast<int64_t>(engine::ListPosting::kOpen)) {
    return engine::ListPosting::kOpen;
  }
  return engine::ListPosting::kMembers;
}

void ListStore::setPosting(int64_t listId, engine::ListPosting posting) {
  Statement update(db_, kSetPosting);
  update.bindInt(1, listId).bindInt(2, static_cast<int64_t>(posting)).run();
}

std::vector<ExpandedMember> ListStore::expand(int64_t listId) {
  Statement select(db_, kSelectExpansion);
  select.bindInt(1, listId);
  std::vector<ExpandedMember> members;
  while (select.step()) {
    members.push_back({select.columnInt(0), select.columnInt(1),
                       static_cast<int32_t>(select.columnInt(2)), select.columnText(3)});
  }
  return members;
}

}  // namespace postrix::sqlite

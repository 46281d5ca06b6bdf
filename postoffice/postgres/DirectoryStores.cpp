// The directory's rows on PostgreSQL (DirectoryStores.h).
#include "postoffice/postgres/DirectoryStores.h"

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/postgres/Connection.h"

namespace postrix::postgres {

using engine::AddressHolder;
using engine::AddressKind;
using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using engine::ExpandedMember;
using engine::foldName;
using engine::ListMember;
using engine::LocalAddress;
using engine::MailingList;
using engine::NameHolder;

namespace {

constexpr const char* kAdministratorKey = "administrator";
constexpr const char* kMailDomainKey = "mail_domain";
constexpr const char* kPostOfficeIdKey = "post_office_id";

// --- entries and settings --------------------------------------------------

#define POSTRIX_ENTRY_COLUMNS "id, name, type, tag_number, tag_text, comment"
constexpr const char* kSelectByName =
    "SELECT " POSTRIX_ENTRY_COLUMNS ", password_hash FROM entries WHERE name_key = $1";
constexpr const char* kSelectById =
    "SELECT " POSTRIX_ENTRY_COLUMNS ", password_hash FROM entries WHERE id = $1";
constexpr const char* kSelectExists = "SELECT 1 FROM entries WHERE id = $1";
constexpr const char* kInsertEntry =
    "INSERT INTO entries(name, type, tag_number, tag_text, comment, password_hash, name_key) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";
constexpr const char* kUpdatePassword = "UPDATE entries SET password_hash = $2 WHERE id = $1";
constexpr const char* kDeleteEntry = "DELETE FROM entries WHERE id = $1";
constexpr const char* kSelectFirstPage =
    "SELECT " POSTRIX_ENTRY_COLUMNS ", NULL FROM entries ORDER BY lower(name), id LIMIT $1";
constexpr const char* kSelectNextPage =
    "SELECT " POSTRIX_ENTRY_COLUMNS
    ", NULL FROM entries "
    "WHERE lower(name) > lower($2 COLLATE \"C\") ORDER BY lower(name), id LIMIT $1";
#undef POSTRIX_ENTRY_COLUMNS
constexpr const char* kSelectAdministratorId =
    "SELECT e.id FROM settings s JOIN entries e ON e.name = s.value WHERE s.key = $1";
constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key = $1";
constexpr const char* kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES ($1, $2) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// Either of the two lookups: every list, or only the public lists and the
// lists of $2.
constexpr const char* kSelectHolder =
    "(SELECT 0, name, 0::bigint FROM entries WHERE name_key = $1) "
    "UNION ALL (SELECT CASE owner WHEN 0 THEN 1 ELSE 2 END, name, owner FROM lists "
    "WHERE name_key = $1 ORDER BY id) LIMIT 1";
constexpr const char* kSelectHolderForPrivateList =
    "(SELECT 0, name, 0::bigint FROM entries WHERE name_key = $1) "
    "UNION ALL (SELECT CASE owner WHEN 0 THEN 1 ELSE 2 END, name, owner FROM lists "
    "WHERE name_key = $1 AND owner IN (0, $2) ORDER BY id) LIMIT 1";

std::optional<DirectoryEntry> entryAt(const Result& rows, int row) {
  if (row >= rows.rows()) return std::nullopt;
  DirectoryEntry entry;
  entry.id = rows.int64(row, 0);
  entry.name = rows.text(row, 1);
  entry.type = static_cast<int32_t>(rows.int64(row, 2));
  entry.tagNumber = rows.int64(row, 3);
  entry.tagText = rows.text(row, 4);
  entry.comment = rows.text(row, 5);
  if (!rows.isNull(row, 6)) entry.passwordHash = rows.text(row, 6);
  return entry;
}

std::optional<NameHolder> findHolder(Connection& db, std::string_view name, int64_t privateOwner) {
  const std::string key = foldName(name);
  const Result rows = privateOwner != 0
                          ? db.query(kSelectHolderForPrivateList, {Param(key), Param(privateOwner)})
                          : db.query(kSelectHolder, {Param(key)});
  if (rows.rows() == 0) return std::nullopt;
  NameHolder holder;
  holder.kind = static_cast<NameHolder::Kind>(rows.int64(0, 0));
  holder.name = rows.text(0, 1);
  holder.owner = rows.int64(0, 2);
  return holder;
}

void requireFreeName(Connection& db, std::string_view name, int64_t privateOwner) {
  const auto holder = findHolder(db, name, privateOwner);
  if (!holder) return;
  const char* what = holder->kind == NameHolder::Kind::kEntry        ? "the directory entry"
                     : holder->kind == NameHolder::Kind::kPublicList ? "the public mailing list"
                                                                     : "a private mailing list";
  throw EngineError(Errc::kNameAlreadyPresent,
                    std::string("the name is taken by ") + what + " '" + holder->name + "'");
}

std::optional<std::string> settingOf(Connection& db, std::string_view key) {
  const Result rows = db.query(kSelectSetting, {Param(key)});
  if (rows.rows() == 0 || rows.isNull(0, 0)) return std::nullopt;
  return rows.text(0, 0);
}

Param idOrNull(int64_t id) { return id != 0 ? Param(id) : Param::null(); }

// --- lists and members ----------------------------------------------------

constexpr const char* kSelectListByName =
    "SELECT id, owner, name FROM lists WHERE owner = $1 AND name_key = $2";
constexpr const char* kSelectListById =
    "SELECT id, owner, name FROM lists WHERE owner = $1 AND id = $2";
constexpr const char* kSelectFirstLists =
    "SELECT id, owner, name FROM lists WHERE owner = $1 ORDER BY lower(name), id LIMIT $2";
constexpr const char* kSelectNextLists =
    "SELECT id, owner, name FROM lists WHERE owner = $1 AND lower(name) > lower($3 COLLATE "
    "\"C\") ORDER BY lower(name), id LIMIT $2";
constexpr const char* kInsertList =
    "INSERT INTO lists(owner, name, name_key) VALUES ($1, $2, $3) RETURNING id";
constexpr const char* kDeleteList = "DELETE FROM lists WHERE id = $1";
constexpr const char* kDeleteOwnedLists = "DELETE FROM lists WHERE owner = $1";
#define POSTRIX_MEMBER_COLUMNS "id, name, coalesce(entry_id, 0), coalesce(sublist_id, 0)"
constexpr const char* kSelectFirstMembers = "SELECT " POSTRIX_MEMBER_COLUMNS
                                            " FROM members WHERE list_id = $1 "
                                            "ORDER BY lower(name), id LIMIT $2";
constexpr const char* kSelectNextMembers =
    "SELECT " POSTRIX_MEMBER_COLUMNS
    " FROM members WHERE list_id = $1 "
    "AND (lower(name), id) > (lower($3 COLLATE \"C\"), $4) ORDER BY lower(name), id LIMIT $2";
// A list of that name before an entry, then the oldest.
constexpr const char* kSelectMemberByName = "SELECT " POSTRIX_MEMBER_COLUMNS
                                            " FROM members WHERE list_id = $1 AND name_key = $2 "
                                            "ORDER BY sublist_id IS NULL, id LIMIT 1";
#undef POSTRIX_MEMBER_COLUMNS
constexpr const char* kInsertMember =
    "INSERT INTO members(list_id, name, entry_id, sublist_id, name_key) "
    "VALUES ($1, $2, $3, $4, $5)";
constexpr const char* kDeleteMember = "DELETE FROM members WHERE id = $1";
constexpr const char* kSelectExpansion =
    "SELECT coalesce(m.sublist_id, 0), coalesce(e.id, 0), coalesce(e.type, 0), "
    "coalesce(e.tag_text, '') FROM members m LEFT JOIN entries e ON e.id = m.entry_id "
    "WHERE m.list_id = $1 ORDER BY lower(m.name), m.id";

constexpr const char* kSelectPosting = "SELECT posting FROM lists WHERE id = $1";
constexpr const char* kSetPosting = "UPDATE lists SET posting = $2 WHERE id = $1";

std::vector<MailingList> listsOf(const Result& rows) {
  std::vector<MailingList> lists;
  lists.reserve(rows.rows());
  for (int row = 0; row < rows.rows(); ++row) {
    lists.push_back({rows.int64(row, 0), rows.int64(row, 1), rows.text(row, 2)});
  }
  return lists;
}

ListMember memberAt(const Result& rows, int row) {
  return {rows.int64(row, 0), rows.text(row, 1), rows.int64(row, 2), rows.int64(row, 3)};
}

// --- addresses ------------------------------------------------------------

#define POSTRIX_SELECT_ADDRESSES                                                            \
  "SELECT a.id, a.local_part, a.kind, coalesce(a.entry_id, 0), coalesce(a.list_id, 0), "    \
  "coalesce(e.name, l.name, '') FROM addresses a LEFT JOIN entries e ON e.id = a.entry_id " \
  "LEFT JOIN lists l ON l.id = a.list_id "
constexpr const char* kSelectByLocalPart =
    POSTRIX_SELECT_ADDRESSES "WHERE lower(a.local_part) = lower($1 COLLATE \"C\")";
constexpr const char* kSelectOfEntry =
    POSTRIX_SELECT_ADDRESSES "WHERE a.entry_id = $1 ORDER BY a.kind, a.id";
constexpr const char* kSelectOfList =
    POSTRIX_SELECT_ADDRESSES "WHERE a.list_id = $1 ORDER BY a.kind, a.id";
constexpr const char* kSelectFirstAddresses =
    POSTRIX_SELECT_ADDRESSES "ORDER BY lower(a.local_part) LIMIT $1";
constexpr const char* kSelectNextAddresses = POSTRIX_SELECT_ADDRESSES
    "WHERE lower(a.local_part) > lower($2 COLLATE \"C\") ORDER BY lower(a.local_part) LIMIT $1";
#undef POSTRIX_SELECT_ADDRESSES
constexpr const char* kInsertAddress =
    "INSERT INTO addresses(local_part, kind, entry_id, list_id) VALUES ($1, $2, $3, $4) "
    "RETURNING id";
constexpr const char* kUpdateLocalPart = "UPDATE addresses SET local_part = $2 WHERE id = $1";
constexpr const char* kDeleteAddress = "DELETE FROM addresses WHERE id = $1";

std::vector<LocalAddress> addressesOf(const Result& rows) {
  std::vector<LocalAddress> addresses;
  addresses.reserve(rows.rows());
  for (int row = 0; row < rows.rows(); ++row) {
    LocalAddress address;
    address.id = rows.int64(row, 0);
    address.localPart = rows.text(row, 1);
    address.kind = rows.int64(row, 2) == 0 ? AddressKind::kPrimary : AddressKind::kAlias;
    address.holder.entryId = rows.int64(row, 3);
    address.holder.listId = rows.int64(row, 4);
    address.holderName = rows.text(row, 5);
    addresses.push_back(std::move(address));
  }
  return addresses;
}

}  // namespace

// --- DirectoryStore ----------------------------------------------------------

std::optional<DirectoryEntry> DirectoryStore::findByName(std::string_view name) {
  return entryAt(db_.query(kSelectByName, {Param(foldName(name))}), 0);
}

std::optional<DirectoryEntry> DirectoryStore::findById(int64_t id) {
  return entryAt(db_.query(kSelectById, {Param(id)}), 0);
}

bool DirectoryStore::exists(int64_t id) { return db_.query(kSelectExists, {Param(id)}).rows() > 0; }

int64_t DirectoryStore::create(const DirectoryEntry& entry) {
  requireFreeName(db_, entry.name, 0);
  return db_
      .query(kInsertEntry, {Param(entry.name), Param(int64_t{entry.type}), Param(entry.tagNumber),
                            Param(entry.tagText), Param(entry.comment),
                            Param::orNull(entry.passwordHash), Param(foldName(entry.name))})
      .int64(0, 0);
}

void DirectoryStore::setPasswordHash(int64_t id, const std::string& hash) {
  db_.query(kUpdatePassword, {Param(id), Param(hash)});
}

void DirectoryStore::remove(int64_t id) { db_.query(kDeleteEntry, {Param(id)}); }

std::optional<NameHolder> DirectoryStore::findNameHolder(std::string_view name,
                                                         int64_t privateOwner) {
  return findHolder(db_, name, privateOwner);
}

std::vector<DirectoryEntry> DirectoryStore::page(const std::string* afterName, int limit) {
  const Result rows = afterName ? db_.query(kSelectNextPage, {Param(limit), Param(*afterName)})
                                : db_.query(kSelectFirstPage, {Param(limit)});
  std::vector<DirectoryEntry> entries;
  entries.reserve(rows.rows());
  for (int row = 0; row < rows.rows(); ++row) entries.push_back(*entryAt(rows, row));
  return entries;
}

std::string DirectoryStore::administrator() {
  auto name = settingOf(db_, kAdministratorKey);
  if (!name) throw EngineError(Errc::kDatabaseInaccessible, "database: no administrator recorded");
  return *name;
}

void DirectoryStore::setAdministrator(std::string_view name) {
  setSetting(kAdministratorKey, name);
}

int64_t DirectoryStore::administratorId() {
  const Result rows = db_.query(kSelectAdministratorId, {Param(kAdministratorKey)});
  return rows.rows() > 0 ? rows.int64(0, 0) : 0;
}

std::optional<std::string> DirectoryStore::mailDomain() { return settingOf(db_, kMailDomainKey); }

void DirectoryStore::setMailDomain(std::string_view domain) { setSetting(kMailDomainKey, domain); }

std::string DirectoryStore::postOfficeId() {
  return settingOf(db_, kPostOfficeIdKey).value_or(std::string());
}

std::optional<std::string> DirectoryStore::setting(std::string_view key) {
  return settingOf(db_, key);
}

void DirectoryStore::setSetting(std::string_view key, std::string_view value) {
  db_.query(kUpsertSetting, {Param(key), Param(value)});
}

// --- ListStore -------------------------------------------------------------

std::optional<MailingList> ListStore::findByName(int64_t owner, std::string_view name) {
  auto lists = listsOf(db_.query(kSelectListByName, {Param(owner), Param(foldName(name))}));
  if (lists.empty()) return std::nullopt;
  return std::move(lists.front());
}

std::optional<MailingList> ListStore::findById(int64_t owner, int64_t id) {
  auto lists = listsOf(db_.query(kSelectListById, {Param(owner), Param(id)}));
  if (lists.empty()) return std::nullopt;
  return std::move(lists.front());
}

std::vector<MailingList> ListStore::page(int64_t owner, const std::string* afterName, int limit) {
  return listsOf(afterName
                     ? db_.query(kSelectNextLists, {Param(owner), Param(limit), Param(*afterName)})
                     : db_.query(kSelectFirstLists, {Param(owner), Param(limit)}));
}

int64_t ListStore::create(int64_t owner, std::string_view name) {
  requireFreeName(db_, name, owner);
  return db_.query(kInsertList, {Param(owner), Param(name), Param(foldName(name))}).int64(0, 0);
}

void ListStore::remove(int64_t id) { db_.query(kDeleteList, {Param(id)}); }

void ListStore::removeOwnedBy(int64_t owner) { db_.query(kDeleteOwnedLists, {Param(owner)}); }

std::vector<ListMember> ListStore::memberPage(int64_t listId, const std::string* afterName,
                                              int64_t afterId, int limit) {
  const Result rows = afterName ? db_.query(kSelectNextMembers, {Param(listId), Param(limit),
                                                                 Param(*afterName), Param(afterId)})
                                : db_.query(kSelectFirstMembers, {Param(listId), Param(limit)});
  std::vector<ListMember> members;
  members.reserve(rows.rows());
  for (int row = 0; row < rows.rows(); ++row) members.push_back(memberAt(rows, row));
  return members;
}

std::optional<ListMember> ListStore::findMember(int64_t listId, std::string_view name) {
  const Result rows = db_.query(kSelectMemberByName, {Param(listId), Param(foldName(name))});
  if (rows.rows() == 0) return std::nullopt;
  return memberAt(rows, 0);
}

void ListStore::addMember(int64_t listId, std::string_view name, int64_t entryId,
                          int64_t sublistId) {
  db_.query(kInsertMember, {Param(listId), Param(name), idOrNull(entryId), idOrNull(sublistId),
                            Param(foldName(name))});
}

void ListStore::removeMember(int64_t memberId) { db_.query(kDeleteMember, {Param(memberId)}); }

std::vector<ExpandedMember> ListStore::expand(int64_t listId) {
  const Result rows = db_.query(kSelectExpansion, {Param(listId)});
  std::vector<ExpandedMember> members;
  members.reserve(rows.rows());
  for (int row = 0; row < rows.rows(); ++row) {
    members.push_back({rows.int64(row, 0), rows.int64(row, 1),
                       static_cast<int32_t>(rows.int64(row, 2)), rows.text(row, 3)});
  }
  return members;
}

engine::ListPosting ListStore::posting(int64_t listId) {
  const Result rows = db_.query(kSelectPosting, {Param(listId)});
  if (rows.rows() > 0 && rows.int64(0, 0) == static_cast<int64_t>(engine::ListPosting::kOpen)) {
    return engine::ListPosting::kOpen;
  }
  return engine::ListPosting::kMembers;
}

void ListStore::setPosting(int64_t listId, engine::ListPosting posting) {
  db_.query(kSetPosting, {Param(listId), Param(static_cast<int64_t>(posting))});
}

// --- AddressStore ------------------------------------------------------------

std::optional<LocalAddress> AddressStore::find(std::string_view localPart) {
  auto addresses = addressesOf(db_.query(kSelectByLocalPart, {Param(localPart)}));
  if (addresses.empty()) return std::nullopt;
  return std::move(addresses.front());
}

std::vector<LocalAddress> AddressStore::ofHolder(const AddressHolder& holder) {
  if ((holder.entryId == 0) == (holder.listId == 0)) return {};
  return addressesOf(holder.entryId != 0 ? db_.query(kSelectOfEntry, {Param(holder.entryId)})
                                         : db_.query(kSelectOfList, {Param(holder.listId)}));
}

std::vector<LocalAddress> AddressStore::page(const std::string* afterLocalPart, int limit) {
  return addressesOf(afterLocalPart
                         ? db_.query(kSelectNextAddresses, {Param(limit), Param(*afterLocalPart)})
                         : db_.query(kSelectFirstAddresses, {Param(limit)}));
}

int64_t AddressStore::add(const AddressHolder& holder, std::string_view localPart,
                          AddressKind kind) {
  if ((holder.entryId == 0) == (holder.listId == 0)) {
    throw EngineError(Errc::kBadParam, "an address is held by one entry or one list");
  }
  return db_
      .query(kInsertAddress, {Param(localPart), Param(kind == AddressKind::kPrimary ? 0 : 1),
                              idOrNull(holder.entryId), idOrNull(holder.listId)})
      .int64(0, 0);
}

void AddressStore::setLocalPart(int64_t id, std::string_view localPart) {
  db_.query(kUpdateLocalPart, {Param(id), Param(localPart)});
}

void AddressStore::remove(int64_t id) { db_.query(kDeleteAddress, {Param(id)}); }

}  // namespace postrix::postgres

// DirectoryStore: entries and settings rows.
#include "postoffice/sqlite/DirectoryStore.h"

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/Names.h"
#include "postoffice/sqlite/Schema.h"

namespace postrix::sqlite {

using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using engine::foldName;

namespace {

// Of names that fold alike (which only a post office of schema version 1
// can hold), the one equal to the name asked for letter case aside in ASCII
// comes first, as that version found it, then the oldest.
constexpr const char* kSelectByName =
    "SELECT id, name, type, tag_number, tag_text, comment, password_hash FROM entries "
    "WHERE name_key = ?1 ORDER BY name = ?2 DESC, id LIMIT 1";
constexpr const char* kSelectById =
    "SELECT id, name, type, tag_number, tag_text, comment, password_hash FROM entries "
    "WHERE id = ?1";
constexpr const char* kSelectExists = "SELECT 1 FROM entries WHERE id = ?1";
constexpr const char* kInsertEntry =
    "INSERT INTO entries(name, type, tag_number, tag_text, comment, password_hash, name_key) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kUpdatePassword = "UPDATE entries SET password_hash = ?2 WHERE id = ?1";
constexpr const char* kDeleteEntry = "DELETE FROM entries WHERE id = ?1";
constexpr const char* kSelectFirstPage =
    "SELECT id, name, type, tag_number, tag_text, comment, NULL FROM entries "
    "ORDER BY name LIMIT ?1";
constexpr const char* kSelectNextPage =
    "SELECT id, name, type, tag_number, tag_text, comment, NULL FROM entries "
    "WHERE name > ?2 ORDER BY name LIMIT ?1";
constexpr const char* kSelectAdministratorId =
    "SELECT e.id FROM settings s JOIN entries e ON e.name = s.value WHERE s.key = ?1";
constexpr const char* kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr const char* kUpsertSetting =
    "INSERT INTO settings(key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr const char* kAdministratorKey = "administrator";

std::optional<DirectoryEntry> readEntry(Statement& select) {
  if (!select.step()) return std::nullopt;
  DirectoryEntry entry;
  entry.id = select.columnInt(0);
  entry.name = select.columnText(1);
  entry.type = static_cast<int32_t>(select.columnInt(2));
  entry.tagNumber = select.columnInt(3);
  entry.tagText = select.columnText(4);
  entry.comment = select.columnText(5);
  if (!select.columnIsNull(6)) entry.passwordHash = select.columnText(6);
  return entry;
}

}  // namespace

std::optional<DirectoryEntry> DirectoryStore::findByName(std::string_view name) {
  Statement select(db_, kSelectByName);
  select.bindText(1, foldName(name)).bindText(2, name);
  return readEntry(select);
}

std::optional<DirectoryEntry> DirectoryStore::findById(int64_t id) {
  Statement select(db_, kSelectById);
  select.bindInt(1, id);
  return readEntry(select);
}

bool DirectoryStore::exists(int64_t id) {
  Statement select(db_, kSelectExists);
  select.bindInt(1, id);
  return select.step();
}

int64_t DirectoryStore::create(const DirectoryEntry& entry) {
  requireFreeName(db_, entry.name, 0);
  Statement insert(db_, kInsertEntry);
  insert.bindText(1, entry.name)
      .bindInt(2, entry.type)
      .bindInt(3, entry.tagNumber)
      .bindText(4, entry.tagText)
      .bindText(5, entry.comment);
  if (entry.passwordHash) {
    insert.bindText(6, *entry.passwordHash);
  } else {
    insert.bindNull(6);
  }
  insert.bindText(7, foldName(entry.name)).run();
  return db_.lastInsertId();
}

void DirectoryStore::setPasswordHash(int64_t id, const std::string& hash) {
  Statement update(db_, kUpdatePassword);
  update.bindInt(1, id).bindText(2, hash).run();
}

void DirectoryStore::remove(int64_t id) {
  Statement remove(db_, kDeleteEntry);
  remove.bindInt(1, id).run();
}

std::optional<engine::NameHolder> DirectoryStore::findNameHolder(std::string_view name,
                                                                 int64_t privateOwner) {
  return sqlite::findNameHolder(db_, name, privateOwner);
}

std::vector<DirectoryEntry> DirectoryStore::page(const std::string* afterName, int limit) {
  Statement select(db_, afterName ? kSelectNextPage : kSelectFirstPage);
  select.bindInt(1, limit);
  if (afterName) select.bindText(2, *afterName);
  std::vector<DirectoryEntry> entries;
  while (auto entry = readEntry(select)) entries.push_back(std::move(*entry));
  return entries;
}

std::string DirectoryStore::administrator() {
  Statement select(db_, kSelectSetting);
  select.bindText(1, kAdministratorKey);
  if (!select.step() || select.columnIsNull(0)) {
    throw EngineError(Errc::kDatabaseInaccessible, "database: no administrator recorded");
  }
  return select.columnText(0);
}

void DirectoryStore::setAdministrator(std::string_view name) {
  Statement upsert(db_, kUpsertSetting);
  upsert.bindText(1, kAdministratorKey).bindText(2, name).run();
}

int64_t DirectoryStore::administratorId() {
  Statement select(db_, kSelectAdministratorId);
  select.bindText(1, kAdministratorKey);
  return select.step() ? select.columnInt(0) : 0;
}

std::optional<std::string> DirectoryStore::mailDomain() {
  Statement select(db_, kSelectSetting);
  select.bindText(1, kMailDomainSetting);
  if (!select.step() || select.columnIsNull(0)) return std::nullopt;
  return select.columnText(0);
}

std::string DirectoryStore::postOfficeId() {
  Statement select(db_, kSelectSetting);
  select.bindText(1, kPostOfficeIdSetting);
  if (!select.step() || select.columnIsNull(0)) return {};
  return select.columnText(0);
}

std::optional<std::string> DirectoryStore::setting(std::string_view key) {
  Statement select(db_, kSelectSetting);
  select.bindText(1, key);
  if (!select.step() || select.columnIsNull(0)) return std::nullopt;
  return select.columnText(0);
}

void DirectoryStore::setSetting(std::string_view key, std::string_view value) {
  Statement upsert(db_, kUpsertSetting);
  upsert.bindText(1, key).bindText(2, value).run();
}

void DirectoryStore::setMailDomain(std::string_view domain) {
  Statement upsert(db_, kUpsertSetting);
  upsert.bindText(1, kMailDomainSetting).bindText(2, domain).run();
}

}  // namespace postrix::sqlite

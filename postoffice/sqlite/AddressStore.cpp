// AddressStore: addresses rows, with the names of their holders.
#include "postoffice/sqlite/AddressStore.h"

#include "postoffice/engine/Error.h"
#include "postoffice/sqlite/Database.h"

namespace postrix::sqlite {

using engine::AddressHolder;
using engine::AddressKind;
using engine::LocalAddress;

namespace {

// Every address with its holder's name: the entry's or the list's.
#define POSTRIX_SELECT_ADDRESSES                                                            \
  "SELECT a.id, a.local_part, a.kind, coalesce(a.entry_id, 0), coalesce(a.list_id, 0), "    \
  "coalesce(e.name, l.name, '') FROM addresses a LEFT JOIN entries e ON e.id = a.entry_id " \
  "LEFT JOIN lists l ON l.id = a.list_id "

constexpr const char* kSelectByLocalPart = POSTRIX_SELECT_ADDRESSES "WHERE a.local_part = ?1";
constexpr const char* kSelectOfEntry =
    POSTRIX_SELECT_ADDRESSES "WHERE a.entry_id = ?1 ORDER BY a.kind, a.id";
constexpr const char* kSelectOfList =
    POSTRIX_SELECT_ADDRESSES "WHERE a.list_id = ?1 ORDER BY a.kind, a.id";
constexpr const char* kSelectFirstPage = POSTRIX_SELECT_ADDRESSES "ORDER BY a.local_part LIMIT ?1";
constexpr const char* kSelectNextPage =
    POSTRIX_SELECT_ADDRESSES "WHERE a.local_part > ?2 ORDER BY a.local_part LIMIT ?1";
#undef POSTRIX_SELECT_ADDRESSES

constexpr const char* kInsertAddress =
    "INSERT INTO addresses(local_part, kind, entry_id, list_id) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kUpdateLocalPart = "UPDATE addresses SET local_part = ?2 WHERE id = ?1";
constexpr const char* kDeleteAddress = "DELETE FROM addresses WHERE id = ?1";

// kind as stored: 0 primary, 1 alias.
int64_t storedKind(AddressKind kind) { return kind == AddressKind::kPrimary ? 0 : 1; }

LocalAddress readAddress(const Statement& select) {
  LocalAddress address;
  address.id = select.columnInt(0);
  address.localPart = select.columnText(1);
  address.kind = select.columnInt(2) == 0 ? AddressKind::kPrimary : AddressKind::kAlias;
  address.holder.entryId = select.columnInt(3);
  address.holder.listId = select.columnInt(4);
  address.holderName = select.columnText(5);
  return address;
}

std::vector<LocalAddress> readAddresses(Statement& select) {
  std::vector<LocalAddress> addresses;
  while (select.step()) addresses.push_back(readAddress(select));
  return addresses;
}

void bindOptionalId(Statement& statement, int index, int64_t id) {
  if (id != 0) {
    statement.bindInt(index, id);
  } else {
    statement.bindNull(index);
  }
}

}  // namespace

std::optional<LocalAddress> AddressStore::find(std::string_view localPart) {
  if (!available_) return std::nullopt;
  Statement select(db_, kSelectByLocalPart);
  select.bindText(1, localPart);
  if (!select.step()) return std::nullopt;
  return readAddress(select);
}

std::vector<LocalAddress> AddressStore::ofHolder(const AddressHolder& holder) {
  if (!available_ || (holder.entryId == 0) == (holder.listId == 0)) return {};
  Statement select(db_, holder.entryId != 0 ? kSelectOfEntry : kSelectOfList);
  select.bindInt(1, holder.entryId != 0 ? holder.entryId : holder.listId);
  return readAddresses(select);
}

std::vector<LocalAddress> AddressStore::page(const std::string* afterLocalPart, int limit) {
  if (!available_) return {};
  Statement select(db_, afterLocalPart ? kSelectNextPage : kSelectFirstPage);
  select.bindInt(1, limit);
  if (afterLocalPart) select.bindText(2, *afterLocalPart);
  return readAddresses(select);
}

int64_t AddressStore::add(const AddressHolder& holder, std::string_view localPart,
                          AddressKind kind) {
  if ((holder.entryId == 0) == (holder.listId == 0)) {
    throw engine::EngineError(engine::Errc::kBadParam,
                              "an address is held by one entry or one list");
  }
  Statement insert(db_, kInsertAddress);
  insert.bindText(1, localPart).bindInt(2, storedKind(kind));
  bindOptionalId(insert, 3, holder.entryId);
  bindOptionalId(insert, 4, holder.listId);
  insert.run();
  return db_.lastInsertId();
}

void AddressStore::setLocalPart(int64_t id, std::string_view localPart) {
  Statement update(db_, kUpdateLocalPart);
  update.bindInt(1, id).bindText(2, localPart).run();
}

void AddressStore::remove(int64_t id) {
  Statement remove(db_, kDeleteAddress);
  remove.bindInt(1, id).run();
}

}  // namespace postrix::sqlite

// What holds a name: the lookup by the name keys of every table that names
// things.
#include "postoffice/sqlite/Names.h"

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Names.h"
#include "postoffice/sqlite/Database.h"

namespace postrix::sqlite {

using engine::foldName;
using engine::NameHolder;

namespace {

// Either of the two queries: every list, or only the public lists and the
// lists of ?2. The lists index (name_key, owner) serves both.
constexpr const char* kSelectHolder =
    "SELECT 0, name, 0 FROM entries WHERE name_key = ?1 "
    "UNION ALL SELECT CASE owner WHEN 0 THEN 1 ELSE 2 END, name, owner FROM lists "
    "WHERE name_key = ?1 LIMIT 1";
constexpr const char* kSelectHolderForPrivateList =
    "SELECT 0, name, 0 FROM entries WHERE name_key = ?1 "
    "UNION ALL SELECT CASE owner WHEN 0 THEN 1 ELSE 2 END, name, owner FROM lists "
    "WHERE name_key = ?1 AND owner IN (0, ?2) LIMIT 1";

}  // namespace

std::optional<NameHolder> findNameHolder(Connection& db, std::string_view name,
                                         int64_t privateOwner) {
  Statement select(db, privateOwner != 0 ? kSelectHolderForPrivateList : kSelectHolder);
  select.bindText(1, foldName(name));
  if (privateOwner != 0) select.bindInt(2, privateOwner);
  if (!select.step()) return std::nullopt;
  NameHolder holder;
  holder.kind = static_cast<NameHolder::Kind>(select.columnInt(0));
  holder.name = select.columnText(1);
  holder.owner = select.columnInt(2);
  return holder;
}

void requireFreeName(Connection& db, std::string_view name, int64_t privateOwner) {
  auto holder = findNameHolder(db, name, privateOwner);
  if (!holder) return;
  const char* what = holder->kind == NameHolder::Kind::kEntry        ? "the directory entry"
                     : holder->kind == NameHolder::Kind::kPublicList ? "the public mailing list"
                                                                     : "a private mailing list";
  throw engine::EngineError(
      engine::Errc::kNameAlreadyPresent,
      std::string("the name is taken by ") + what + " '" + holder->name + "'");
}

}  // namespace postrix::sqlite

// The storage backends, and the one place where a post office path is given
// to the backend that serves it (store/Store.h declares the entry points).
//
// A backend is a folder of its own (postoffice/postgres, postoffice/sqlite) that implements
// store::Store and offers the five entry points of a row below. Adding one
// is adding its row: the first row whose servesPath accepts a path takes it,
// so SQLite, which takes every path that is a folder, comes last.
#include <functional>
#include <string>
#include <string_view>

#include "postoffice/postgres/PostgresStore.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "postoffice/store/Store.h"

namespace postrix::store {
namespace {

// Routes a post office path, or a Location carrying one, to the storage backend that serves it,
// and defines the form of a copied row. The entry points below ask backendFor for a row of
// kBackends and call the matching function pointer in it. No choice is remembered between calls,
// so it is made anew from the path. The copy functions do not depend on the backend: for a
// CopyTable they give a printable name and a string with one letter per column, whose length
// checkCopyRow holds a row against.
struct Backend {
  const char* name;
  bool (*servesPath)(const std::string& path);
  engine::Location (*locate)(const std::string& path);
  std::unique_ptr<Store> (*open)(const engine::Location& location);
  void (*checkNew)(const std::string& path);
  void (*create)(const std::string& path, const Initializer& initialize);
  void (*createCopy)(const std::string& path, const std::function<void(CopyWriter&)>& fill);
};

// Filled by position, so a row must list its functions in the order of Backend's members.
constexpr Backend kBackends[] = {
    {"postgresql", postgres::servesPath, postgres::locate, postgres::open, postgres::checkNew,
     postgres::create, postgres::createCopy},
    {"sqlite", sqlite::servesPath, sqlite::locate, sqlite::open, sqlite::checkNew, sqlite::create,
     sqlite::createCopy},
};

// Tries the rows in table order and answers a reference into the constant table, which stays valid
// for the whole run. When no row accepts the path it throws, so callers use the answer without
// testing it.
const Backend& backendFor(const std::string& path) {
  for (const Backend& backend : kBackends) {
    if (backend.servesPath(path)) return backend;
  }
  throw engine::EngineError(engine::Errc::kPostOfficeNotFound,
                            "'" + path + "' names no post office any backend serves");
}

}  // namespace

engine::Location locate(const std::string& path) { return backendFor(path).locate(path); }

// Chooses by location.path alone, so that path must be one the intended backend accepts; the whole
// location is then handed on.
std::unique_ptr<Store> open(const engine::Location& location) {
  return backendFor(location.path).open(location);
}

void checkNew(const std::string& path) { backendFor(path).checkNew(path); }

void create(const std::string& path, const Initializer& initialize) {
  backendFor(path).create(path, initialize);
}

void createCopy(const std::string& path, const std::function<void(CopyWriter&)>& fill) {
  backendFor(path).createCopy(path, fill);
}

// --- The copy's form (Copy.h) ------------------------------------------------

const char* copyTableName(CopyTable table) {
  switch (table) {
    case CopyTable::kSettings:
      return "settings";
    case CopyTable::kEntries:
      return "entries";
    case CopyTable::kLists:
      return "lists";
    case CopyTable::kMembers:
      return "members";
    case CopyTable::kAddresses:
      return "addresses";
    case CopyTable::kFolders:
      return "folders";
    case CopyTable::kContents:
      return "contents";
    case CopyTable::kBlobs:
      return "blobs";
    case CopyTable::kItems:
      return "items";
    case CopyTable::kMailbox:
      return "mailbox";
    case CopyTable::kOutbound:
      return "outbound";
    case CopyTable::kUidPlaces:
      return "uid places";
    case CopyTable::kModseqs:
      return "modseqs";
    case CopyTable::kVanished:
      return "vanished";
    case CopyTable::kSubscriptions:
      return "subscriptions";
    case CopyTable::kIdMarks:
      return "id marks";
  }
  // Reached only by a value that matches no case above; a message built from the name stays
  // printable.
  return "?";
}

// The length of the answer is the number of values checkCopyRow demands, so a change to a table's
// copied columns needs a matching change to its string here.
const char* copyColumnKinds(CopyTable table) {
  switch (table) {
    case CopyTable::kSettings:
      return "tt";
    case CopyTable::kEntries:
      return "ittiittt";
    case CopyTable::kLists:
      return "iitti";
    case CopyTable::kMembers:
      return "iittii";
    case CopyTable::kAddresses:
      return "itiii";
    case CopyTable::kFolders:
      return "iitt";
    case CopyTable::kContents:
      return "iittittbibbi";
    case CopyTable::kBlobs:
      return "ii";
    case CopyTable::kItems:
      return "iiittibi";
    case CopyTable::kMailbox:
      return "iiiiiiiiitbii";
    case CopyTable::kOutbound:
      return "iittiiiiit";
    case CopyTable::kUidPlaces:
      return "iiiii";
    case CopyTable::kModseqs:
      return "iiii";
    case CopyTable::kVanished:
      return "iiiii";
    case CopyTable::kSubscriptions:
      return "it";
    case CopyTable::kIdMarks:
      return "ti";
  }
  return "";
}

// Only the number of values is compared. A kSubscriptions row of three values, held against "it",
// throws "a copied row of subscriptions has 3 values, not 2".
void checkCopyRow(CopyTable table, const CopyRow& row) {
  const std::string_view kinds = copyColumnKinds(table);
  if (row.size() != kinds.size()) {
    throw engine::EngineError(engine::Errc::kBadParam,
                              std::string("a copied row of ") + copyTableName(table) + " has " +
                                  std::to_string(row.size()) + " values, not " +
                                  std::to_string(kinds.size()));
  }
}

}  // namespace postrix::store

// The storage backends, and the one place where a post office path is given
// to the backend that serves it (store/Store.h declares the entry points).
//
// A backend is a folder of its own (postoffice/postgres, postoffice/sqlite) that implements
// store::Store and offers the five entry points of a row below. Adding one
// is adding its row: the first row whose servesPath accepts a path takes it,
// so SQLite, which takes every path that is a folder, comes last.
#include <string>

#include "postoffice/postgres/PostgresStore.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "postoffice/store/Store.h"

namespace postrix::store {
namespace {

struct Backend {
  const char* name;
  bool (*servesPath)(const std::string& path);
  engine::Location (*locate)(const std::string& path);
  std::unique_ptr<Store> (*open)(const engine::Location& location);
  void (*checkNew)(const std::string& path);
  void (*create)(const std::string& path, const Initializer& initialize);
};

constexpr Backend kBackends[] = {
    {"postgresql", postgres::servesPath, postgres::locate, postgres::open, postgres::checkNew,
     postgres::create},
    {"sqlite", sqlite::servesPath, sqlite::locate, sqlite::open, sqlite::checkNew, sqlite::create},
};

const Backend& backendFor(const std::string& path) {
  for (const Backend& backend : kBackends) {
    if (backend.servesPath(path)) return backend;
  }
  throw engine::EngineError(engine::Errc::kPostOfficeNotFound,
                            "'" + path + "' names no post office any backend serves");
}

}  // namespace

engine::Location locate(const std::string& path) { return backendFor(path).locate(path); }

std::unique_ptr<Store> open(const engine::Location& location) {
  return backendFor(location.path).open(location);
}

void checkNew(const std::string& path) { backendFor(path).checkNew(path); }

void create(const std::string& path, const Initializer& initialize) {
  backendFor(path).create(path, initialize);
}

}  // namespace postrix::store

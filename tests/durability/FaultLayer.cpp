// The armed fault, and SQLite's allocator with fault injection.
#include "tests/durability/FaultLayer.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace postrix::faults {

void installVfs(bool powerLoss, double leak);  // FaultVfs.cpp
void setLedger(const std::string& ledger);     // PosixFaults.cpp

namespace {

struct Armed {
  bool on = false;
  Kind kind = Kind::kDbWrite;
  uint64_t n = 0;
  bool sticky = false;
  Error error = Error::kIo;
  uint64_t seen = 0;
  uint64_t fired = 0;
};
Armed armed;

// Filled by install() before SQLite can call the two functions below.
sqlite3_mem_methods realAllocator;

void* faultMalloc(int size) {
  if (strike(Kind::kAlloc)) return nullptr;
  return realAllocator.xMalloc(size);
}

void* faultRealloc(void* old, int size) {
  // As SQLite expects of a failed realloc, the old block stays valid and unchanged.
  if (strike(Kind::kAlloc)) return nullptr;
  return realAllocator.xRealloc(old, size);
}

}  // namespace

bool strike(Kind kind) {
  if (!armed.on || armed.kind != kind) return false;
  ++armed.seen;
  // With n = 3 the third operation fails; when sticky, the fourth and later ones fail too.
  if (armed.seen == armed.n || (armed.sticky && armed.seen > armed.n)) {
    ++armed.fired;
    return true;
  }
  return false;
}

Error armedError() { return armed.error; }

void arm(Kind kind, uint64_t n, bool sticky, Error error) {
  armed = Armed{true, kind, n, sticky, error, 0, 0};
}

// The counts stay readable until the next arm().
void disarm() { armed.on = false; }

uint64_t seen() { return armed.seen; }
uint64_t fired() { return armed.fired; }

void install(const std::string& powerLossLedger, double leak) {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &realAllocator) != SQLITE_OK) {
    std::fputs("fault layer: cannot read SQLite's allocator\n", stderr);
    std::abort();
  }
  // A copy, so freeing, sizing and the other calls still go straight to the real allocator.
  sqlite3_mem_methods methods = realAllocator;
  methods.xMalloc = faultMalloc;
  methods.xRealloc = faultRealloc;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
    std::fputs("fault layer: SQLite was started before the fault layer\n", stderr);
    std::abort();
  }
  // Has to follow the allocator: looking up the default VFS initializes SQLite, after which
  // sqlite3_config refuses changes.
  installVfs(!powerLossLedger.empty(), leak);
  setLedger(powerLossLedger);
}

}  // namespace postrix::faults

// The fault VFS: SQLite's default VFS, wrapped, so that writes and syncs of
// the database files can fail on demand, and so that in power-loss mode a
// file's writes stay in this process's memory until the file is synced.
//
// Power-loss mode keeps one shadow per file path: the file as this process
// sees it (its bytes, its size) and which 4 KiB blocks differ from the file
// on disk. xSync writes the dirty blocks and the size to the real file and
// syncs it; nothing else reaches the disk. A process killed at any moment
// therefore leaves each file as its last sync left it, which is what a power
// cut leaves of a file system that honours fsync. With a leak rate set, each
// write also reaches the disk at once with that probability, as a page cache
// flushing early and in any order would: the kill then leaves the synced
// state plus a random part of what came after.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/durability/FaultLayer.h"

namespace postrix::faults {
namespace {

constexpr int64_t kBlock = 4096;

sqlite3_vfs* realVfs = nullptr;
bool powerLoss = false;
double leakRate = 0;

struct Shadow {
  std::vector<char> bytes;  // the file as the process sees it
  int64_t durableSize = 0;  // its size on disk
  std::set<int64_t> dirty;  // blocks that differ from the disk
  bool loaded = false;
};

// Shadows outlive their handles: a file closed unsynced keeps its unsynced
// bytes for the next open, as the page cache would.
std::map<std::string, std::unique_ptr<Shadow>>& shadows() {
  static std::map<std::string, std::unique_ptr<Shadow>> table;
  return table;
}

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  Shadow* shadow;  // power-loss mode, database, WAL and journal files only
  bool faulty;     // whether its writes and syncs take part in faults
};

sqlite3_file* realOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }
FaultFile* faultOf(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }

int writeError() { return armedError() == Error::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE; }

int fileClose(sqlite3_file* file) {
  sqlite3_file* real = realOf(file);
  int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  return rc;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  FaultFile* f = faultOf(file);
  if (!f->shadow) return f->real->pMethods->xRead(f->real, buffer, amount, offset);
  const auto& bytes = f->shadow->bytes;
  int64_t size = static_cast<int64_t>(bytes.size());
  int64_t have = std::clamp<int64_t>(size - offset, 0, amount);
  if (have > 0) std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(have));
  if (have < amount) {
    std::memset(static_cast<char*>(buffer) + have, 0, static_cast<size_t>(amount - have));
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  FaultFile* f = faultOf(file);
  if (f->faulty && strike(Kind::kDbWrite)) return writeError();
  if (!f->shadow) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  Shadow& s = *f->shadow;
  int64_t end = offset + amount;
  int64_t from = offset;
  int64_t size = static_cast<int64_t>(s.bytes.size());
  if (end > size) {
    // The zeros between the old end and offset must reach the disk too.
    from = std::min(from, size);
    s.bytes.resize(static_cast<size_t>(end), 0);
  }
  std::memcpy(s.bytes.data() + offset, data, static_cast<size_t>(amount));
  for (int64_t block = from / kBlock; block * kBlock < end; ++block) s.dirty.insert(block);
  if (leakRate > 0 && std::rand() < leakRate * RAND_MAX) {
    // Written early; it stays dirty, so the next sync writes it again.
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  return SQLITE_OK;
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  FaultFile* f = faultOf(file);
  if (f->faulty && strike(Kind::kDbWrite)) {
    return armedError() == Error::kFull ? SQLITE_FULL : SQLITE_IOERR_TRUNCATE;
  }
  if (!f->shadow) return f->real->pMethods->xTruncate(f->real, size);
  Shadow& s = *f->shadow;
  if (size < static_cast<int64_t>(s.bytes.size())) {
    s.bytes.resize(static_cast<size_t>(size));
    s.dirty.erase(s.dirty.lower_bound((size + kBlock - 1) / kBlock), s.dirty.end());
  } else {
    for (int64_t block = static_cast<int64_t>(s.bytes.size()) / kBlock; block * kBlock < size;
         ++block) {
      s.dirty.insert(block);
    }
    s.bytes.resize(static_cast<size_t>(size), 0);
  }
  return SQLITE_OK;
}

int fileSync(sqlite3_file* file, int flags) {
  FaultFile* f = faultOf(file);
  if (f->faulty && strike(Kind::kDbSync)) return SQLITE_IOERR_FSYNC;
  sqlite3_file* real = f->real;
  if (f->shadow) {
    Shadow& s = *f->shadow;
    int64_t size = static_cast<int64_t>(s.bytes.size());
    for (int64_t block : s.dirty) {
      int64_t offset = block * kBlock;
      int amount = static_cast<int>(std::min(kBlock, size - offset));
      if (amount <= 0) continue;
      int rc = real->pMethods->xWrite(real, s.bytes.data() + offset, amount, offset);
      if (rc != SQLITE_OK) return rc;
    }
    if (size < s.durableSize) {
      int rc = real->pMethods->xTruncate(real, size);
      if (rc != SQLITE_OK) return rc;
    }
    s.dirty.clear();
    s.durableSize = size;
  }
  return real->pMethods->xSync(real, flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  FaultFile* f = faultOf(file);
  if (!f->shadow) return f->real->pMethods->xFileSize(f->real, size);
  *size = static_cast<sqlite3_int64>(f->shadow->bytes.size());
  return SQLITE_OK;
}

int fileLock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xLock(realOf(file), level);
}
int fileUnlock(sqlite3_file* file, int level) {
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}

int fileControl(sqlite3_file* file, int op, void* arg) {
  FaultFile* f = faultOf(file);
  // Memory-mapped reads would see the disk, not the shadow.
  if (f->shadow && op == SQLITE_FCNTL_MMAP_SIZE) {
    *static_cast<sqlite3_int64*>(arg) = 0;
    return SQLITE_OK;
  }
  // A size hint would grow the real file behind the shadow's back.
  if (f->shadow && op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_OK;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int fileSectorSize(sqlite3_file* file) { return realOf(file)->pMethods->xSectorSize(realOf(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) {
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}

// The WAL index lives in shared memory, which a power cut loses anyway and
// SQLite rebuilds from the WAL: it passes straight through.
int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return realOf(file)->pMethods->xShmMap(realOf(file), region, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return realOf(file)->pMethods->xShmLock(realOf(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) { realOf(file)->pMethods->xShmBarrier(realOf(file)); }
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  return realOf(file)->pMethods->xShmUnmap(realOf(file), deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  FaultFile* f = faultOf(file);
  if (f->shadow || f->real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  FaultFile* f = faultOf(file);
  if (f->shadow || f->real->pMethods->iVersion < 3) return SQLITE_OK;
  return f->real->pMethods->xUnfetch(f->real, offset, pointer);
}

const sqlite3_io_methods kFileMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

// Loads a shadow from the real file the first time its path is opened.
int loadShadow(Shadow& shadow, sqlite3_file* real) {
  if (shadow.loaded) return SQLITE_OK;
  sqlite3_int64 size = 0;
  int rc = real->pMethods->xFileSize(real, &size);
  if (rc != SQLITE_OK) return rc;
  shadow.bytes.assign(static_cast<size_t>(size), 0);
  if (size > 0) {
    rc = real->pMethods->xRead(real, shadow.bytes.data(), static_cast<int>(size), 0);
    if (rc != SQLITE_OK) return rc;
  }
  shadow.durableSize = size;
  shadow.loaded = true;
  return SQLITE_OK;
}

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  FaultFile* f = faultOf(file);
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->shadow = nullptr;
  f->faulty = false;
  file->pMethods = nullptr;
  int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) return rc;
  const bool durable = name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL |
                                         SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL));
  f->faulty = durable;
  if (durable && powerLoss) {
    auto& slot = shadows()[name];
    if (!slot) slot = std::make_unique<Shadow>();
    rc = loadShadow(*slot, f->real);
    if (rc != SQLITE_OK) {
      f->real->pMethods->xClose(f->real);
      return rc;
    }
    f->shadow = slot.get();
  }
  file->pMethods = &kFileMethods;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  // A deleted file is gone for good; a later file of that name starts anew.
  shadows().erase(name);
  return realVfs->xDelete(realVfs, name, syncDirectory);
}

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return realVfs->xAccess(realVfs, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return realVfs->xFullPathname(realVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return realVfs->xDlOpen(realVfs, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { realVfs->xDlError(realVfs, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return realVfs->xDlSym(realVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { realVfs->xDlClose(realVfs, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
  return realVfs->xRandomness(realVfs, size, out);
}
int vfsSleep(sqlite3_vfs*, int micros) { return realVfs->xSleep(realVfs, micros); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return realVfs->xCurrentTime(realVfs, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs->xGetLastError ? realVfs->xGetLastError(realVfs, size, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return realVfs->xCurrentTimeInt64(realVfs, out);
}

sqlite3_vfs faultVfs;

}  // namespace

void installVfs(bool powerLossMode, double leak) {
  realVfs = sqlite3_vfs_find(nullptr);
  if (!realVfs || realVfs->iVersion < 2) {
    std::fputs("fault layer: no default VFS to wrap\n", stderr);
    std::abort();
  }
  powerLoss = powerLossMode;
  leakRate = leak;
  faultVfs = sqlite3_vfs{};
  faultVfs.iVersion = 2;
  faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + realVfs->szOsFile;
  faultVfs.mxPathname = realVfs->mxPathname;
  faultVfs.zName = "postrix-fault";
  faultVfs.xOpen = vfsOpen;
  faultVfs.xDelete = vfsDelete;
  faultVfs.xAccess = vfsAccess;
  faultVfs.xFullPathname = vfsFullPathname;
  faultVfs.xDlOpen = vfsDlOpen;
  faultVfs.xDlError = vfsDlError;
  faultVfs.xDlSym = vfsDlSym;
  faultVfs.xDlClose = vfsDlClose;
  faultVfs.xRandomness = vfsRandomness;
  faultVfs.xSleep = vfsSleep;
  faultVfs.xCurrentTime = vfsCurrentTime;
  faultVfs.xGetLastError = vfsGetLastError;
  faultVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  sqlite3_vfs_register(&faultVfs, 1);
}

}  // namespace postrix::faults

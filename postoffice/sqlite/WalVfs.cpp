// The post office VFS: the WAL frames of a commit in one write, and the
// WAL-index header kept at each taking and release of the write lock (see
// WalVfs.h).
#include "postoffice/sqlite/WalVfs.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

namespace postrix::sqlite {
namespace {

// The most bytes of WAL writes held back: some 125 frames of 1 KiB pages,
// or two frames of the largest page (64 KiB and a 24-byte header).
constexpr int kHeldCapacity = 131072 + 48;
// WAL_WRITE_LOCK, the first of the WAL index's locks.
constexpr int kWriteLock = 0;

sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs walVfs;

struct WalFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool isWal;
  // WAL file: writes held back, heldBytes from heldOffset on, each one
  // right after the one before, until something else comes.
  sqlite3_int64 heldOffset;
  int heldBytes;
  int heldError;          // held writes that failed to go out on their own
  unsigned char* buffer;  // kHeldCapacity
  // Main database file: region 0 of the WAL index, once mapped; the write
  // lock's holding in progress and the last one that ended.
  volatile unsigned char* indexHeader;
  WriteHold hold;
  bool holding;
  bool holdEnded;
};

static_assert(std::is_trivially_destructible_v<WalFile>);

WalFile* walOf(sqlite3_file* file) { return reinterpret_cast<WalFile*>(file); }
sqlite3_file* realOf(sqlite3_file* file) { return walOf(file)->real; }

// The WAL file of this thread whose writes are held, if any. A connection
// is used by one thread at a time, and SQLite writes the frames of a commit
// one right after the other in the same thread, then syncs the log.
thread_local WalFile* heldFile = nullptr;

int writeHeld(WalFile* f) {
  const int bytes = f->heldBytes;
  f->heldBytes = 0;
  if (heldFile == f) heldFile = nullptr;
  return f->real->pMethods->xWrite(f->real, f->buffer, bytes, f->heldOffset);
}

// Writes out what this thread holds back, before any other operation; a
// failure is that operation's.
int flushHeld() {
  WalFile* f = heldFile;
  return f ? writeHeld(f) : SQLITE_OK;
}

// The same, before an operation that cannot fail: a failure is kept for the
// WAL file's next write or sync.
void flushHeldOrKeep() {
  WalFile* f = heldFile;
  if (!f) return;
  if (int rc = writeHeld(f); rc != SQLITE_OK) f->heldError = rc;
}

// Answers, and forgets, a failure kept by flushHeldOrKeep.
int takeHeldError(WalFile* f) {
  int rc = f->heldError;
  f->heldError = SQLITE_OK;
  return rc;
}

int fileClose(sqlite3_file* file) {
  WalFile* f = walOf(file);
  flushHeldOrKeep();
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->buffer);
  f->buffer = nullptr;
  return rc;
}

int fileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xRead(realOf(file), buffer, amount, offset);
}

int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  WalFile* f = walOf(file);
  if (heldFile == f && f->heldBytes > 0 && offset == f->heldOffset + f->heldBytes &&
      amount <= kHeldCapacity - f->heldBytes) {
    // Right after what is held (a frame's page after its header, the next
    // frame after a page): it goes out with it.
    std::memcpy(f->buffer + f->heldBytes, data, static_cast<size_t>(amount));
    f->heldBytes += amount;
    return SQLITE_OK;
  }
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  if (int rc = takeHeldError(f); rc != SQLITE_OK) return rc;
  if (f->isWal && f->buffer && amount > 0 && amount < kHeldCapacity) {
    std::memcpy(f->buffer, data, static_cast<size_t>(amount));
    f->heldOffset = offset;
    f->heldBytes = amount;
    heldFile = f;
    return SQLITE_OK;
  }
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xTruncate(realOf(file), size);
}

int fileSync(sqlite3_file* file, int flags) {
  WalFile* f = walOf(file);
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  if (int rc = takeHeldError(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xFileSize(realOf(file), size);
}

int fileLock(sqlite3_file* file, int level) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xLock(realOf(file), level);
}

int fileUnlock(sqlite3_file* file, int level) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xUnlock(realOf(file), level);
}

int fileCheckReservedLock(sqlite3_file* file, int* out) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xCheckReservedLock(realOf(file), out);
}

int fileControl(sqlite3_file* file, int op, void* arg) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realOf(file)->pMethods->xFileControl(realOf(file), op, arg);
}

int fileSectorSize(sqlite3_file* file) {
  flushHeldOrKeep();
  return realOf(file)->pMethods->xSectorSize(realOf(file));
}

int fileDeviceCharacteristics(sqlite3_file* file) {
  flushHeldOrKeep();
  return realOf(file)->pMethods->xDeviceCharacteristics(realOf(file));
}

int fileShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  WalFile* f = walOf(file);
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  int rc = f->real->pMethods->xShmMap(f->real, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out) {
    f->indexHeader = static_cast<volatile unsigned char*>(*out);
  }
  return rc;
}

void copyHeader(const WalFile* f, std::array<unsigned char, 48>& to) {
  for (size_t i = 0; i < to.size(); ++i) to[i] = f->indexHeader[i];
}

int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  WalFile* f = walOf(file);
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  const bool writeLock = offset == kWriteLock && n == 1;
  if (writeLock && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE) && f->holding) {
    // Still held: the header is this connection's commit, or what it found
    // if it committed nothing.
    copyHeader(f, f->hold.end);
    f->holding = false;
    f->holdEnded = true;
  }
  int rc = f->real->pMethods->xShmLock(f->real, offset, n, flags);
  if (writeLock && rc == SQLITE_OK && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
    // Taken: no other connection can commit until it is released.
    f->holdEnded = false;
    f->holding = f->indexHeader != nullptr;
    if (f->holding) copyHeader(f, f->hold.start);
  }
  return rc;
}

void fileShmBarrier(sqlite3_file* file) {
  flushHeldOrKeep();
  realOf(file)->pMethods->xShmBarrier(realOf(file));
}

int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  WalFile* f = walOf(file);
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  f->indexHeader = nullptr;
  f->holding = false;
  f->holdEnded = false;
  return f->real->pMethods->xShmUnmap(f->real, deleteFlag);
}

int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, out);
}

int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  sqlite3_file* real = realOf(file);
  if (real->pMethods->iVersion < 3) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, pointer);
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

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  // Trivially destructible: SQLite frees the memory, nothing else is owed.
  WalFile* f = new (file) WalFile{};
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->isWal = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->isWal) {
    // Without the buffer, frames are written as SQLite writes them.
    f->buffer = static_cast<unsigned char*>(sqlite3_malloc(kHeldCapacity));
  }
  int rc = realVfs->xOpen(realVfs, name, f->real, flags, outFlags);
  if (rc != SQLITE_OK) {
    sqlite3_free(f->buffer);
    f->buffer = nullptr;
    return rc;
  }
  file->pMethods = &kFileMethods;
  return SQLITE_OK;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDirectory) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
  return realVfs->xDelete(realVfs, name, syncDirectory);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (int rc = flushHeld(); rc != SQLITE_OK) return rc;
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
int vfsSleep(sqlite3_vfs*, int micros) {
  flushHeldOrKeep();
  return realVfs->xSleep(realVfs, micros);
}
int vfsCurrentTime(sqlite3_vfs*, double* out) { return realVfs->xCurrentTime(realVfs, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return realVfs->xGetLastError ? realVfs->xGetLastError(realVfs, size, out) : 0;
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return realVfs->xCurrentTimeInt64(realVfs, out);
}

void registerVfs() {
  realVfs = sqlite3_vfs_find(nullptr);
  // SQLite's own default VFS has been version 3 for years; the methods used
  // here are all of version 2.
  if (!realVfs || realVfs->iVersion < 2) std::abort();
  walVfs = sqlite3_vfs{};
  walVfs.iVersion = 2;
  walVfs.szOsFile = static_cast<int>(sizeof(WalFile)) + realVfs->szOsFile;
  walVfs.mxPathname = realVfs->mxPathname;
  walVfs.zName = "postrix";
  walVfs.xOpen = vfsOpen;
  walVfs.xDelete = vfsDelete;
  walVfs.xAccess = vfsAccess;
  walVfs.xFullPathname = vfsFullPathname;
  walVfs.xDlOpen = vfsDlOpen;
  walVfs.xDlError = vfsDlError;
  walVfs.xDlSym = vfsDlSym;
  walVfs.xDlClose = vfsDlClose;
  walVfs.xRandomness = vfsRandomness;
  walVfs.xSleep = vfsSleep;
  walVfs.xCurrentTime = vfsCurrentTime;
  walVfs.xGetLastError = vfsGetLastError;
  walVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  sqlite3_vfs_register(&walVfs, 0);
}

}  // namespace

const char* walVfsName() {
  static std::once_flag registered;
  std::call_once(registered, registerVfs);
  return walVfs.zName;
}

std::optional<WriteHold> lastWriteHold(sqlite3_file* file) {
  if (!file || file->pMethods != &kFileMethods) return std::nullopt;
  const WalFile* f = walOf(file);
  if (!f->holdEnded || f->holding) return std::nullopt;
  return f->hold;
}

const volatile unsigned char* walIndexHeader(sqlite3_file* file) {
  if (!file || file->pMethods != &kFileMethods) return nullptr;
  return walOf(file)->indexHeader;
}

}  // namespace postrix::sqlite

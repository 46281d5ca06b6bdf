// FaultLayer: storage and allocation faults for the durability suites.
//
// Three seams, none of which needs a change to the engine:
//   - a VFS registered as SQLite's default, wrapping the real one: it can
//     fail the n-th write or sync of the database files, and in power-loss
//     mode it keeps every write in memory until the file is synced, so a
//     process killed at any moment leaves on disk only what was made durable;
//   - SQLite's allocator (SQLITE_CONFIG_MALLOC), which can fail the n-th
//     allocation;
//   - the engine's own POSIX file calls (blob files, saved attachments),
//     wrapped at link time (-Wl,--wrap): they can fail the n-th write or
//     fsync with EIO or ENOSPC, or the n-th read with EIO, and in power-loss mode they log
//     creations and syncs to a ledger from which the parent undoes what a power cut loses (see
//     applyPowerLoss in harness.tcl).
//
// One fault is armed at a time. The layer serves the one thread of a test
// shell.
#pragma once

#include <cstdint>
#include <string>

namespace postrix::faults {

enum class Kind {
  kDbWrite,    // xWrite or xTruncate of a database, WAL or journal file
  kDbSync,     // xSync of those files
  kAlloc,      // an allocation of SQLite's
  kFileWrite,  // write() or copy_file_range() of the engine's own files
  kFileSync,   // fsync() of the engine's own files and folders
  kFileRead,   // pread() or copy_file_range() reading the engine's own files
               // (blob files) or a file it takes in (an attachment)
};

enum class Error {
  kIo,    // SQLITE_IOERR_*, EIO
  kFull,  // SQLITE_FULL, ENOSPC
};

// Puts the VFS and the allocator in place. Must run before SQLite is first
// used. powerLossLedger non-empty turns on power-loss mode, with the ledger
// of file creations and syncs at that path; in it, leak is the probability
// that a database write reaches the disk before its file is synced.
void install(const std::string& powerLossLedger, double leak);

// Arms one fault: the n-th operation of kind from now (n >= 1) fails, and
// every later one too when sticky.
void arm(Kind kind, uint64_t n, bool sticky, Error error);
// Disarms the fault; counting stops.
void disarm();
// Operations of the armed kind seen since arm, and how many were failed.
uint64_t seen();
uint64_t fired();

// Whether the armed fault fails this operation of kind; counts it. Used by
// the seams.
bool strike(Kind kind);
Error armedError();

}  // namespace postrix::faults

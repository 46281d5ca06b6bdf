// The VFS every post office connection opens its database through: SQLite's
// default VFS, with two changes that keep every write, sync, read and lock
// it makes, in the same order.
//
// - The WAL frames of a commit are written with one system call instead of
//   two each. SQLite writes each frame's 24-byte header and then its page
//   at the offset right after, frame after frame, and then syncs the log;
//   writes to the log are held back (up to 128 KiB) while each comes right
//   after the one before. Any other operation of any file of this VFS in
//   the thread (a sync, a read, a truncate, a write elsewhere, a lock, a
//   size, a barrier of the WAL index, a close) first writes what is held
//   out, so no write moves past anything that could observe or order it:
//   the log is synced, and the WAL index that tells other connections of
//   new frames is written (behind its barrier), only after they went out.
// - Each time the connection holds the WAL index's write lock, the index's
//   header (the commit stamp, see Connection::commitStamp) is kept as it
//   stood when the lock was taken and as it stood when it was released.
//   Nothing else can commit while the lock is held, so a stamp that went
//   from the first to the second was moved by this connection alone.
//
// The default VFS at the moment of the first call is the one wrapped (the
// durability suites' fault layer installs itself before any post office is
// opened).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>

namespace postrix::sqlite {

// Registers the VFS on first use (not as the default) and answers its name.
const char* walVfsName();

// One holding of the write lock by a connection: the WAL-index header when
// it was taken and when it was released.
struct WriteHold {
  std::array<unsigned char, 48> start{};  // each a Connection::CommitStamp
  std::array<unsigned char, 48> end{};
};

// The last holding of the write lock through file (the main database file
// of a connection opened through this VFS) that has ended; empty for a file
// of another VFS, before the first, and while the lock is held.
std::optional<WriteHold> lastWriteHold(sqlite3_file* file);

// Region 0 of file's WAL index as this VFS last mapped it, or null.
const volatile unsigned char* walIndexHeader(sqlite3_file* file);

}  // namespace postrix::sqlite

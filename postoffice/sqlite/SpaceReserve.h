// SpaceReserve: disk space a post office keeps in hand, so that deleting
// mail still works on a full disk.
//
// Freeing space costs space first: a delete appends its pages to the WAL
// and commits before the files of released attachments are removed, and a
// process that opens a post office no other process holds open makes the
// WAL index (postoffice.db-shm). On a full disk those writes fail, and the
// user could not delete the mail that would make room. So every post office
// keeps a file of kBytes, allocated on the disk, beside its database
// (kFileName). An operation that frees space (removing a message or an
// entry, opening the post office, the sweeps of `postrix-po check`) that
// meets a full disk empties it, which gives its space back to the file
// system, and runs once more. The file is allocated again, where the disk
// has the room, by the next such operation that finds it empty, and when a
// process opens the post office.
//
// Nothing here ever fails an operation: a reserve that cannot be made or
// released (a read-only folder, a file system without allocation) just
// leaves the operation as it would be without one.
#pragma once

#include <cstdint>
#include <filesystem>

#include "postoffice/engine/Error.h"

namespace postrix::sqlite {

class SpaceReserve {
 public:
  explicit SpaceReserve(const std::filesystem::path& postOfficeDirectory);

  // Empties the reserve; answers whether that gave space back (false when
  // it was empty or missing already, or could not be emptied).
  bool release() noexcept;
  // Allocates the reserve whole if it is not and the file system has the
  // room; answers whether it is whole.
  bool restore() noexcept;
  // Whether the reserve is whole now.
  bool whole() const noexcept;

  // The reserve's file in a post office folder, and its size: enough for
  // the WAL index of a first opening (32 KiB) and the WAL pages of many
  // deletes (a few KiB each), and about one checkpoint's worth of pages
  // (SQLite checkpoints every 1000 pages of 1 KiB), so that a checkpoint
  // that a delete's commit sets off cannot take it all.
  static constexpr const char* kFileName = "postoffice.reserve";
  static constexpr uint64_t kBytes = 1u << 20;

 private:
  std::filesystem::path file_;
};

// Runs operation, which frees space, for the post office in directory; when
// it fails for a full disk (EngineError kDiskFull), releases the post
// office's reserve and runs it once more. operation must have undone what
// it began when it throws (its transaction rolled back).
template <typename Operation>
decltype(auto) freeingSpace(const std::filesystem::path& directory, Operation&& operation) {
  try {
    return operation();
  } catch (const engine::EngineError& error) {
    if (error.code() != engine::Errc::kDiskFull || !SpaceReserve(directory).release()) throw;
  }
  return operation();
}

}  // namespace postrix::sqlite

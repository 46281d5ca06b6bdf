// FolderReads: the folders this engine connection read at its current
// change mark, for the FolderView of every session on it. While the mark
// matches the one taken before a folder was read, nothing was committed
// since, by anyone, so the read stands for the folder as it is now: many
// IMAP clients of one mailbox on one connection (a server worker's) read
// it once per change, not once each.
//
// Bounded: reads past kMaxEntries entries in all are not kept, and a new
// mark drops every read kept under the old one (the sessions' snapshots
// keep sharing what they took).
#pragma once

#include <cstdint>
#include <vector>

#include "postoffice/engine/FolderView.h"
#include "postoffice/engine/Types.h"

namespace postrix::engine {

class FolderReads {
 public:
  struct Read {
    PlaceKey place;
    uint32_t uidValidity = 0;
    uint32_t uidNext = 1;
    uint64_t highestModseq = 0;
    int64_t lastId = 0;
    FolderEntries messages;  // shared with the snapshots of it
  };

  // The read of place kept under mark, or nullptr.
  const Read* find(const PlaceKey& place, const ChangeMark& mark) const {
    if (!mark_.matches(mark)) return nullptr;
    for (const Read& read : reads_) {
      if (read.place == place) return &read;
    }
    return nullptr;
  }

  // Keeps snapshot (sharing its messages), the folder at place read after
  // mark was taken, unless the bounds are reached.
  void keep(const ChangeMark& mark, const PlaceKey& place, const FolderSnapshot& snapshot) {
    if (!mark_.matches(mark)) {
      reads_.clear();
      entries_ = 0;
      mark_ = mark;
    }
    if (snapshot.messages.size() > kMaxEntries - entries_ || reads_.size() >= kMaxReads) return;
    entries_ += snapshot.messages.size();
    reads_.push_back(Read{place, snapshot.folder.uidValidity, snapshot.uidNext,
                          snapshot.highestModseq, snapshot.lastId, snapshot.messages});
  }

  static constexpr size_t kMaxEntries = 1'000'000;
  static constexpr size_t kMaxReads = 256;

 private:
  ChangeMark mark_;
  std::vector<Read> reads_;
  size_t entries_ = 0;
};

}  // namespace postrix::engine

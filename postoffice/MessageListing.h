// MessageListing: the batch of messages a mailbox container keeps between
// the calls of one listing.
//
// Callers ask a few rows per call; the container fetches a larger batch by
// key (ids above the last one given) and serves the following calls from
// it. The position handed back is the id of the last message given, so a
// listing resumes by key even when the batch is gone. A batch serves only
// while nothing has been committed since it was read, by this process or
// any other (the engine's change mark is unchanged), so it answers what the database would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix {

struct MessageListing {
  bool valid = false;
  // What the batch lists.
  int64_t owner = 0;
  uint32_t category = 0;  // the seam's category, 58, 83 or 256
  std::string folder;     // the name asked for, category 256 only
  int64_t folderId = 0;
  int textChars = 0;
  // Taken before the batch was read.
  engine::ChangeMark mark;
  // The position a call must pass to continue from next.
  uint64_t position = 0;
  std::vector<engine::ListedMessage> rows;
  size_t next = 0;         // first row not yet given
  bool exhausted = false;  // the batch reaches the end of the listing
};

}  // namespace postrix

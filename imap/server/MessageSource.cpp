// Small reads of a message's standard form.
#include "imap/server/MessageSource.h"

#include <algorithm>

namespace postrix::imap {

std::string readRange(engine::StandardFormReader& reader, const message::ByteRange& range) {
  std::string out(static_cast<size_t>(range.size()), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const size_t got = reader.readAt(range.begin + done, out.data() + done, out.size() - done);
    if (got == 0) break;
    done += got;
  }
  out.resize(done);
  return out;
}

uint64_t countLines(engine::StandardFormReader& reader, const message::ByteRange& range) {
  char buffer[64 * 1024];
  uint64_t lines = 0;
  for (uint64_t at = range.begin; at < range.end;) {
    const size_t got = reader.readAt(
        at, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, range.end - at)));
    if (got == 0) break;
    lines += static_cast<uint64_t>(std::count(buffer, buffer + got, '\n'));
    at += got;
  }
  return lines;
}

}  // namespace postrix::imap

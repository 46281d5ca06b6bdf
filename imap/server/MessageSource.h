// A message's standard form as the readers of message/ take it, and the
// small reads FETCH and SEARCH make of it.
#pragma once

#include <cstdint>
#include <string>

#include "message/Intake.h"
#include "message/Streams.h"
#include "postoffice/engine/FolderView.h"

namespace postrix::imap {

// The standard form as a PartSource (for message::PartReader).
class StandardFormSource final : public message::PartSource {
 public:
  explicit StandardFormSource(engine::StandardFormReader& reader) : reader_(&reader) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    return reader_->readAt(offset, buffer, size);
  }
  message::PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size) override {
    return reader_->decodedBody(begin, end, size);
  }

 private:
  engine::StandardFormReader* reader_;
};

// The bytes of range (a header block: small), read whole.
std::string readRange(engine::StandardFormReader& reader, const message::ByteRange& range);

// The line breaks in range, read in chunks.
uint64_t countLines(engine::StandardFormReader& reader, const message::ByteRange& range);

}  // namespace postrix::imap

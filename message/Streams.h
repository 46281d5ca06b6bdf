// The byte streams message/ speaks to the rest of the project: where a
// part's raw content comes from (PartSource) and where rendered bytes go
// (ByteSink). The engine implements PartSource over its blob streams; the
// export writers are ByteSinks over files.
//
// Both are used by one thread at a time. Failures are exceptions of the
// implementer's choosing; message/ lets them pass and, where it owns a
// file, removes what it half wrote.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace postrix::message {

// Bytes read per step when message/ streams a content.
inline constexpr size_t kChunkBytes = 256 * 1024;

class PartSource {
 public:
  virtual ~PartSource() = default;
  // Reads up to size bytes from offset into buffer; answers the bytes read,
  // fewer only at the end of the content. message/ reads each content
  // from offset 0 upwards, once per pass.
  virtual size_t read(uint64_t offset, void* buffer, size_t size) = 0;
  // When the body at [begin, end) of this content is the base64 or the
  // quoted-printable of bytes the source holds (an attachment or the text
  // of a message composed here): a source of what decoding that body
  // gives, which lives as long as this one, and sets size to their count.
  // nullptr otherwise, and by default.
  virtual PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size) {
    (void)begin;
    (void)end;
    (void)size;
    return nullptr;
  }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes size bytes; they are the next bytes of the output.
  virtual void write(const char* data, size_t size) = 0;
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
};

// A content held in memory (texts, tests).
class StringSource final : public PartSource {
 public:
  explicit StringSource(std::string_view bytes) : bytes_(bytes) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    if (offset >= bytes_.size()) return 0;
    const size_t count = std::min<uint64_t>(size, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::string_view bytes_;
};

// Collects the output in memory (small messages, tests).
class StringSink final : public ByteSink {
 public:
  using ByteSink::write;
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// Feeds every byte of source to consume, kChunkBytes at a time, from
// offset 0 to the end; answers the number of bytes.
template <class Consume>
uint64_t forEachChunk(PartSource& source, std::string& buffer, Consume&& consume) {
  buffer.resize(kChunkBytes);
  uint64_t offset = 0;
  for (;;) {
    const size_t got = source.read(offset, buffer.data(), buffer.size());
    if (got == 0) return offset;
    consume(std::string_view(buffer.data(), got));
    offset += got;
    if (got < buffer.size()) return offset;
  }
}

}  // namespace postrix::message

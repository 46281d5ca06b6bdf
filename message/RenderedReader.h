// Reading a composed message (a skeleton and the raw contents of its parts)
// at any offset of its standard form, without rendering what comes before,
// and its part map, without rendering it: what IMAP's BODY[section]<partial>,
// ENVELOPE and BODYSTRUCTURE need of mail the commands composed.
//
// The bytes read are those renderMessage (Render.h) writes, exactly. A
// base64 body is encoded from the line its offset falls in: a line of 76
// characters and CRLF holds 57 raw bytes, so the raw bytes behind any
// offset are known without reading those before. A text body (7bit or
// quoted-printable) is encoded whole the first time it is read, and kept.
//
//   RenderedReader reader(skeleton, {&text, &attachment}, {text.size(), attachmentSize});
//   size_t n = reader.readAt(1000, buffer, sizeof buffer);
//   PartMap map = reader.partMap();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message/Compose.h"
#include "message/Intake.h"
#include "message/Streams.h"

namespace postrix::message {

class RenderedReader {
 public:
  // sources and rawSizes hold one content per part, in the skeleton's order
  // (the text first); the sources must outlive the reader. Throws
  // std::invalid_argument as renderMessage does for a mismatch of parts.
  RenderedReader(MessageSkeleton skeleton, std::vector<PartSource*> sources,
                 std::vector<uint64_t> rawSizes);

  // The whole message's size: MessageSkeleton::size().
  uint64_t size() const { return size_; }
  // Reads up to capacity bytes from offset; answers how many (0 at or past
  // the end). Throws MessageError when a content is shorter than its size
  // or encodes to another size than its skeleton holds, and what a source
  // throws.
  size_t readAt(uint64_t offset, void* buffer, size_t capacity);

  // The message's part map, as parseMessage would make it of the rendered
  // bytes: the header blocks (parsed, they are small) with the bodies' ranges
  // and the line counts of text bodies computed. Throws as readAt.
  PartMap partMap();

  // PartSource::decodedBody of the standard form, for a part whose body
  // lies exactly at [begin, end): of a base64 part, its source; of a
  // quoted-printable text, the text with its line breaks as CRLF (what
  // decoding its body gives), made without encoding it, so without the
  // check that it encodes to the size its skeleton holds (readAt checks).
  PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size);

 private:
  struct Segment {
    uint64_t begin = 0;
    uint64_t size = 0;
    std::string literal;  // the bytes of a segment that is no body
    int part = -1;        // the part whose body it is, or -1
  };
  size_t readBody(size_t part, uint64_t offset, char* out, size_t capacity);
  const std::string& encodedText(size_t part);

  MessageSkeleton skeleton_;
  std::vector<PartSource*> sources_;
  std::vector<uint64_t> rawSizes_;
  std::vector<Segment> segments_;
  std::vector<std::optional<std::string>> encoded_;  // text bodies, once read
  // Quoted-printable texts decoded (decodedBody), and their sources.
  std::vector<std::optional<std::string>> decoded_;
  std::vector<std::unique_ptr<StringSource>> decodedSources_;
  uint64_t size_ = 0;
};

}  // namespace postrix::message

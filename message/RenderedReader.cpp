// Reading a composed message at offsets, and its part map (RenderedReader.h).
#include "message/RenderedReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "message/BodyEncoding.h"
#include "message/Error.h"

namespace postrix::message {

namespace {

// A base64 line: 76 characters and CRLF, from 57 raw bytes.
constexpr uint64_t kLineBytes = 78;
constexpr uint64_t kLineRawBytes = 57;

void readFully(PartSource& source, uint64_t offset, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const size_t n = source.read(offset + got, out + got, size - got);
    if (n == 0) throw MessageError("a part's content ends before its size");
    got += n;
  }
}

}  // namespace

RenderedReader::RenderedReader(MessageSkeleton skeleton, std::vector<PartSource*> sources,
                               std::vector<uint64_t> rawSizes)
    : skeleton_(std::move(skeleton)),
      sources_(std::move(sources)),
      rawSizes_(std::move(rawSizes)),
      encoded_(skeleton_.parts.size()),
      decoded_(skeleton_.parts.size()),
      decodedSources_(skeleton_.parts.size()) {
  if (sources_.size() != skeleton_.parts.size() || rawSizes_.size() != sources_.size()) {
    throw std::invalid_argument("a message of " + std::to_string(skeleton_.parts.size()) +
                                " parts read from " + std::to_string(sources_.size()) +
                                " contents");
  }
  if (skeleton_.boundary.empty() && skeleton_.parts.size() != 1) {
    throw std::invalid_argument("a single-part skeleton of " +
                                std::to_string(skeleton_.parts.size()) + " parts");
  }
  // The layout renderMessage writes.
  auto literal = [&](std::string bytes) {
    if (bytes.empty()) return;
    if (!segments_.empty() && segments_.back().part < 0) {
      segments_.back().literal += bytes;
      segments_.back().size += bytes.size();
    } else {
      const uint64_t size = bytes.size();
      segments_.push_back(Segment{0, size, std::move(bytes), -1});
    }
  };
  const bool multipart = !skeleton_.boundary.empty();
  const std::string delimiter = "--" + skeleton_.boundary;
  literal(skeleton_.header);
  for (size_t i = 0; i < skeleton_.parts.size(); ++i) {
    const PartSkeleton& part = skeleton_.parts[i];
    if (multipart) literal(delimiter + "\r\n");
    literal(part.header);
    if (part.encodedSize > 0) {
      segments_.push_back(Segment{0, part.encodedSize, {}, static_cast<int>(i)});
    }
    if (multipart) literal("\r\n");
  }
  if (multipart) literal(delimiter + "--\r\n");
  for (Segment& segment : segments_) {
    segment.begin = size_;
    size_ += segment.size;
  }
}

const std::string& RenderedReader::encodedText(size_t part) {
  if (!encoded_[part]) {
    std::string raw(rawSizes_[part], '\0');
    readFully(*sources_[part], 0, raw.data(), raw.size());
    auto encoder = makeBodyEncoder(skeleton_.parts[part].encoding);
    std::string out;
    encoder->feed(raw, out);
    encoder->finish(out);
    if (out.size() != skeleton_.parts[part].encodedSize) {
      throw MessageError("part " + std::to_string(part + 1) + " encodes to " +
                         std::to_string(out.size()) + " bytes where its skeleton holds " +
                         std::to_string(skeleton_.parts[part].encodedSize));
    }
    encoded_[part] = std::move(out);
  }
  return *encoded_[part];
}

size_t RenderedReader::readBody(size_t part, uint64_t offset, char* out, size_t capacity) {
  const PartSkeleton& skeleton = skeleton_.parts[part];
  const size_t count =
      static_cast<size_t>(std::min<uint64_t>(capacity, skeleton.encodedSize - offset));
  if (skeleton.encoding != BodyEncoding::kBase64) {
    std::memcpy(out, encodedText(part).data() + offset, count);
    return count;
  }
  if (base64EncodedSize(rawSizes_[part]) != skeleton.encodedSize) {
    throw MessageError("part " + std::to_string(part + 1) + " of " +
                       std::to_string(rawSizes_[part]) + " bytes does not encode to the " +
                       std::to_string(skeleton.encodedSize) + " its skeleton holds");
  }
  const uint64_t firstLine = offset / kLineBytes;
  const uint64_t lastLine = (offset + count - 1) / kLineBytes;
  const uint64_t rawBegin = firstLine * kLineRawBytes;
  const uint64_t rawEnd = std::min(rawSizes_[part], (lastLine + 1) * kLineRawBytes);
  std::string raw(static_cast<size_t>(rawEnd - rawBegin), '\0');
  readFully(*sources_[part], rawBegin, raw.data(), raw.size());
  Base64Encoder encoder;
  std::string encoded;
  encoder.feed(raw, encoded);
  if (rawEnd == rawSizes_[part]) encoder.finish(encoded);
  const uint64_t skip = offset - firstLine * kLineBytes;
  if (encoded.size() < skip + count) throw MessageError("a base64 body encodes short");
  std::memcpy(out, encoded.data() + skip, count);
  return count;
}

PartSource* RenderedReader::decodedBody(uint64_t begin, uint64_t end, uint64_t& size) {
  auto at = std::upper_bound(segments_.begin(), segments_.end(), begin,
                             [](uint64_t o, const Segment& s) { return o < s.begin; });
  if (at == segments_.begin()) return nullptr;
  --at;
  if (at->part < 0 || at->begin != begin || at->begin + at->size != end) return nullptr;
  const auto part = static_cast<size_t>(at->part);
  if (skeleton_.parts[part].encoding == BodyEncoding::kQuotedPrintable) {
    // QuotedPrintableEncoder makes every line break, LF or CRLF, a hard
    // CRLF and keeps every other byte (a CR on its own too): decoding
    // gives the text with a CR before each LF that had none.
    if (!decoded_[part]) {
      std::string raw(rawSizes_[part], '\0');
      readFully(*sources_[part], 0, raw.data(), raw.size());
      std::string text;
      text.reserve(raw.size() + raw.size() / 32);
      size_t from = 0;
      for (size_t lf = raw.find('\n'); lf != std::string::npos; lf = raw.find('\n', lf + 1)) {
        text.append(raw, from, lf - from);
        if (lf == 0 || raw[lf - 1] != '\r') text += '\r';
        from = lf;
      }
      text.append(raw, from, std::string::npos);
      decoded_[part] = std::move(text);
      decodedSources_[part] = std::make_unique<StringSource>(*decoded_[part]);
    }
    size = decoded_[part]->size();
    return decodedSources_[part].get();
  }
  if (skeleton_.parts[part].encoding != BodyEncoding::kBase64 ||
      base64EncodedSize(rawSizes_[part]) != skeleton_.parts[part].encodedSize) {
    return nullptr;
  }
  size = rawSizes_[part];
  return sources_[part];
}

size_t RenderedReader::readAt(uint64_t offset, void* buffer, size_t capacity) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  auto at = std::upper_bound(segments_.begin(), segments_.end(), offset,
                             [](uint64_t o, const Segment& s) { return o < s.begin; });
  if (at == segments_.begin()) return 0;
  --at;
  while (done < capacity && offset < size_ && at != segments_.end()) {
    const uint64_t within = offset - at->begin;
    if (within >= at->size) {
      ++at;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - done, at->size - within));
    size_t got;
    if (at->part < 0) {
      std::memcpy(out + done, at->literal.data() + within, want);
      got = want;
    } else {
      got = readBody(static_cast<size_t>(at->part), within, out + done, want);
    }
    done += got;
    offset += got;
  }
  return done;
}

PartMap RenderedReader::partMap() {
  // The message without its bodies: every header block where it stands,
  // each body empty. GMime parses that (a few hundred bytes); the bodies'
  // ranges are then moved by the sizes of the bodies before them.
  std::string hollow;
  std::vector<uint64_t> bodyAt;  // where each part's empty body lies in hollow
  const bool multipart = !skeleton_.boundary.empty();
  const std::string delimiter = "--" + skeleton_.boundary;
  hollow += skeleton_.header;
  for (const PartSkeleton& part : skeleton_.parts) {
    if (multipart) hollow += delimiter + "\r\n";
    hollow += part.header;
    bodyAt.push_back(hollow.size());
    if (multipart) hollow += "\r\n";
  }
  if (multipart) hollow += delimiter + "--\r\n";
  StringSource source(hollow);
  // Header blocks of our own writing: a field as long as its recipients
  // make it, up to what intake took on before it bounded fields.
  IntakeLimits limits;
  limits.maxHeaderField = limits.maxHeaderBytes = 4u << 20;
  PartMap map = parseMessage(source, hollow.size(), limits);
  auto shifted = [&](uint64_t at, bool bodyEnd) {
    uint64_t moved = at;
    for (size_t i = 0; i < bodyAt.size(); ++i) {
      if (bodyAt[i] < at || (bodyEnd && bodyAt[i] == at)) moved += skeleton_.parts[i].encodedSize;
    }
    return moved;
  };
  size_t leaf = 0;
  for (PartInfo& part : map.parts) {
    const bool isLeaf = part.kind == PartKind::kLeaf;
    part.header = {shifted(part.header.begin, false), shifted(part.header.end, false)};
    part.body = {shifted(part.body.begin, false),
                 shifted(part.body.end, isLeaf || part.body.end == hollow.size())};
    if (isLeaf && leaf < skeleton_.parts.size()) {
      // Lines are counted for text bodies alone, as parseMessage counts them.
      if (part.type != "text") {
        part.lines = 0;
      } else if (skeleton_.parts[leaf].encoding != BodyEncoding::kBase64) {
        const std::string& text = encodedText(leaf);
        part.lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
      } else {
        part.lines = skeleton_.parts[leaf].encodedSize / kLineBytes +
                     (skeleton_.parts[leaf].encodedSize % kLineBytes != 0 ? 1 : 0);
      }
      ++leaf;
    }
  }
  map.size = size_;
  return map;
}

}  // namespace postrix::message

// Decoding one part of a stored message in chunks (PartReader.h).
#include "message/PartReader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "message/GMimeHolders.h"

namespace postrix::message {

using namespace detail;

namespace {

constexpr size_t kReadBytes = 64 * 1024;

// Charsets read as UTF-8 without iconv: ASCII is a subset, and the names
// mailers write for "we do not know" are best taken as UTF-8 first.
bool readsAsUtf8(const std::string& charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii" ||
         charset == "ascii" || charset == "unknown-8bit" || charset == "x-unknown" ||
         charset == "unknown" || charset == "default";
}

// Bytes at the end of text that may begin a UTF-8 sequence the next chunk ends.
size_t openSequence(const std::string& text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    if (c < 0xC0) return 0;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return need > back ? back : 0;
  }
  return 0;
}

// The thread's buffer for what GMime decodes before it is repaired, made
// once and kept: reading a message's parts costs no allocation of its size
// each time, and reading big mail leaves no freed block in the heap for
// small allocations to split (the server's memory would creep up by it).
// Used only within one read, which reads no other part meanwhile.
std::string& decodedChunk() {
  thread_local std::string chunk(kReadBytes, '\0');
  return chunk;
}

}  // namespace

struct PartReader::Impl {
  SourceState state;
  GMimeStreamPtr stream;
  // A body read as it stands, with no filter: from direct, [at, end).
  PartSource* direct = nullptr;
  uint64_t at = 0;
  uint64_t end = 0;
  bool repair = false;
  bool ended = false;
  std::string ready;
  size_t readyAt = 0;
  std::string carry;
};

PartReader::PartReader(const PartMap& map, uint32_t index, PartSource& source,
                       TextConversion conversion)
    : impl_(std::make_unique<Impl>()) {
  if (index >= map.parts.size()) throw std::invalid_argument("no such part in the message");
  const PartInfo& part = map.parts[index];
  const bool text = part.kind == PartKind::kLeaf && part.type == "text" && !part.opaque;
  const bool converts = text && conversion == TextConversion::kUtf8;
  impl_->repair = converts;
  const GMimeContentEncoding encoding =
      part.opaque ? GMIME_CONTENT_ENCODING_DEFAULT
                  : g_mime_content_encoding_from_string(part.transferEncoding.c_str());
  const bool decodes = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                       encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                       encoding == GMIME_CONTENT_ENCODING_UUENCODE;
  if (!converts || readsAsUtf8(part.charset)) {
    // What needs no filter of GMime's is read from the source itself: a
    // body whose encoding is none, and a base64 or quoted-printable one the
    // source holds decoded.
    uint64_t size = 0;
    if (!decodes) {
      impl_->direct = &source;
      impl_->at = part.body.begin;
      impl_->end = std::max(part.body.begin, part.body.end);
      return;
    }
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
        encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
      if (PartSource* raw = source.decodedBody(part.body.begin, part.body.end, size)) {
        impl_->direct = raw;
        impl_->end = size;
        return;
      }
    }
  }
  ensureGMime();
  impl_->state.source = &source;
  impl_->state.size = map.size;
  GMimeStreamPtr raw = sourceStream(impl_->state, part.body.begin, part.body.end);
  GMimeStreamPtr filtered(g_mime_stream_filter_new(raw.get()));
  auto* filter = GMIME_STREAM_FILTER(filtered.get());
  if (decodes) {
    GMimeFilterPtr decoder(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(filter, decoder.get());
  }
  if (converts) {
    if (!readsAsUtf8(part.charset)) {
      GMimeFilterPtr charset(g_mime_filter_charset_new(part.charset.c_str(), "UTF-8"));
      if (charset) g_mime_stream_filter_add(filter, charset.get());
    }
  }
  impl_->stream = std::move(filtered);
}

PartReader::~PartReader() = default;

size_t PartReader::read(char* buffer, size_t size) {
  Impl& m = *impl_;
  if (!m.repair) {
    // The bytes go straight into the caller's buffer: as they stand from
    // the source, or decoded.
    if (m.ended || size == 0) return 0;
    ssize_t got = 0;
    if (m.direct) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size, m.end - m.at));
      got = want == 0 ? 0 : static_cast<ssize_t>(m.direct->read(m.at, buffer, want));
      m.at += static_cast<uint64_t>(got);
    } else {
      got = g_mime_stream_read(m.stream.get(), buffer, size);
      if (m.state.failure) std::rethrow_exception(m.state.failure);
    }
    if (got <= 0) {
      m.ended = true;
      return 0;
    }
    return static_cast<size_t>(got);
  }
  while (m.readyAt == m.ready.size() && !m.ended) {
    m.ready.clear();
    m.readyAt = 0;
    std::string& chunk = decodedChunk();
    ssize_t got = 0;
    if (m.direct) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), m.end - m.at));
      got = want == 0 ? 0 : static_cast<ssize_t>(m.direct->read(m.at, chunk.data(), want));
      m.at += static_cast<uint64_t>(got);
    } else {
      got = g_mime_stream_read(m.stream.get(), chunk.data(), chunk.size());
      if (m.state.failure) std::rethrow_exception(m.state.failure);
    }
    if (got <= 0) {
      m.ended = true;
      m.ready = repairUtf8(m.carry);
      m.carry.clear();
      break;
    }
    m.carry.append(chunk.data(), static_cast<size_t>(got));
    const size_t open = openSequence(m.carry);
    m.ready = repairUtf8(std::string_view(m.carry).substr(0, m.carry.size() - open));
    m.carry.erase(0, m.carry.size() - open);
  }
  const size_t count = std::min(size, m.ready.size() - m.readyAt);
  std::copy_n(m.ready.data() + m.readyAt, count, buffer);
  m.readyAt += count;
  return count;
}

uint64_t PartReader::copyTo(ByteSink& sink) {
  // The thread's buffer, kept as decodedChunk is; a sink that copies
  // another part meanwhile gets one of its own.
  thread_local std::string kept(kReadBytes, '\0');
  thread_local bool keptInUse = false;
  std::string own;
  char* buffer = kept.data();
  if (keptInUse) {
    own.resize(kReadBytes);
    buffer = own.data();
  }
  const bool holds = !keptInUse;
  keptInUse = true;
  struct Release {
    bool holds;
    ~Release() {
      if (holds) keptInUse = false;
    }
  } release{holds};
  uint64_t total = 0;
  while (const size_t got = read(buffer, kReadBytes)) {
    sink.write(buffer, got);
    total += got;
  }
  return total;
}

namespace {

class CountingSink final : public ByteSink {
 public:
  using ByteSink::write;
  void write(const char*, size_t size) override { count += size; }
  uint64_t count = 0;
};

// The decoded size of a base64 body that every decoder reads alike: only
// the alphabet, line breaks and blanks, "=" only after the last letter and
// at most two, and the letters with their padding whole quanta of four.
std::optional<uint64_t> plainBase64Size(const PartInfo& part, PartSource& source) {
  static const auto kKinds = [] {
    std::array<uint8_t, 256> kinds{};  // 0 other, 1 alphabet, 2 blank, 3 padding
    for (const char c :
         std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
      kinds[static_cast<unsigned char>(c)] = 1;
    }
    for (const char c : std::string_view("\r\n \t")) kinds[static_cast<unsigned char>(c)] = 2;
    kinds['='] = 3;
    return kinds;
  }();
  uint64_t letters = 0;
  uint64_t padding = 0;
  // Kept by the thread, as decodedChunk is; only source.read runs while it
  // is in use.
  thread_local std::string buffer(kChunkBytes, '\0');
  for (uint64_t at = part.body.begin; at < part.body.end;) {
    const size_t want = std::min<uint64_t>(buffer.size(), part.body.end - at);
    const size_t got = source.read(at, buffer.data(), want);
    if (got == 0) return std::nullopt;
    for (size_t i = 0; i < got; ++i) {
      switch (kKinds[static_cast<unsigned char>(buffer[i])]) {
        case 1:
          if (padding > 0) return std::nullopt;
          ++letters;
          break;
        case 2:
          break;
        case 3:
          if (++padding > 2) return std::nullopt;
          break;
        default:
          return std::nullopt;
      }
    }
    at += got;
  }
  if ((letters + padding) % 4 != 0) return std::nullopt;
  return (letters + padding) / 4 * 3 - padding;
}

}  // namespace

uint64_t decodedSize(const PartMap& map, uint32_t part, PartSource& source,
                     TextConversion conversion) {
  if (part >= map.parts.size()) throw std::invalid_argument("no such part in the message");
  const PartInfo& info = map.parts[part];
  const bool converted = conversion == TextConversion::kUtf8 && info.type == "text";
  if (info.kind == PartKind::kLeaf && !info.opaque && !converted &&
      info.transferEncoding == "base64") {
    if (const std::optional<uint64_t> size = plainBase64Size(info, source)) return *size;
  }
  PartReader reader(map, part, source, conversion);
  CountingSink count;
  return reader.copyTo(count);
}

std::string readPart(const PartMap& map, uint32_t part, PartSource& source,
                     TextConversion conversion) {
  PartReader reader(map, part, source, conversion);
  StringSink sink;
  reader.copyTo(sink);
  return std::move(sink.bytes);
}

}  // namespace postrix::message

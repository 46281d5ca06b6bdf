// Rendering a skeleton and its contents (Render.h).
#include "message/Render.h"

#include <stdexcept>
#include <string>

#include "message/Error.h"

namespace postrix::message {
namespace {

// The thread's buffer for the chunks of a content: made once, so that a
// message of many small parts costs no chunk-sized allocation per part.
std::string& chunkBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// Encodes one content to sink in chunks; answers the bytes written.
uint64_t renderBody(BodyEncoding encoding, PartSource& source, ByteSink& sink) {
  const auto encoder = makeBodyEncoder(encoding);
  std::string& buffer = chunkBuffer();
  // The encoded bytes of a chunk, in a buffer of the thread's that keeps
  // its room from part to part.
  thread_local std::string encoded;
  std::string& out = encoded;
  out.clear();
  uint64_t written = 0;
  forEachChunk(source, buffer, [&](std::string_view chunk) {
    encoder->feed(chunk, out);
    sink.write(out);
    written += out.size();
    out.clear();
  });
  encoder->finish(out);
  sink.write(out);
  return written + out.size();
}

}  // namespace

void renderMessage(const MessageSkeleton& skeleton, const std::vector<PartSource*>& sources,
                   ByteSink& sink) {
  if (sources.size() != skeleton.parts.size()) {
    throw std::invalid_argument("a message of " + std::to_string(skeleton.parts.size()) +
                                " parts rendered from " + std::to_string(sources.size()) +
                                " contents");
  }
  if (skeleton.boundary.empty() && skeleton.parts.size() != 1) {
    throw std::invalid_argument("a single-part skeleton of " +
                                std::to_string(skeleton.parts.size()) + " parts");
  }
  sink.write(skeleton.header);
  const std::string delimiter = "--" + skeleton.boundary;
  for (size_t i = 0; i < skeleton.parts.size(); ++i) {
    const PartSkeleton& part = skeleton.parts[i];
    if (!skeleton.boundary.empty()) {
      sink.write(delimiter);
      sink.write("\r\n");
    }
    sink.write(part.header);
    const uint64_t written = renderBody(part.encoding, *sources[i], sink);
    if (written != part.encodedSize) {
      throw MessageError("part " + std::to_string(i + 1) + " rendered to " +
                         std::to_string(written) + " bytes where its skeleton holds " +
                         std::to_string(part.encodedSize) + ": its content is not the one sent");
    }
    if (!skeleton.boundary.empty()) sink.write("\r\n");
  }
  if (!skeleton.boundary.empty()) {
    sink.write(delimiter);
    sink.write("--\r\n");
  }
}

void StoredMessage::writeTo(ByteSink& sink) const {
  std::string& buffer = chunkBuffer();
  forEachChunk(source_, buffer, [&](std::string_view chunk) { sink.write(chunk); });
}

}  // namespace postrix::message

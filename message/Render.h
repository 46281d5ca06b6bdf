// Rendering a stored message: its skeleton (Compose.h) and the raw
// contents of its parts, written to a sink as the whole standard message.
//
// Rendering streams: each content is read and encoded kChunkBytes at a
// time, so memory stays flat whatever the size of an attachment. The bytes
// written are exactly MessageSkeleton::size(), and the same every time the
// same contents are rendered.
#pragma once

#include <vector>

#include "message/Compose.h"
#include "message/Streams.h"

namespace postrix::message {

// Writes the message whose skeleton is skeleton to sink; sources holds one
// content per part, in the skeleton's order (the text first). Throws
// std::invalid_argument when the number of sources differs from the
// number of parts (or a skeleton without a boundary has more than one), MessageError when a content
// encodes to another size than its skeleton says (the content is not the one composed), and
// whatever a source or the sink throws.
void renderMessage(const MessageSkeleton& skeleton, const std::vector<PartSource*>& sources,
                   ByteSink& sink);

// A message that writes its own bytes: what the export writers take. The
// engine can implement it over a stored blob as well as over a skeleton.
class MessageContent {
 public:
  virtual ~MessageContent() = default;
  virtual void writeTo(ByteSink& sink) const = 0;
};

// A skeleton with its contents as a MessageContent. Holds references: the
// skeleton and the sources must outlive it.
class RenderedMessage final : public MessageContent {
 public:
  RenderedMessage(const MessageSkeleton& skeleton, std::vector<PartSource*> sources)
      : skeleton_(skeleton), sources_(std::move(sources)) {}
  void writeTo(ByteSink& sink) const override { renderMessage(skeleton_, sources_, sink); }

 private:
  const MessageSkeleton& skeleton_;
  std::vector<PartSource*> sources_;
};

// A message stored whole (mail taken in): its bytes as they stand, read
// from source in chunks.
class StoredMessage final : public MessageContent {
 public:
  explicit StoredMessage(PartSource& source) : source_(source) {}
  void writeTo(ByteSink& sink) const override;

 private:
  PartSource& source_;
};

}  // namespace postrix::message

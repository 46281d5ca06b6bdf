// GMime's start and the canonical format options (GMimeHolders.h).
#include "message/GMimeHolders.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "message/Error.h"

namespace postrix::message::detail {

void registerCountingParts();

void ensureGMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    registerCountingParts();
  });
}

FormatOptionsPtr canonicalFormat() {
  FormatOptionsPtr options(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  return options;
}

}  // namespace postrix::message::detail

// The source stream: a GMimeStream subclass whose reads go to a PartSource.
namespace {

struct SourceStream {
  GMimeStream parent;
  postrix::message::detail::SourceState* state;
};
struct SourceStreamClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(SourceStream, source_stream, GMIME_TYPE_STREAM)

using postrix::message::detail::SourceState;

SourceState& stateOf(GMimeStream* stream) {
  return *reinterpret_cast<SourceStream*>(stream)->state;
}

// The end of what stream may read: its bound, the source's end, the stop.
gint64 limitOf(GMimeStream* stream) {
  const SourceState& state = stateOf(stream);
  uint64_t end = std::min(state.size, state.stopAt);
  if (stream->bound_end != -1) end = std::min<uint64_t>(end, stream->bound_end);
  return static_cast<gint64>(end);
}

ssize_t sourceRead(GMimeStream* stream, char* buffer, size_t length) {
  SourceState& state = stateOf(stream);
  const gint64 limit = limitOf(stream);
  if (state.failure) return -1;
  if (stream->position >= limit) return 0;
  const size_t want = std::min<uint64_t>(length, limit - stream->position);
  try {
    size_t got = state.source->read(stream->position, buffer, want);
    if (got == 0 && want > 0) {
      throw postrix::message::MessageError("the message's bytes end at " +
                                           std::to_string(stream->position) + " of " +
                                           std::to_string(state.size));
    }
    if (state.watch) got = state.watch->allow(stream->position, buffer, got);
    stream->position += got;
    state.readEnd = static_cast<uint64_t>(stream->position);
    return static_cast<ssize_t>(got);
  } catch (...) {
    state.failure = std::current_exception();
    return -1;
  }
}

ssize_t sourceWrite(GMimeStream*, const char*, size_t) { return -1; }
int sourceFlush(GMimeStream*) { return 0; }
int sourceClose(GMimeStream*) { return 0; }

gboolean sourceEos(GMimeStream* stream) {
  return stream->position >= limitOf(stream) || stateOf(stream).failure;
}

int sourceReset(GMimeStream* stream) {
  stream->position = stream->bound_start;
  return 0;
}

gint64 sourceSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  const gint64 end =
      stream->bound_end != -1 ? stream->bound_end : static_cast<gint64>(stateOf(stream).size);
  gint64 real;
  switch (whence) {
    case GMIME_STREAM_SEEK_SET:
      real = stream->bound_start + offset;
      break;
    case GMIME_STREAM_SEEK_CUR:
      real = stream->position + offset;
      break;
    case GMIME_STREAM_SEEK_END:
      real = end + offset;
      break;
    default:
      return -1;
  }
  if (real < stream->bound_start || real > end) return -1;
  stream->position = real;
  return real;
}

gint64 sourceTell(GMimeStream* stream) { return stream->position; }

gint64 sourceLength(GMimeStream* stream) {
  const gint64 end =
      stream->bound_end != -1 ? stream->bound_end : static_cast<gint64>(stateOf(stream).size);
  return end - stream->bound_start;
}

GMimeStream* sourceSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  auto* sub = static_cast<SourceStream*>(g_object_new(source_stream_get_type(), nullptr));
  sub->state = reinterpret_cast<SourceStream*>(stream)->state;
  g_mime_stream_construct(&sub->parent, start, end);
  return &sub->parent;
}

void source_stream_class_init(SourceStreamClass* klass) {
  GMimeStreamClass* stream = GMIME_STREAM_CLASS(klass);
  stream->read = sourceRead;
  stream->write = sourceWrite;
  stream->flush = sourceFlush;
  stream->close = sourceClose;
  stream->eos = sourceEos;
  stream->reset = sourceReset;
  stream->seek = sourceSeek;
  stream->tell = sourceTell;
  stream->length = sourceLength;
  stream->substream = sourceSubstream;
}

void source_stream_init(SourceStream* stream) { stream->state = nullptr; }

// The counting part: GMime's text part, announced as made.
thread_local postrix::message::detail::PartCounting::Made countMade = nullptr;
thread_local void* countData = nullptr;

void announce() {
  if (countMade) countMade(countData);
}

struct CountedTextPart {
  GMimeTextPart parent;
};
struct CountedTextPartClass {
  GMimeTextPartClass parent_class;
};
G_DEFINE_TYPE(CountedTextPart, counted_text_part, GMIME_TYPE_TEXT_PART)
void counted_text_part_class_init(CountedTextPartClass*) {}
void counted_text_part_init(CountedTextPart*) { announce(); }

}  // namespace

namespace postrix::message::detail {

void registerCountingParts() {
  // text/plain is a type of its own (GMime registers "text/*"): replacing
  // one of GMime's entries would lose its bucket.
  g_mime_object_register_type("text", "plain", counted_text_part_get_type());
}

PartCounting::PartCounting(Made made, void* data)
    : previousMade_(countMade), previousData_(countData) {
  countMade = made;
  countData = data;
}

PartCounting::~PartCounting() {
  countMade = previousMade_;
  countData = previousData_;
}

GMimeStreamPtr sourceStream(SourceState& state, uint64_t start, uint64_t end) {
  ensureGMime();
  auto* stream = static_cast<SourceStream*>(g_object_new(source_stream_get_type(), nullptr));
  stream->state = &state;
  g_mime_stream_construct(&stream->parent, static_cast<gint64>(start), static_cast<gint64>(end));
  return GMimeStreamPtr(&stream->parent);
}

}  // namespace postrix::message::detail

// RAII holders for the GMime and GLib objects message/ uses. Internal to
// message/: no header outside this folder includes it, so no GMime or GLib
// type reaches the engine or the tools.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <exception>
#include <memory>

#include "message/Streams.h"

namespace postrix::message::detail {

// Starts GMime once per process (g_mime_init is not safe to race).
void ensureGMime();

struct GObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

using GMimeMessagePtr = GObjectPtr<GMimeMessage>;
using GMimePartPtr = GObjectPtr<GMimePart>;
using GMimeTextPartPtr = GObjectPtr<GMimeTextPart>;
using GMimeMultipartPtr = GObjectPtr<GMimeMultipart>;
using InternetAddressPtr = GObjectPtr<InternetAddress>;
using GMimeStreamPtr = GObjectPtr<GMimeStream>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct FormatOptionsFree {
  void operator()(GMimeFormatOptions* options) const { g_mime_format_options_free(options); }
};
using FormatOptionsPtr = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

struct DateTimeUnref {
  void operator()(GDateTime* dateTime) const {
    if (dateTime) g_date_time_unref(dateTime);
  }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

struct TimeZoneUnref {
  void operator()(GTimeZone* zone) const {
    if (zone) g_time_zone_unref(zone);
  }
};
using TimeZonePtr = std::unique_ptr<GTimeZone, TimeZoneUnref>;

// Format options of the canonical form: CRLF line ends.
FormatOptionsPtr canonicalFormat();

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;
using GMimeParserPtr = GObjectPtr<GMimeParser>;
using GMimeFilterPtr = GObjectPtr<GMimeFilter>;

// Sees the bytes a parse reads from its source stream, in order, before
// the parser does, and answers how many of them the parser may have: fewer
// stop its reading there (the watcher moves SourceState::stopAt itself).
class ReadWatch {
 public:
  virtual ~ReadWatch() = default;
  virtual size_t allow(uint64_t offset, const char* data, size_t size) = 0;
};

// What a source stream shares with its substreams: the source, its size,
// where reading is to stop, and the first failure of the source (GMime is
// C: an exception must not cross it, so it is kept here and thrown again
// once GMime returns).
struct SourceState {
  PartSource* source = nullptr;
  uint64_t size = 0;
  uint64_t stopAt = UINT64_MAX;  // reads past this offset find the end
  uint64_t readEnd = 0;          // the end of the last read
  ReadWatch* watch = nullptr;    // sees every read while set
  std::exception_ptr failure;
};

// While one lives, each text/plain part GMime's parser makes on this thread
// calls made(data): the type a part without a Content-Type field defaults
// to, so intake can count the parts it has no field to count by.
// (ensureGMime registers a counting subclass of GMime's text part for
// text/plain; it behaves as GMime's.)
class PartCounting {
 public:
  using Made = void (*)(void* data);
  PartCounting(Made made, void* data);
  ~PartCounting();
  PartCounting(const PartCounting&) = delete;
  PartCounting& operator=(const PartCounting&) = delete;

 private:
  Made previousMade_;
  void* previousData_;
};

// A seekable GMime stream over bytes [start, end) of state's source
// (g_mime_parser_set_persist_stream then keeps offsets, not bodies). Its
// substreams share state, which must outlive every one of them.
GMimeStreamPtr sourceStream(SourceState& state, uint64_t start, uint64_t end);

}  // namespace postrix::message::detail

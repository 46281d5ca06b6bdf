// RAII holders for the GMime and GLib objects message/ uses. Internal to
// message/: no header outside this folder includes it, so no GMime or GLib
// type reaches the engine or the tools.
#pragma once

#include <gmime/gmime.h>

#include <memory>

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

}  // namespace postrix::message::detail

// GMime's start and the canonical format options (GMimeHolders.h).
#include "message/GMimeHolders.h"

#include <mutex>

namespace postrix::message::detail {

void ensureGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

FormatOptionsPtr canonicalFormat() {
  FormatOptionsPtr options(g_mime_format_options_new());
  g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
  return options;
}

}  // namespace postrix::message::detail

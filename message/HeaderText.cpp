// Header text and its RFC 2047 form, through GMime's header codecs.
#include "message/HeaderText.h"

#include <algorithm>

#include "message/GMimeHolders.h"

namespace postrix::message {
namespace {

using detail::GCharPtr;

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Printable ASCII, tabs and line breaks (a whole header block) with no
// "=?" in it, so no encoded word: what GMime's decoding gives back
// unchanged, so it is answered without a parse.
bool decodesToItself(std::string_view raw) {
  return raw.find("=?") == std::string_view::npos &&
         std::all_of(raw.begin(), raw.end(), [](char c) {
           return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
         });
}

std::string taken(GCharPtr text) { return text ? std::string(text.get()) : std::string(); }

}  // namespace

std::string encodeHeaderText(std::string_view utf8) {
  if (isAscii(utf8)) return std::string(utf8);
  detail::ensureGMime();
  const std::string text(utf8);
  return taken(GCharPtr(g_mime_utils_header_encode_text(nullptr, text.c_str(), "utf-8")));
}

std::string encodeHeaderPhrase(std::string_view utf8) {
  detail::ensureGMime();
  const std::string text(utf8);
  return taken(GCharPtr(g_mime_utils_header_encode_phrase(nullptr, text.c_str(), "utf-8")));
}

std::string decodeHeaderText(std::string_view raw) {
  if (decodesToItself(raw)) return std::string(raw);
  detail::ensureGMime();
  detail::ParserOptionsPtr options(g_mime_parser_options_new());
  g_mime_parser_options_set_rfc2047_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  const char* fallback[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(options.get(), fallback);
  const std::string text(raw);
  return taken(GCharPtr(g_mime_utils_header_decode_text(options.get(), text.c_str())));
}

}  // namespace postrix::message

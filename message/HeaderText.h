// Header text between UTF-8 and its RFC 2047 form, for a protocol that
// shows header fields as they stand in a header (IMAP's ENVELOPE and
// BODYSTRUCTURE to a client that takes no UTF-8), and reads fields from a
// stored header block (IMAP's SEARCH HEADER).
//
//   encodeHeaderText("Grüße")          -> "=?UTF-8?b?R3LDvMOfZQ==?="  (GMime's choice of form)
//   encodeHeaderText("plain")          -> "plain"
//   decodeHeaderText("=?iso-8859-1?q?caf=E9?=") -> "café"
//
// Pure functions over GMime's header codecs; safe from several threads.
#pragma once

#include <string>
#include <string_view>

namespace postrix::message {

// Unstructured text (a subject, a description) with what is not ASCII as
// RFC 2047 encoded words; ASCII text as it is.
std::string encodeHeaderText(std::string_view utf8);

// A display name as an RFC 5322 phrase: encoded words where it is not
// ASCII, quoted where it holds specials.
std::string encodeHeaderPhrase(std::string_view utf8);

// Header text with its encoded words decoded, as intake decodes it: UTF-8
// out, 8-bit bytes that are not UTF-8 read as windows-1252, then
// ISO-8859-1.
std::string decodeHeaderText(std::string_view raw);

}  // namespace postrix::message

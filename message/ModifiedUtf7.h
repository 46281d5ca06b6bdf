// IMAP's modified UTF-7 (RFC 3501 5.1.3), the form of folder names on the
// IMAP wire and in Maildir++ folder names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postrix::message {

// Modified UTF-7 of a UTF-8 name ("Entwürfe" is "Entw&APw-rfe", "&" is
// "&-"). Bytes that are not UTF-8 are taken as U+FFFD.
std::string encodeModifiedUtf7(std::string_view utf8);

// The UTF-8 of a modified UTF-7 name; nullopt for text that is not
// modified UTF-7 as RFC 3501 writes it: 8-bit bytes, an unterminated or
// empty "&...-" other than "&-", a shift holding characters that need none
// (printable ASCII), bits left over, broken surrogates, or two shifts in a
// row that one could have written.
std::optional<std::string> decodeModifiedUtf7(std::string_view text);

}  // namespace postrix::message

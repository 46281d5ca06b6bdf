// Base64 on one line, as SASL exchanges it (RFC 4954 section 4, RFC 4648
// section 4): the credentials of AUTH PLAIN and LOGIN, both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postrix::smtp {

std::string encodeBase64(std::string_view bytes);
// The bytes, or none when text is not padded base64 of the standard
// alphabet (no line breaks, no blanks).
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace postrix::smtp

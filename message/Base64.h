// Base64 on one line (RFC 4648 section 4, with padding), as SASL exchanges
// it in IMAP's AUTHENTICATE and SMTP's AUTH: credentials both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace postrix::message {

std::string encodeBase64(std::string_view bytes);
// The bytes, or none for anything but canonical base64 of the standard
// alphabet: no blanks or line breaks, padded, and the bits under the
// padding zero.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace postrix::message

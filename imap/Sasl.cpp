// AUTHENTICATE PLAIN's response (RFC 4616).
#include "imap/Command.h"

namespace postrix::imap {

std::optional<PlainCredentials> decodePlainResponse(std::string_view base64) {
  if (base64 == "=") base64 = {};
  const std::optional<std::string> message = decodeBase64(base64);
  if (!message) return std::nullopt;
  const size_t first = message->find('\0');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = message->find('\0', first + 1);
  if (second == std::string::npos || message->find('\0', second + 1) != std::string::npos) {
    return std::nullopt;
  }
  PlainCredentials credentials;
  credentials.authorizationId = message->substr(0, first);
  credentials.authenticationId = message->substr(first + 1, second - first - 1);
  credentials.password = message->substr(second + 1);
  if (credentials.authenticationId.empty() || credentials.password.empty()) return std::nullopt;
  return credentials;
}

}  // namespace postrix::imap

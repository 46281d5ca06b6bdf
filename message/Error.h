// MessageError: why an operation on standard mail failed, as text a person
// can act on ("cannot write /tmp/x.eml: No space left on device").
//
// Everything in message/ reports failures by throwing it; invalid arguments
// (a header field with a line break, a malformed Message-ID) throw
// std::invalid_argument instead, as they are the caller's fault.
#pragma once

#include <stdexcept>
#include <string>

namespace postrix::message {

class MessageError : public std::runtime_error {
 public:
  explicit MessageError(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace postrix::message

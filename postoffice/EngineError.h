// EngineError: the one exception type of the post office engine.
//
// Code inside the engine throws EngineError with the status the operation
// should answer; the guard at the seam (PostOfficeService::run) catches it
// and returns the status. The message is for diagnostics (postrix-po prints
// it) and never holds a password. A reason word (service/StatusCode.h) may
// go with it, for the seam to give beside the status.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "service/StatusCode.h"

namespace postrix {

class EngineError : public std::exception {
 public:
  explicit EngineError(StatusCode status, std::string message = {}, const char* reason = nullptr)
      : status_(status), message_(std::move(message)), reason_(reason) {
    if (message_.empty()) message_ = "post office engine status " + std::to_string(status_);
  }

  StatusCode status() const noexcept { return status_; }
  // A static reason word, or nullptr.
  const char* reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  StatusCode status_;
  std::string message_;
  const char* reason_;
};

}  // namespace postrix

// ServiceError: a failure the seam's adapter finds itself, in the seam's own
// terms (a handle that is not open, a selector or buffer the seam's records
// cannot serve), carrying the StatusCode to answer. PostOfficeService::run
// catches it like the engine's EngineError.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "service/StatusCode.h"

namespace postrix {

class ServiceError : public std::exception {
 public:
  ServiceError(StatusCode status, std::string message)
      : status_(status), message_(std::move(message)) {}

  StatusCode status() const noexcept { return status_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  StatusCode status_;
  std::string message_;
};

}  // namespace postrix

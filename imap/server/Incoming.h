// One command as the session read it (CommandReader.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "imap/server/Session.h"
#include "message/Streams.h"

namespace postrix::imap {

struct Session::Incoming {
  std::string bytes;       // for parseCommand; a spooled literal stands in it as {0}
  int spool = -1;          // the unlinked file holding an APPEND's message
  uint64_t spoolSize = 0;  // its bytes
  bool refused = false;    // a limit was passed and answered already
  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();
};

// The bytes of a spool file, for the engine's APPEND.
class SpoolSource final : public message::PartSource {
 public:
  SpoolSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override;

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace postrix::imap

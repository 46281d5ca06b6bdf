// Limits: every bound a server puts on one client, as one struct of named
// settings with their defaults, and the table that names them for the
// config file ([limits] in the server's TOML) and for the docs.
//
// Each limit is answered by the protocol's own response when a client
// reaches it (the protocol module says which); none is a silent drop.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace postrix::net {

struct Limits {
  // Bytes in one command line, its CRLF aside (RFC 7162 asks for 8,000 at
  // least; long UID sets from clients that sync need more).
  uint64_t lineBytes = 64 * 1024;
  // Bytes in one literal: the largest message a client may append.
  uint64_t literalBytes = 64 * 1024 * 1024;
  // Connections open at once from one address.
  uint64_t connectionsPerAddress = 20;
  // Seconds a client may stay silent before it is logged out (RFC 3501
  // 5.4: at least 30 minutes).
  uint64_t idleSeconds = 30 * 60;
  // Commands one connection may start per second, over a burst of as many
  // again.
  uint64_t commandsPerSecond = 1000;
  // Bytes one connection may hold in memory for the command it reads
  // (its line and the literals it keeps in memory; appended messages are
  // streamed to the store and do not count).
  uint64_t memoryPerConnection = 8 * 1024 * 1024;
  // Submission (postrix-submitd): bytes in one message (announced as
  // SIZE; the post office's own take-in limit still holds), and
  // recipients of one message.
  uint64_t messageBytes = 50 * 1024 * 1024;
  uint64_t recipientsPerMessage = 1000;
};

// One named limit: its config key, what it bounds, its smallest allowed
// value, and how to reach it in a Limits.
struct LimitSetting {
  const char* name;
  const char* what;
  uint64_t minimum;
  uint64_t Limits::*field;
};

// Every limit, in the order of Limits.
std::span<const LimitSetting> limitSettings();

// The setting called name, or nullptr.
const LimitSetting* findLimit(const std::string& name);

}  // namespace postrix::net

// The table of named limits.
#include "net/Limits.h"

#include <array>

namespace postrix::net {

namespace {

constexpr std::array<LimitSetting, 8> kSettings = {{
    {"line_bytes", "bytes in one command line", 1024, &Limits::lineBytes},
    {"literal_bytes", "bytes in one literal (an appended message)", 1024, &Limits::literalBytes},
    {"connections_per_address", "connections open at once from one address", 1,
     &Limits::connectionsPerAddress},
    {"idle_seconds", "seconds of silence before a client is logged out", 1, &Limits::idleSeconds},
    {"commands_per_second", "commands a connection may start per second", 1,
     &Limits::commandsPerSecond},
    {"memory_per_connection", "bytes a connection may hold for one command", 64 * 1024,
     &Limits::memoryPerConnection},
    {"message_bytes", "bytes in one submitted message", 1024, &Limits::messageBytes},
    {"recipients_per_message", "recipients of one submitted message", 1,
     &Limits::recipientsPerMessage},
}};

}  // namespace

std::span<const LimitSetting> limitSettings() { return kSettings; }

const LimitSetting* findLimit(const std::string& name) {
  for (const LimitSetting& setting : kSettings) {
    if (name == setting.name) return &setting;
  }
  return nullptr;
}

}  // namespace postrix::net

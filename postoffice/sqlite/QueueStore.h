// QueueStore: reading the outbound queue, the messages held for directory
// entries that are not local users until they are passed on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postrix {

class Connection;

struct QueuedMessage {
  int64_t id = 0;
  int64_t queuedAt = 0;   // seconds since 1970-01-01 UTC
  std::string recipient;  // the entry's name as stored
  std::string address;    // where the message is to go
  std::string sender;
  std::string subject;
};

// Every waiting message, oldest first.
std::vector<QueuedMessage> listOutbound(Connection& db);

}  // namespace postrix

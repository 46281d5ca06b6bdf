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
  std::string recipient;  // the entry's name as stored when the mail was queued
  std::string address;    // where the message is to go
  std::string sender;
  std::string subject;
  bool entryRemoved = false;  // the entry has left the directory since
};

// Every waiting message, oldest first. Reads a post office of schema
// version 1 as well, without upgrading it.
std::vector<QueuedMessage> listOutbound(Connection& db);

}  // namespace postrix

// Log: one line per event on standard error, which systemd's journal
// takes. Lines are written with one write() each, so the lines of many
// threads never interleave. Callers log names, addresses and counts;
// never a password or a message's content.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace postrix::net {

// Writes "<program>: <line>\n". The program's name is set once, at start.
void logLine(std::string_view line);
void setLogProgram(std::string name);

// A connection's events: "conn=<id> <address> <event>".
void logConnection(uint64_t id, const std::string& address, std::string_view event);

// text with control bytes and non-ASCII escaped and cut to max bytes, for a
// name a client sent.
std::string loggable(std::string_view text, size_t max = 64);

}  // namespace postrix::net

// Lines on standard error.
#include "net/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace postrix::net {

namespace {
std::string& program() {
  static std::string name = "postrix";
  return name;
}
}  // namespace

void setLogProgram(std::string name) { program() = std::move(name); }

void logLine(std::string_view line) {
  std::string text = program();
  text += ": ";
  text += line;
  text += '\n';
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void logConnection(uint64_t id, const std::string& address, std::string_view event) {
  std::string line = "conn=" + std::to_string(id) + " " + address + " ";
  line += event;
  logLine(line);
}

std::string loggable(std::string_view text, size_t max) {
  std::string out;
  for (unsigned char c : text.substr(0, max)) {
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > max) out += "...";
  return out;
}

}  // namespace postrix::net

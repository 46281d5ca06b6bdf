// Reading a password from standard input, without echo on a terminal.
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "tools/Tool.h"

namespace postrix::tool {
namespace {

// The terminal settings to put back if a signal ends the program while echo
// is off.
struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void restoreAndRaise(int signal) {
  if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Turns terminal echo off for its lifetime.
class NoEcho {
 public:
  NoEcho() {
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    previousInt_ = std::signal(SIGINT, restoreAndRaise);
    previousTerm_ = std::signal(SIGTERM, restoreAndRaise);
    echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
    if (previousInt_ != SIG_ERR) std::signal(SIGINT, previousInt_);
    if (previousTerm_ != SIG_ERR) std::signal(SIGTERM, previousTerm_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  void (*previousInt_)(int) = SIG_ERR;
  void (*previousTerm_)(int) = SIG_ERR;
};

// Reads one line byte by byte (so nothing after it is consumed and no copy
// stays in a stdio buffer). Answers false with *error set on failure.
bool readLine(Secret& line, std::string* error) {
  line.clear();
  bool sawAny = false;
  for (;;) {
    char byte;
    ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      *error = "cannot read the password from standard input";
      return false;
    }
    if (got == 0) {
      if (!sawAny) {
        *error = "no password on standard input";
        return false;
      }
      break;
    }
    sawAny = true;
    if (byte == '\n') break;
    if (byte == '\0') {
      *error = "the password holds a NUL byte";
      return false;
    }
    if (!line.append(byte)) {
      *error = "the password is longer than " + std::to_string(Secret::kMaxBytes) + " bytes";
      return false;
    }
  }
  if (!line.text().empty() && line.text().back() == '\r') {
    line.dropLast();  // a line from a Windows editor ends in CR LF
  }
  if (line.text().empty()) {
    *error = "the password is empty";
    return false;
  }
  return true;
}

}  // namespace

Secret::Secret() { text_.reserve(kMaxBytes); }

Secret::~Secret() { clear(); }

bool Secret::append(char byte) {
  // Never grow past the reserved capacity, so no copy is left behind in a
  // freed buffer.
  if (text_.size() >= kMaxBytes) return false;
  text_.push_back(byte);
  return true;
}

void Secret::dropLast() {
  if (text_.empty()) return;
  text_.back() = '\0';
  text_.pop_back();
}

void Secret::clear() {
  sodium_memzero(text_.data(), text_.size());
  text_.clear();
}

bool readPassword(std::string_view who, bool confirm, Secret& password, std::string* error) {
  if (!isatty(STDIN_FILENO)) return readLine(password, error);
  NoEcho quiet;
  std::fprintf(stderr, "Password for %.*s: ", static_cast<int>(who.size()), who.data());
  std::fflush(stderr);
  if (!readLine(password, error)) return false;
  if (!confirm) return true;
  Secret again;
  std::fprintf(stderr, "Password again: ");
  std::fflush(stderr);
  if (!readLine(again, error)) return false;
  if (again.text() != password.text()) {
    *error = "the two passwords differ";
    return false;
  }
  return true;
}

}  // namespace postrix::tool

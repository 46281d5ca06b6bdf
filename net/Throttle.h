// Guards against clients that push: sign-in throttling per address and
// per user, the count of connections per address, and the command rate of
// one connection. Clocks are passed in, so the tests need no sleeping.
//
// SignInThrottle and AddressCounter are shared by every worker thread of a
// server (they lock); CommandRate belongs to one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace postrix::net {

using Clock = std::chrono::steady_clock;

struct ThrottleSettings {
  // The wait after the first failure; each further failure doubles it, up
  // to maxDelay.
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{30000};
  // Failures older than this are forgotten.
  std::chrono::seconds forgetAfter{15 * 60};
};

// Failed sign-ins slow the next attempt from the same address and for the
// same user name, whichever waits longer; a success clears the user's
// count (not the address's, so one good account does not unlock guessing
// at others).
class SignInThrottle {
 public:
  explicit SignInThrottle(ThrottleSettings settings = {}) : settings_(settings) {}

  // How long an attempt from address for user must wait before its
  // password is checked (zero when it need not).
  Clock::duration waitBefore(const std::string& address, const std::string& user,
                             Clock::time_point now);
  // Records a failed attempt; answers how many failures the address or the
  // user (the larger) now holds.
  int failed(const std::string& address, const std::string& user, Clock::time_point now);
  void succeeded(const std::string& user);

  void setSettings(ThrottleSettings settings);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point notBefore;
  };
  Record* find(std::unordered_map<std::string, Record>& map, const std::string& key,
               Clock::time_point now);
  void note(Record& record, Clock::time_point now);
  void forgetOld(Clock::time_point now);

  std::mutex mutex_;
  ThrottleSettings settings_;
  std::unordered_map<std::string, Record> addresses_;
  std::unordered_map<std::string, Record> users_;
  Clock::time_point lastSweep_{};
};

// Connections open per address.
class AddressCounter {
 public:
  // Counts one more connection from address, unless it holds limit already.
  bool tryAdd(const std::string& address, uint64_t limit);
  void remove(const std::string& address);
  uint64_t count(const std::string& address);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> open_;
};

// The command rate of one connection: a bucket of perSecond tokens a
// second, holding at most twice that.
class CommandRate {
 public:
  explicit CommandRate(uint64_t perSecond) : perSecond_(perSecond), tokens_(2.0 * perSecond) {}
  // Takes a token for a command starting at now; false when none is left.
  bool take(Clock::time_point now);
  // How long after now the next token is there (zero when one is): the
  // wait of a command that take refused.
  Clock::duration untilNext(Clock::time_point now);
  void setRate(uint64_t perSecond) { perSecond_ = perSecond; }

 private:
  void refill(Clock::time_point now);

  uint64_t perSecond_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

}  // namespace postrix::net

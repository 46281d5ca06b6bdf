// Sign-in throttling, connections per address, command rate.
#include "net/Throttle.h"

#include <algorithm>

namespace postrix::net {

// Keeps failure records by address and by user name, open connection counts by address, and a
// token bucket for commands. A failure passes through find, which drops an expired record, and
// then note, which sets the earliest time of the next attempt; waitBefore later reads that time.
// The private helpers take no lock themselves, so their callers must already hold mutex_.
SignInThrottle::Record* SignInThrottle::find(std::unordered_map<std::string, Record>& map,
                                             const std::string& key, Clock::time_point now) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  // A record exactly forgetAfter old still counts. Erasing an older one here makes its next
  // failure start again from one, even if no sweep has run.
  if (now - it->second.last > settings_.forgetAfter) {
    map.erase(it);
    return nullptr;
  }
  return &it->second;
}

void SignInThrottle::forgetOld(Clock::time_point now) {
  // Sweep now and then, so a flood of names does not grow the maps for ever.
  if (now - lastSweep_ < settings_.forgetAfter) return;
  lastSweep_ = now;
  for (auto* map : {&addresses_, &users_}) {
    std::erase_if(*map,
                  [&](const auto& kv) { return now - kv.second.last > settings_.forgetAfter; });
  }
}

Clock::duration SignInThrottle::waitBefore(const std::string& address, const std::string& user,
                                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Clock::time_point until = now;
  // The pointers come from two different maps, so an erase during the second find cannot
  // invalidate the first.
  for (Record* record : {find(addresses_, address, now), find(users_, user, now)}) {
    if (record) until = std::max(until, record->notBefore);
  }
  return until - now;
}

void SignInThrottle::note(Record& record, Clock::time_point now) {
  ++record.failures;
  record.last = now;
  auto delay = settings_.firstDelay;
  // With the default settings the third failure waits 4 s; the sixth reaches 32 s and is cut to 30
  // s below. Stopping at maxDelay also keeps a long run of failures from overflowing the delay.
  for (int i = 1; i < record.failures && delay < settings_.maxDelay; ++i) delay *= 2;
  record.notBefore = now + std::min(delay, settings_.maxDelay);
}

int SignInThrottle::failed(const std::string& address, const std::string& user,
                           Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forgetOld(now);
  int most = 0;
  for (auto* map : {&addresses_, &users_}) {
    const std::string& key = map == &addresses_ ? address : user;
    if (!find(*map, key, now)) (*map)[key] = Record{};
    Record& record = (*map)[key];
    note(record, now);
    most = std::max(most, record.failures);
  }
  return most;
}

void SignInThrottle::succeeded(const std::string& user) {
  std::lock_guard lock(mutex_);
  users_.erase(user);
}

void SignInThrottle::setSettings(ThrottleSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

bool AddressCounter::tryAdd(const std::string& address, uint64_t limit) {
  std::lock_guard lock(mutex_);
  uint64_t& open = open_[address];
  if (open >= limit) {
    // With a limit of 0, the lookup above has just inserted a zero entry; erasing it keeps refused
    // addresses from filling the map.
    if (open == 0) open_.erase(address);
    return false;
  }
  ++open;
  return true;
}

void AddressCounter::remove(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(address);
  if (it == open_.end()) return;
  if (--it->second == 0) open_.erase(it);
}

uint64_t AddressCounter::count(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(address);
  return it == open_.end() ? 0 : it->second;
}

void CommandRate::refill(Clock::time_point now) {
  const double capacity = 2.0 * perSecond_;
  // At 10 a second, half a second adds 5 tokens, up to a capacity of 20. An earlier now adds
  // nothing and leaves last_ alone, so no interval is credited twice.
  if (started_ && now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(capacity, tokens_ + seconds * perSecond_);
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
}

bool CommandRate::take(Clock::time_point now) {
  refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

Clock::duration CommandRate::untilNext(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0 || perSecond_ == 0) return Clock::duration::zero();
  const std::chrono::duration<double> seconds((1.0 - tokens_) / static_cast<double>(perSecond_));
  // Rounded up, so that a take at now + the wait finds the token.
  return std::chrono::ceil<Clock::duration>(seconds) + Clock::duration(1);
}

}  // namespace postrix::net

// The command fuzzer's leak detection (LeakWatch.h).
#include "tests/fuzz/LeakWatch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

// LeakSanitizer's interface, where it is linked in.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));
extern "C" void __lsan_do_leak_check(void) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace postrix::fuzz {

namespace {

bool haveLeakSanitizer() { return __lsan_do_recoverable_leak_check != nullptr; }

// The input's FNV-1a hash, as the name of its file.
std::string hashName(const std::string& input) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "leak-%016" PRIx64, hash);
  return name;
}

// Overwrites the stack below the caller's frame, where the frames of the
// inputs just run left their pointers: LeakSanitizer scans the stack, and a
// stale pointer to a dropped block would hide it.
__attribute__((noinline)) void clearStack() {
  volatile char area[1 << 16];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

}  // namespace

LeakWatch::LeakWatch(Run run, std::string artifactPrefix)
    : run_(std::move(run)), artifactPrefix_(std::move(artifactPrefix)) {}

void LeakWatch::ran(const uint8_t* data, size_t size) {
  if (!haveLeakSanitizer()) return;
  kept_.emplace_back(reinterpret_cast<const char*>(data), size);
  if (kept_.size() >= kEvery) check();
}

void LeakWatch::finish() {
  if (haveLeakSanitizer()) check();
}

bool LeakWatch::measure(Leaks* leaks) {
  // The pass runs in frames laid where the cleared stack was.
  clearStack();
  return measureHere(leaks);
}

bool LeakWatch::measureHere(Leaks* leaks) {
  *leaks = {};
  std::fflush(stderr);
  const int report = memfd_create("leak-report", 0);
  const int saved = dup(STDERR_FILENO);
  if (report < 0 || saved < 0) return false;
  dup2(report, STDERR_FILENO);
  const bool found = __lsan_do_recoverable_leak_check() != 0;
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buffer[4096];
  ssize_t got;
  lseek(report, 0, SEEK_SET);
  while ((got = read(report, buffer, sizeof buffer)) > 0) text.append(buffer, got);
  close(report);
  if (!found) return true;
  // SUMMARY: AddressSanitizer: 815 byte(s) leaked in 10 allocation(s).
  const size_t summary = text.rfind("SUMMARY: ");
  if (summary == std::string::npos) return false;
  const char* at = std::strchr(text.c_str() + summary + 9, ':');
  unsigned long long bytes = 0, blocks = 0;
  if (!at ||
      std::sscanf(at + 1, " %llu byte(s) leaked in %llu allocation(s)", &bytes, &blocks) != 2) {
    return false;
  }
  *leaks = {bytes, blocks};
  return true;
}

void LeakWatch::check() {
  Leaks leaks;
  const bool read = measure(&leaks);
  if (read && leaks == Leaks{}) {
    kept_.clear();
    return;
  }
  pinDown(read);
}

bool LeakWatch::leaksAgain(size_t from, size_t to, bool* readable) {
  for (size_t i = from; i < to; ++i) run_(kept_[i]);
  Leaks once, twice;
  *readable = measure(&once);
  for (size_t i = from; i < to; ++i) run_(kept_[i]);
  *readable = *readable && measure(&twice);
  return *readable && !(once == twice);
}

void LeakWatch::pinDown(bool readable) {
  std::fprintf(stderr, "\n*** LEAK: found after %zu inputs; running them again to find the one\n",
               kept_.size());
  if (!readable) std::fprintf(stderr, "*** LEAK: LeakSanitizer's report cannot be read\n");
  // The input is in [low, high). The first half is run twice: if its second
  // run adds to the leaks, the input is in it, else in the other half. (The
  // first run may add to them without holding it: a block dropped earlier
  // may have been held by a stale pointer that this run overwrites.)
  size_t low = 0, high = kept_.size();
  while (readable && high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (leaksAgain(low, middle, &readable)) {
      high = middle;
    } else {
      low = middle;
    }
  }
  if (readable && high > low) {
    if (leaksAgain(low, high, &readable)) {
      const std::string path = artifactPrefix_ + hashName(kept_[low]);
      std::ofstream(path, std::ios::binary) << kept_[low];
      std::fprintf(stderr, "*** LEAK: the input leaks on each run; written to %s\n", path.c_str());
    } else {
      std::fprintf(stderr, "*** LEAK: no single input leaks again on its own\n");
    }
  }
  std::fflush(stderr);
  // LeakSanitizer's own report, which ends the process with its exit code
  // (or aborts it): libFuzzer must not take the input it last ran for the
  // finding.
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nullptr);
  std::signal(SIGABRT, SIG_DFL);
  if (__lsan_do_leak_check) __lsan_do_leak_check();
  std::_Exit(1);
}

}  // namespace postrix::fuzz

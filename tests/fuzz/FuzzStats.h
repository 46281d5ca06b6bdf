// FuzzStats: how many inputs the command fuzzer's harness ran, and how fast,
// kept apart for the inputs that hashed a password (an Argon2id hash takes a
// tenth of a second by design) and those that hashed none, and where the
// time of the latter went. Printed when the process ends; libFuzzer's own
// exec/s counts both kinds and its own work.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace postrix::fuzz {

class FuzzStats {
 public:
  using Clock = std::chrono::steady_clock;

  static Clock::time_point now() { return Clock::now(); }

  // The parts of an input's time.
  enum Part { kCommands, kChecks, kPuttingBack, kParts };

  // Counts one input of the kind hashed whose parts ended at the times
  // given, the first part beginning at started.
  void count(bool hashed, Clock::time_point started, const Clock::time_point (&ends)[kParts]) {
    Kind& kind = hashed ? hashing_ : plain_;
    ++kind.inputs;
    kind.time += ends[kParts - 1] - started;
    if (hashed) return;
    for (int part = 0; part < kParts; ++part) {
      parts_[part] += ends[part] - (part == 0 ? started : ends[part - 1]);
    }
  }

  // Counts an input whose changes to the post office were put back.
  void countRestore() { ++restores_; }

  void print(FILE* out) const {
    std::fprintf(out, "postrix-fuzz: harness time per input kind:\n");
    line(out, "hashed no password", plain_);
    line(out, "hashed a password ", hashing_);
    std::fprintf(out, "postrix-fuzz:   %llu inputs changed the post office, which was put back\n",
                 static_cast<unsigned long long>(restores_));
    if (plain_.inputs == 0) return;
    const char* names[kParts] = {"commands", "checks", "putting back"};
    std::fprintf(out, "postrix-fuzz:   per input that hashed no password:");
    for (int part = 0; part < kParts; ++part) {
      std::fprintf(out, " %s %.0f us%s", names[part],
                   std::chrono::duration<double, std::micro>(parts_[part]).count() /
                       static_cast<double>(plain_.inputs),
                   part + 1 < kParts ? "," : "\n");
    }
  }

 private:
  struct Kind {
    uint64_t inputs = 0;
    Clock::duration time{};
  };

  static void line(FILE* out, const char* name, const Kind& kind) {
    const double seconds = std::chrono::duration<double>(kind.time).count();
    std::fprintf(out, "postrix-fuzz:   %s %10llu inputs in %8.2f s: %8.1f inputs/s\n", name,
                 static_cast<unsigned long long>(kind.inputs), seconds,
                 seconds > 0 ? static_cast<double>(kind.inputs) / seconds : 0.0);
  }

  Kind plain_, hashing_;
  uint64_t restores_ = 0;
  Clock::duration parts_[kParts]{};
};

}  // namespace postrix::fuzz

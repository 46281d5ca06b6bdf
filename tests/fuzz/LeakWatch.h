// LeakWatch: the command fuzzer's leak detection, at a cost a fast run can
// bear, that still names the one input that leaked.
//
// libFuzzer's own check after each input runs LeakSanitizer whenever an
// input allocated more blocks than it freed, which the engine's and Tcl's
// caches make one input in seven do, and a LeakSanitizer pass takes some
// 40 ms here; after 1000 such passes libFuzzer stops checking altogether.
// So the fuzz run passes -detect_leaks=0 and the harness checks instead:
// every kEvery inputs, and when the process ends, one LeakSanitizer pass. The
// inputs since the last clean pass are kept; when a pass finds a leak they
// are run again, half of the suspects at a time and each half twice, down
// to the one whose second run adds to the leaks (every input starts from
// the same post office, so one that leaked leaks again). That input is written as leak-<hash>
// beside libFuzzer's findings, and LeakSanitizer's report ends the process with a failure. Without
// LeakSanitizer (a build without sanitizers) nothing is kept or checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace postrix::fuzz {

class LeakWatch {
 public:
  // run runs one input again; findings go to artifactPrefix + "leak-...".
  using Run = std::function<void(const std::string& input)>;
  LeakWatch(Run run, std::string artifactPrefix);

  // Keeps the input just run; checks once kEvery inputs are kept.
  void ran(const uint8_t* data, size_t size);
  // Checks the inputs kept since the last check.
  void finish();

  static constexpr size_t kEvery = 4096;

 private:
  struct Leaks {
    uint64_t bytes = 0;
    uint64_t blocks = 0;
    bool operator==(const Leaks&) const = default;
  };

  // One LeakSanitizer pass; its report is read, not shown. Answers false
  // when the report cannot be read.
  static bool measure(Leaks* leaks);
  __attribute__((noinline)) static bool measureHere(Leaks* leaks);
  void check();
  // Runs the kept inputs [from, to) twice; answers whether the second run
  // added to the leaks.
  bool leaksAgain(size_t from, size_t to, bool* readable);
  // Finds the kept input that leaks, writes it and ends the process.
  [[noreturn]] void pinDown(bool readable);

  Run run_;
  std::string artifactPrefix_;
  std::vector<std::string> kept_;
};

}  // namespace postrix::fuzz

// leak-watch-canary: proves that the command fuzzer's leak detection names
// the one input that leaked. A child process runs a window of inputs and
// more through a LeakWatch whose runner drops blocks for one of them, as a
// harness with a leak would; the parent checks that the child failed and
// left that input, and nothing else, as the finding.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/LeakWatch.h"

namespace {

void* volatile sink;

// Drops a few blocks, leaving no pointer to them behind.
__attribute__((noinline)) void dropBlocks() {
  for (int i = 0; i < 4; ++i) sink = std::malloc(64 + i);
  sink = nullptr;
}

void run(const std::string& input) {
  if (input == "the leaking one") dropBlocks();
}

int fail(const char* what) {
  std::fprintf(stderr, "leak-watch-canary: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::string folder = (fs::temp_directory_path() / "postrix-leak-watch-XXXXXX").string();
  if (!mkdtemp(folder.data())) return fail("cannot make a folder");
  const pid_t child = fork();
  if (child == 0) {
    postrix::fuzz::LeakWatch watch(run, folder + "/");
    for (size_t i = 0; i < postrix::fuzz::LeakWatch::kEvery + 10; ++i) {
      const std::string input = i == 1234 ? "the leaking one" : "input " + std::to_string(i);
      run(input);
      watch.ran(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    watch.finish();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<fs::path> findings;
  for (const auto& entry : fs::directory_iterator(folder)) findings.push_back(entry.path());
  std::string kept;
  if (findings.size() == 1) {
    std::ifstream file(findings[0], std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  fs::remove_all(folder);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return fail("the leak went unreported");
  if (findings.size() != 1) return fail("not exactly one finding was written");
  if (kept != "the leaking one") return fail("the finding is not the input that leaked");
  if (findings[0].filename().string().rfind("leak-", 0) != 0)
    return fail("the finding is misnamed");
  std::printf("leak-watch-canary: the leaking input was named\n");
  return 0;
}

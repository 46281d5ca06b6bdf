// The file work of the command fuzzer's harness (FuzzFiles.h).
#include "tests/fuzz/FuzzFiles.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// Lists a folder's names, moves whole files between disk and strings, and runs a child program
// while collecting its output. Folder keeps its directory handle between calls; the free functions
// keep no state. runProgram blocks until the pipe reaches its end and the child has been reaped.
extern char** environ;

namespace postrix::fuzz {

Folder::~Folder() {
  if (dir_) closedir(dir_);
}

std::vector<std::string> Folder::names() {
  std::vector<std::string> found;
  if (dir_) {
    rewinddir(dir_);
  } else if (!(dir_ = opendir(path_.c_str()))) {
    // dir_ stays null here, so the next call tries to open the folder again.
    return found;
  }
  while (const dirent* entry = readdir(dir_)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      found.emplace_back(entry->d_name);
    }
  }
  return found;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  if (!file.write(text.data(), static_cast<std::streamsize>(text.size()))) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

int runProgram(const std::vector<std::string>& args, std::string* output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("cannot make a pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // These pointers borrow the strings in args. args must hold at least the program's path, since
  // posix_spawn does not search PATH.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end open, the read loop below would never see end of file.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  char buffer[4096];
  ssize_t got;
  // Drain before waitpid: a child blocked on a full pipe would never exit. Text is appended to
  // what *output already holds.
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    output->append(buffer, static_cast<size_t>(got));
  }
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("cannot wait for " + args[0]);
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace postrix::fuzz

// FuzzFiles: the file work of the command fuzzer's harness: folders read
// after every input, whole small files, and the programs it runs. Failures
// throw std::runtime_error.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

namespace postrix::fuzz {

// A folder whose names are read after every input: opened once (its handle
// then holds the only buffer reading takes), read again from its start each
// time.
class Folder {
 public:
  explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The names in the folder but . and .., in no order; none while it does
  // not exist.
  std::vector<std::string> names();

 private:
  std::filesystem::path path_;
  DIR* dir_ = nullptr;
};

void writeFile(const std::filesystem::path& path, const std::string& text);
std::string readFile(const std::filesystem::path& path);

// Runs the program args[0] with args; answers its exit status (128 + the
// signal when a signal ended it) and, in *output, what it printed on its
// standard output and error.
int runProgram(const std::vector<std::string>& args, std::string* output);

}  // namespace postrix::fuzz

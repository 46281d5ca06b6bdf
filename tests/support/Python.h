// Runs the tests' Python scripts (tests/message/) with Debian's python3, by
// its full path, as an independent reader of what the project writes.
#pragma once

#include <cstdio>
#include <string>

namespace postrix::testing {

// Runs tests/message/script with argument (a path; no quote in it) and
// answers what it printed on stdout and stderr, with "exit status N" on a
// line of its own after it when it failed.
inline std::string runPython(const std::string& script, const std::string& argument) {
  const std::string command = "/usr/bin/python3 " + std::string(POSTRIX_SOURCE_DIR) +
                              "/tests/message/" + script + " '" + argument + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot run python3";
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) output += "\nexit status " + std::to_string(status) + "\n";
  return output;
}

}  // namespace postrix::testing

// The process's resident memory, for tests that hold memory flat while
// large contents stream.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace postrix::testing {

// Resident memory now, in KiB (0 when /proc cannot tell).
inline long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace postrix::testing

// The mbox reader fuzzer: every input is an mbox file, read in the mboxrd
// and the mboxo form, and the harness checks what the reader promises of
// any file:
//   - every message's bytes, read whole, in 5-byte steps and again from an
//     earlier offset, are the same and as many as size() says;
//   - the messages together hold no more bytes than the file, and come in
//     the order of their lines;
//   - a message without a problem is not empty.
// A breach aborts, so libFuzzer keeps the input as a crash; the sanitizers
// catch the rest. The file lives in memory (memfd), so no disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "message/Error.h"
#include "message/Import.h"

using namespace postrix::message;

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "mbox fuzzer: %s\n", what);
    std::abort();
  }
}

uint64_t lineOf(const std::string& origin) {
  return std::strtoull(origin.c_str() + origin.rfind(':') + 1, nullptr, 10);
}

void readAll(const std::string& path, uint64_t fileSize, MboxQuoting quoting) {
  MboxReader reader(path, quoting);
  uint64_t total = 0;
  uint64_t lastLine = 0;
  while (reader.next()) {
    const uint64_t size = reader.size();
    total += size;
    require(total <= fileSize, "messages larger than the file");
    const uint64_t line = lineOf(reader.envelope().origin);
    require(line > lastLine, "messages out of the order of their lines");
    lastLine = line;
    require(!reader.problem().empty() || size > 0, "an empty message without a problem");
    std::string whole(size, '\0');
    require(reader.content().read(0, whole.data(), whole.size()) == size, "a short read");
    std::string stepped;
    char step[5];
    for (uint64_t at = 0; at < size;) {
      const size_t got = reader.content().read(at, step, sizeof step);
      require(got > 0, "a read that stops early");
      stepped.append(step, got);
      at += got;
    }
    require(stepped == whole, "bytes read in steps differ from those read whole");
    if (size > 2) {
      std::string again(size - 2, '\0');
      require(reader.content().read(2, again.data(), again.size()) == again.size() &&
                  again == whole.substr(2),
              "bytes read again from an earlier offset differ");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("mbox", MFD_CLOEXEC);
  require(fd >= 0, "no memfd");
  for (size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    require(wrote > 0, "cannot write the memfd");
    done += static_cast<size_t>(wrote);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  readAll(path, size, MboxQuoting::kMboxrd);
  readAll(path, size, MboxQuoting::kMboxo);
  ::close(fd);
  return 0;
}

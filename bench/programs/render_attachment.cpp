// postrix-bench-render FILE OUT: renders a message whose one attachment is
// FILE into OUT, as the post office renders a stored message, and prints
// the memory it took above what the process held before: "extra KIB".
//
// The bench's render workload times it against base64 of the same file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "message/Compose.h"
#include "message/Render.h"

namespace {

using postrix::message::ByteSink;
using postrix::message::PartSource;

// A field of /proc/self/status in KiB (VmHWM, VmRSS).
long statusKib(const char* field) {
  // An unreadable status file yields no lines, so it ends in the same 0 as a missing field.
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // The colon test makes the whole field name match, not just a prefix. For "VmRSS:   5120 kB",
    // stol skips the blanks and stops at " kB", giving 5120.
    if (line.compare(0, length, field) == 0 && line[length] == ':') {
      return std::stol(line.substr(length + 1));
    }
  }
  return 0;
}

// Borrows the descriptor: main opens and closes it, so it must stay open for as long as the source
// is read.
class FileSource final : public PartSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    size_t done = 0;
    // pread may deliver less than asked, so the loop goes on until the buffer is full or the file
    // ends. With a 10-byte file, offset 8 and size 4, it gets 2 bytes, then 0, and answers 2.
    while (done < size) {
      ssize_t got = ::pread(fd_, static_cast<char*>(buffer) + done, size - done,
                            static_cast<off_t>(offset + done));
      if (got < 0) throw std::runtime_error(std::string("read: ") + std::strerror(errno));
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
};

class FileSink final : public ByteSink {
 public:
  using ByteSink::write;
  explicit FileSink(int fd) : fd_(fd) {}
  void write(const char* data, size_t size) override {
    // A write may take only part of the data; the pointer and the remaining size advance together,
    // so the rest follows in order.
    while (size > 0) {
      ssize_t put = ::write(fd_, data, size);
      if (put < 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
      data += put;
      size -= static_cast<size_t>(put);
    }
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: postrix-bench-render FILE OUT\n");
    return 2;
  }
  try {
    int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error(std::string("open ") + argv[1]);
    struct stat info;
    ::fstat(in, &info);
    int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw std::runtime_error(std::string("open ") + argv[2]);

    postrix::message::HeaderFields fields;
    fields.messageId = postrix::message::makeMessageId("example.org");
    fields.date = 1798185600;
    fields.from = {"Greta Hahn", "greta.hahn@example.org"};
    fields.to = {{"Bob Berg", "bob.berg@example.org"}};
    fields.subject = "The archive";
    const std::string text = "The archive, as promised.\r\n";
    // Read before composing, so that the skeleton's memory counts as extra too.
    const long before = statusKib("VmRSS");
    // Composing gets only the attachment's name and size; its bytes are first read through
    // FileSource while rendering.
    const auto skeleton = postrix::message::composeMessage(
        fields, postrix::message::planText(text),
        {{"archive.bin", static_cast<uint64_t>(info.st_size), ""}});
    postrix::message::StringSource textSource(text);
    FileSource attachment(in);
    FileSink sink(out);
    postrix::message::renderMessage(skeleton, {&textSource, &attachment}, sink);
    ::close(out);
    ::close(in);
    // VmHWM is the peak resident size, so memory already released still counts: 3000 before and a
    // peak of 3400 print 400.
    std::printf("extra %ld\n", statusKib("VmHWM") - before);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "postrix-bench-render: %s\n", error.what());
    return 1;
  }
}

// The mbox, Maildir++ and EML writers (Export.h).
#include "message/Export.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "message/Error.h"
#include "message/ModifiedUtf7.h"
#include "message/Utf8.h"

namespace postrix::message {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
  throw MessageError("cannot " + what + " " + path + ": " + std::strerror(error));
}

std::string parentOf(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("open the folder", folder);
  const int status = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (status != 0) fail("sync the folder", folder, error);
}

// Gives temporary the name path without ever replacing a file at path.
void linkInPlace(const std::string& temporary, const std::string& path) {
  if (::link(temporary.c_str(), path.c_str()) != 0) fail("name the file", path);
  ::unlink(temporary.c_str());
}

void makeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("create the folder", folder);
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    fail("use the folder", folder, ENOTDIR);
  }
}

// The temporary files being written, for removeUnfinishedFiles: fixed
// slots, since a signal handler may read them at any moment. A slot's path
// is written before it is marked in use and read only while it is.
constexpr size_t kUnfinishedSlots = 8;
char unfinishedPaths[kUnfinishedSlots][PATH_MAX];
volatile std::sig_atomic_t unfinishedUsed[kUnfinishedSlots];

// Answers the slot path was noted in; kUnfinishedSlots when none was free
// (the file is then only removed the ordinary way).
size_t noteUnfinished(const std::string& path) {
  if (path.size() >= PATH_MAX) return kUnfinishedSlots;
  for (size_t slot = 0; slot < kUnfinishedSlots; ++slot) {
    if (unfinishedUsed[slot]) continue;
    std::memcpy(unfinishedPaths[slot], path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    unfinishedUsed[slot] = 1;
    return slot;
  }
  return kUnfinishedSlots;
}

void forgetUnfinished(size_t slot) {
  if (slot < kUnfinishedSlots) unfinishedUsed[slot] = 0;
}

}  // namespace

// A file written through a buffer; removed on destruction unless kept.
class FileSink final : public ByteSink {
 public:
  // Creates a fresh temporary file beside near (near.tmp-XXXXXX) or, with
  // exact, the file near itself (which must not exist).
  FileSink(const std::string& near, bool exact) {
    if (exact) {
      path_ = near;
      fd_ = ::open(near.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } else {
      std::string pattern = near + ".tmp-XXXXXX";
      fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
      path_ = pattern;
    }
    if (fd_ < 0) fail("create", exact ? near : near + ".tmp-XXXXXX");
    slot_ = noteUnfinished(path_);
    buffer_.reserve(kBufferBytes);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
    forgetUnfinished(slot_);
  }

  using ByteSink::write;
  void write(const char* data, size_t size) override {
    if (buffer_.size() + size > kBufferBytes) flush();
    if (size >= kBufferBytes) {
      writeAll(data, size);
    } else {
      buffer_.append(data, size);
    }
  }
  void put(char c) {
    if (buffer_.size() == kBufferBytes) flush();
    buffer_ += c;
  }
  // Every byte written is on disk; the file is closed.
  void sync(int64_t times) {
    flush();
    if (times != 0) {
      const struct timespec both[2] = {{static_cast<time_t>(times), 0},
                                       {static_cast<time_t>(times), 0}};
      if (::futimens(fd_, both) != 0) fail("set the times of", path_);
    }
    if (::fsync(fd_) != 0) fail("sync", path_);
    const int status = ::close(fd_);
    fd_ = -1;
    if (status != 0) fail("close", path_);
  }
  void keep() {
    kept_ = true;
    forgetUnfinished(slot_);
    slot_ = kUnfinishedSlots;
  }
  const std::string& path() const { return path_; }

 private:
  static constexpr size_t kBufferBytes = 64 * 1024;
  void flush() {
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void writeAll(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t wrote = ::write(fd_, data, size);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail("write", path_);
      }
      data += wrote;
      size -= static_cast<size_t>(wrote);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  size_t slot_ = kUnfinishedSlots;  // where the path is noted as unfinished
  std::string buffer_;
};

namespace {

// One message's bytes as mboxrd holds them: LF line ends, ">*From " lines
// quoted, the Status field after the header block's last field, and an
// empty line after the message.
class MboxMessageSink final : public ByteSink {
 public:
  MboxMessageSink(FileSink& out, bool read)
      : out_(out), status_(read ? "Status: RO\n" : "Status: O\n") {}

  using ByteSink::write;
  void write(const char* data, size_t size) override {
    for (size_t i = 0; i < size;) {
      if (!pendingCr_ && !atLineStart_) {
        // Inside a line nothing is quoted: the bytes up to its end go as
        // they are, in one piece.
        const size_t end = lineEnd(data, i, size);
        if (end > i) {
          out_.write(data + i, end - i);
          i = end;
          continue;
        }
      }
      const char c = data[i++];
      if (pendingCr_) {
        pendingCr_ = false;
        if (c == '\n') {
          newline();
          continue;
        }
        character('\r');
      }
      if (c == '\r') {
        pendingCr_ = true;
      } else if (c == '\n') {
        newline();
      } else {
        character(c);
      }
    }
  }

  void finish() {
    if (pendingCr_) character('\r');
    pendingCr_ = false;
    if (!atLineStart_ || quotes_ > 0 || fromMatched_ > 0) {
      flushPrefix();
      out_.put('\n');
    }
    if (header_) out_.write(status_);  // a message with no body
    out_.put('\n');
  }

 private:
  // The offset of the first CR or LF in data from begin on, or size.
  static size_t lineEnd(const char* data, size_t begin, size_t size) {
    const char* from = data + begin;
    const size_t left = size - begin;
    const void* lf = std::memchr(from, '\n', left);
    const size_t toLf = lf ? static_cast<const char*>(lf) - from : left;
    const void* cr = std::memchr(from, '\r', toLf);
    return begin + (cr ? static_cast<const char*>(cr) - from : toLf);
  }

  void character(char c) {
    if (atLineStart_) {
      static constexpr char kFrom[] = "From ";
      if (fromMatched_ == 0 && c == '>') {
        ++quotes_;
        return;
      }
      if (kFrom[fromMatched_] == c) {
        if (++fromMatched_ == 5) {
          out_.put('>');
          flushPrefix();
        }
        return;
      }
      flushPrefix();
    }
    out_.put(c);
  }
  void flushPrefix() {
    for (; quotes_ > 0; --quotes_) out_.put('>');
    out_.write("From ", fromMatched_);
    fromMatched_ = 0;
    atLineStart_ = false;
  }
  void newline() {
    if (atLineStart_ && quotes_ == 0 && fromMatched_ == 0 && header_) {
      out_.write(status_);
      header_ = false;
    }
    flushPrefix();
    out_.put('\n');
    atLineStart_ = true;
  }

  FileSink& out_;
  const std::string status_;
  bool pendingCr_ = false;
  bool atLineStart_ = true;
  size_t quotes_ = 0;       // ">" at the start of the line so far
  size_t fromMatched_ = 0;  // bytes of "From " after them
  bool header_ = true;
};

std::string fromLine(const ExportEnvelope& envelope) {
  std::string sender = envelope.sender.empty() ? "MAILER-DAEMON" : envelope.sender;
  for (char& c : sender) {
    if (static_cast<unsigned char>(c) <= 32 || c == 127) c = '_';
  }
  const time_t when = static_cast<time_t>(envelope.receivedAt);
  struct tm utc;
  char date[64] = "Thu Jan  1 00:00:00 1970";
  if (gmtime_r(&when, &utc)) std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &utc);
  return "From " + sender + " " + date + "\n";
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  std::string safe;
  for (const char* p = name; *p; ++p) {
    if (*p == '/') {
      safe += "\\057";
    } else if (*p == ':') {
      safe += "\\072";
    } else {
      safe += *p;
    }
  }
  return safe;
}

// A name no other writer on this host picks: time, microseconds, process,
// a counter and random bits (the Maildir convention).
std::string uniqueName() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random) random = 0;  // the rest is unique
  char name[128];
  std::snprintf(name, sizeof name, "%lld.M%ldP%dQ%lluR%08x.", static_cast<long long>(now.tv_sec),
                now.tv_nsec / 1000, static_cast<int>(::getpid()),
                static_cast<unsigned long long>(++counter), random);
  return name + hostName();
}

}  // namespace

// --- mbox ---

MboxWriter::MboxWriter(std::string path) : path_(std::move(path)) {
  if (::access(path_.c_str(), F_OK) == 0) fail("write", path_, EEXIST);
  file_ = std::make_unique<FileSink>(path_, false);
}

MboxWriter::~MboxWriter() = default;

void MboxWriter::add(const MessageContent& message, const ExportEnvelope& envelope) {
  if (committed_) throw std::logic_error("mbox " + path_ + " is already committed");
  if (spoilt_) throw MessageError("mbox " + path_ + " lost a message part-written");
  spoilt_ = true;
  file_->write(fromLine(envelope));
  MboxMessageSink sink(*file_, envelope.read);
  message.writeTo(sink);
  sink.finish();
  spoilt_ = false;
}

void MboxWriter::commit() {
  if (committed_) return;
  if (spoilt_) throw MessageError("mbox " + path_ + " lost a message part-written");
  file_->sync(0);
  linkInPlace(file_->path(), path_);
  file_->keep();
  committed_ = true;
  syncFolder(parentOf(path_));
}

// --- Maildir++ ---

MaildirWriter::MaildirWriter(std::string root) : root_(std::move(root)) {
  std::error_code error;
  fs::create_directories(root_, error);
  if (error) fail("create the folder", root_, error.value());
  folderPath({});
}

std::string MaildirWriter::folderPath(std::string_view folder) {
  std::string name;
  size_t start = 0;
  while (!folder.empty() && start <= folder.size()) {
    const size_t slash = std::min(folder.find('/', start), folder.size());
    const std::string_view part = folder.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) throw std::invalid_argument("a folder name has an empty part");
    for (const char c : part) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '.' || u < 32 || u == 127) {
        throw std::invalid_argument("a Maildir++ folder name cannot hold \"" + std::string(part) +
                                    "\"");
      }
    }
    name += '.';
    name += modifiedUtf7(part);
  }
  const std::string path = name.empty() ? root_ : root_ + "/" + name;
  if (made_.contains(path)) return path;
  makeFolder(path);
  for (const char* sub : {"tmp", "new", "cur"}) makeFolder(path + "/" + sub);
  if (!name.empty()) {
    const std::string marker = path + "/maildirfolder";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("create", marker);
    ::close(fd);
  }
  made_.insert(path);
  return path;
}

std::string MaildirWriter::add(const MessageContent& message, const ExportEnvelope& envelope,
                               std::string_view folder) {
  const std::string path = folderPath(folder);
  const std::string name = uniqueName();
  FileSink file(path + "/tmp/" + name, true);
  message.writeTo(file);
  file.sync(envelope.receivedAt);
  const std::string target = envelope.read ? path + "/cur/" + name + ":2,S" : path + "/new/" + name;
  if (::rename(file.path().c_str(), target.c_str()) != 0) fail("move the message to", target);
  file.keep();
  syncFolder(parentOf(target));
  return target;
}

// --- EML ---

void writeEml(const std::string& path, const MessageContent& message,
              const ExportEnvelope& envelope) {
  if (::access(path.c_str(), F_OK) == 0) fail("write", path, EEXIST);
  FileSink file(path, false);
  message.writeTo(file);
  file.sync(envelope.receivedAt);
  linkInPlace(file.path(), path);
  file.keep();
  syncFolder(parentOf(path));
}

void removeUnfinishedFiles() noexcept {
  for (size_t slot = 0; slot < kUnfinishedSlots; ++slot) {
    if (unfinishedUsed[slot]) ::unlink(unfinishedPaths[slot]);
  }
}

// --- folder names ---

std::string modifiedUtf7(std::string_view name) {
  if (!isValidUtf8(name)) {
    throw std::invalid_argument("a folder name is not UTF-8: " + std::string(name));
  }
  return encodeModifiedUtf7(name);
}

}  // namespace postrix::message

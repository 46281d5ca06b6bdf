// The mbox, Maildir++ and EML readers (Import.h).
#include "message/Import.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string_view>

#include "message/Error.h"
#include "message/ModifiedUtf7.h"

namespace postrix::message {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
  throw MessageError("cannot " + what + " " + path + ": " + std::strerror(error));
}

// Bytes looked at the start of a line to classify it: a quoted From_ line's
// ">" run or a header field's name longer than this is neither.
constexpr size_t kLookahead = 4096;
// Bytes kept of a field an mbox writer added (its flags are short).
constexpr size_t kFieldBytes = 4096;

// A file read forward through a buffer, from any offset, up to a fixed end.
// Its reads start small and double up to kChunkBytes, so reading a short
// message out of a large file reads little past its end.
class BufferedFile {
 public:
  BufferedFile(int fd, uint64_t end)
      : fd_(fd), end_(end), buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  void seek(uint64_t offset) {
    base_ = offset;
    begin_ = limit_ = 0;
  }
  uint64_t offset() const { return base_ + begin_; }
  // At least want bytes from offset() when the file has them (want is at
  // most kChunkBytes), else what is left.
  std::string_view peek(size_t want) {
    if (limit_ - begin_ < want && base_ + limit_ < end_) fill(want);
    return std::string_view(buffer_.get() + begin_, limit_ - begin_);
  }
  void consume(size_t count) { begin_ += count; }

 private:
  void fill(size_t want) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, limit_ - begin_);
    base_ += begin_;
    limit_ -= begin_;
    begin_ = 0;
    if (capacity_ < kChunkBytes && capacity_ < limit_ + step_) {
      const size_t grown = std::min(std::max(capacity_ * 2, limit_ + step_), kChunkBytes);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(larger.get(), buffer_.get(), limit_);
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
    while (limit_ < want && base_ + limit_ < end_) {
      const size_t room = std::min<uint64_t>(
          {capacity_ - limit_, end_ - base_ - limit_, std::max(want - limit_, step_)});
      step_ = std::min(step_ * 2, kChunkBytes);
      const ssize_t got = ::pread(fd_, buffer_.get() + limit_, room, base_ + limit_);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw MessageError(std::string("cannot read the mbox file: ") + std::strerror(errno));
      }
      if (got == 0) {
        end_ = base_ + limit_;  // the file shrank
        break;
      }
      limit_ += static_cast<size_t>(got);
    }
  }

  int fd_;
  uint64_t end_;
  size_t capacity_ = 16 * 1024;  // of buffer_, up to kChunkBytes
  std::unique_ptr<char[]> buffer_;
  size_t step_ = 16 * 1024;  // bytes the next read asks for at least
  uint64_t base_ = 0;        // file offset of buffer_[0]
  size_t begin_ = 0;
  size_t limit_ = 0;
};

bool isFieldAdded(std::string_view name) {
  for (const char* added : {"status", "x-status", "x-keywords", "x-uid", "content-length"}) {
    if (name.size() == std::strlen(added) && strncasecmp(name.data(), added, name.size()) == 0) {
      return true;
    }
  }
  return false;
}

size_t emptyLineLength(std::string_view line) {
  if (line.starts_with('\n')) return 1;
  if (line.starts_with("\r\n")) return 2;
  return 0;
}

}  // namespace

// One pass over a message of an mbox file: from its first byte after the
// From_ line to its end (the next From_ line after an empty line, or the
// end of the file), giving the bytes to store. An empty line is held back
// until the line after it shows it is not the separator before a From_ line.
class MboxReader::Scan {
 public:
  Scan(int fd, uint64_t fileSize, uint64_t start, MboxQuoting quoting, bool afterFromLine,
       bool collect)
      : in_(fd, fileSize), quoting_(quoting), afterEmpty_(afterFromLine), collect_(collect) {
    in_.seek(start);
  }

  // Writes up to capacity bytes of the message to out (nowhere when out is
  // null); answers how many, fewer than capacity only at the message's end.
  size_t produce(char* out, size_t capacity) {
    size_t count = 0;
    while (count < capacity && !done_) {
      if (holdAt_ < hold_.size()) {
        const size_t take = std::min(capacity - count, hold_.size() - holdAt_);
        if (out) std::memcpy(out + count, hold_.data() + holdAt_, take);
        count += take;
        holdAt_ += take;
        continue;
      }
      if (atLineStart_) {
        startLine();
        continue;
      }
      const std::string_view bytes = in_.peek(1);
      if (bytes.empty()) {
        finish();
        break;
      }
      const void* newline = std::memchr(bytes.data(), '\n', bytes.size());
      size_t take = newline ? static_cast<const char*>(newline) - bytes.data() + 1 : bytes.size();
      if (drop_) {
        if (collect_ && fields_.back().size() < kFieldBytes) {
          fields_.back().append(bytes.data(), std::min(take, kFieldBytes - fields_.back().size()));
        }
      } else {
        take = std::min(take, capacity - count);
        if (out) std::memcpy(out + count, bytes.data(), take);
        count += take;
      }
      in_.consume(take);
      if (bytes[take - 1] == '\n') {
        atLineStart_ = true;
        ++lines_;
      }
    }
    return count;
  }

  bool done() const { return done_; }
  // Where the message ends in the file: its separator's From_ line, or the
  // end of the file. Known once done().
  uint64_t end() const { return end_; }
  // The lines read, the separator's empty line included.
  uint64_t lines() const { return lines_; }
  // The fields an mbox writer added, each with its continuation lines.
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  void startLine() {
    const std::string_view line = in_.peek(kLookahead);
    if (line.empty()) {
      finish();  // an empty line at the end is the last separator
      return;
    }
    if (const size_t length = emptyLineLength(line)) {
      hold_ = separator_;  // the empty line before this one is the message's
      holdAt_ = 0;
      separator_.assign(line.data(), length);
      in_.consume(length);
      ++lines_;
      header_ = false;
      afterEmpty_ = true;
      return;
    }
    if (afterEmpty_ && line.starts_with("From ")) {
      done_ = true;
      end_ = in_.offset();
      return;
    }
    hold_ = separator_;
    holdAt_ = 0;
    separator_.clear();
    afterEmpty_ = false;
    atLineStart_ = false;

    const size_t lineLength = std::min(line.find('\n'), line.size());
    drop_ = false;
    if (header_) {
      if (line[0] == ' ' || line[0] == '\t') {
        drop_ = lastDropped_;
      } else {
        const size_t colon = line.substr(0, lineLength).find(':');
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        drop_ = lastDropped_ = colon != std::string_view::npos && isFieldAdded(name);
        if (drop_ && collect_) fields_.emplace_back();
      }
    }
    if (!drop_) {
      size_t quotes = 0;
      while (quotes < lineLength && line[quotes] == '>') ++quotes;
      if (quotes > 0 && (quotes == 1 || quoting_ == MboxQuoting::kMboxrd) &&
          line.substr(quotes).starts_with("From ")) {
        in_.consume(1);
      }
    }
  }

  void finish() {
    done_ = true;
    end_ = in_.offset();
  }

  BufferedFile in_;
  MboxQuoting quoting_;
  bool afterEmpty_;
  bool collect_;
  bool atLineStart_ = true;
  bool header_ = true;
  bool drop_ = false;
  bool lastDropped_ = false;
  bool done_ = false;
  uint64_t end_ = 0;
  uint64_t lines_ = 0;
  std::string separator_;  // an empty line held back
  std::string hold_;       // bytes released, to go out before the next line
  size_t holdAt_ = 0;
  std::vector<std::string> fields_;
};

namespace {

// The bytes of an mbox message, made again by a Scan whenever a read does
// not continue the one before.
class MboxContent final : public PartSource {
 public:
  MboxContent(int fd, uint64_t fileSize, uint64_t start, MboxQuoting quoting, bool afterFromLine,
              uint64_t size)
      : fd_(fd),
        fileSize_(fileSize),
        start_(start),
        quoting_(quoting),
        afterFromLine_(afterFromLine),
        size_(size) {}

  size_t read(uint64_t offset, void* buffer, size_t size) override {
    if (offset >= size_) return 0;
    if (!scan_ || offset < produced_) {
      scan_ = std::make_unique<MboxReader::Scan>(fd_, fileSize_, start_, quoting_, afterFromLine_,
                                                 false);
      produced_ = 0;
    }
    if (produced_ < offset) produced_ += scan_->produce(nullptr, offset - produced_);
    const size_t want = std::min<uint64_t>(size, size_ - offset);
    const size_t got = produced_ == offset ? scan_->produce(static_cast<char*>(buffer), want) : 0;
    produced_ += got;
    if (got < want) throw MessageError("the mbox file changed while it was read");
    return got;
  }

 private:
  int fd_;
  uint64_t fileSize_;
  uint64_t start_;
  MboxQuoting quoting_;
  bool afterFromLine_;
  uint64_t size_;
  std::unique_ptr<MboxReader::Scan> scan_;
  uint64_t produced_ = 0;
};

// The flags of the fields an mbox writer added.
void readAddedFields(const std::vector<std::string>& fields, ImportEnvelope& envelope) {
  for (const std::string& field : fields) {
    const size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    const std::string value = field.substr(colon + 1);
    if (strcasecmp(name.c_str(), "status") == 0) {
      envelope.read = value.find('R') != std::string::npos;
    } else if (strcasecmp(name.c_str(), "x-status") == 0) {
      envelope.answered = value.find('A') != std::string::npos;
      envelope.flagged = value.find('F') != std::string::npos;
      envelope.draft = value.find('T') != std::string::npos;
      envelope.deleted = value.find('D') != std::string::npos;
    } else if (strcasecmp(name.c_str(), "x-keywords") == 0) {
      std::string word;
      for (const char c : value + " ") {
        if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (!word.empty()) envelope.keywords.push_back(word);
          word.clear();
        } else {
          word += c;
        }
      }
    }
  }
}

// A message file read with pread.
class FileContent final : public PartSource {
 public:
  FileContent(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileContent() override { ::close(fd_); }
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd_, static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        fail("read", path_);
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
  std::string path_;
};

// Opens one message file: its content, size and modification time, or the
// problem that keeps it from being read. With noLinks a symbolic link is
// refused, so a tree cannot make the import read a file outside it.
std::unique_ptr<PartSource> openMessageFile(const std::string& path, bool noLinks, uint64_t* size,
                                            int64_t* mtime, std::string* problem) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noLinks ? O_NOFOLLOW : 0));
  if (fd < 0) {
    *problem = errno == ELOOP ? "a symbolic link, not a message file"
                              : std::string("cannot open it: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    *problem = "not a regular file";
    return nullptr;
  }
  *size = static_cast<uint64_t>(info.st_size);
  *mtime = info.st_mtim.tv_sec;
  if (*size == 0) *problem = "an empty file";
  return std::make_unique<FileContent>(fd, path);
}

int monthOf(std::string_view word) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (word.size() < 3) return -1;
  for (int i = 0; i < 12; ++i) {
    if (strncasecmp(word.data(), kMonths[i], 3) == 0) return i;
  }
  return -1;
}

bool allDigits(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// --- mbox ---

MboxReader::MboxReader(const std::string& path, MboxQuoting quoting)
    : path_(path), quoting_(quoting) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) fail("open", path);
  struct stat info;
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw MessageError("cannot read " + path + ": not a regular file");
  }
  fileSize_ = static_cast<uint64_t>(info.st_size);
}

MboxReader::~MboxReader() {
  content_.reset();
  ::close(fd_);
}

bool MboxReader::next() {
  content_.reset();
  envelope_ = {};
  problem_.clear();
  size_ = 0;
  BufferedFile in(fd_, fileSize_);
  in.seek(position_);
  if (!started_) {
    started_ = true;
    // Empty lines before the first message belong to none.
    for (size_t length; (length = emptyLineLength(in.peek(2))) != 0;) {
      in.consume(length);
      ++line_;
    }
    position_ = in.offset();
  }
  std::string_view line = in.peek(kLookahead);
  if (line.empty()) return false;

  const uint64_t firstLine = line_;
  const bool fromLine = line.starts_with("From ");
  if (fromLine) {
    const size_t newline = line.find('\n');
    std::string_view text =
        line.substr(5, newline == std::string_view::npos ? newline : newline - 5);
    if (text.ends_with('\r')) text.remove_suffix(1);
    while (text.starts_with(' ')) text.remove_prefix(1);
    const size_t blank = std::min(text.find(' '), text.size());
    envelope_.sender = std::string(text.substr(0, blank));
    if (envelope_.sender == "MAILER-DAEMON") envelope_.sender.clear();
    envelope_.receivedAt = parseFromLineDate(text.substr(blank));
    // The rest of a From_ line longer than the look-ahead is skipped.
    for (size_t skip = line.size();;) {
      const size_t at = line.find('\n');
      if (at != std::string_view::npos) {
        in.consume(at + 1);
        break;
      }
      in.consume(skip);
      line = in.peek(kLookahead);
      if (line.empty()) break;
      skip = line.size();
    }
    ++line_;
  }
  const uint64_t start = in.offset();
  Scan scan(fd_, fileSize_, start, quoting_, fromLine, true);
  while (!scan.done()) size_ += scan.produce(nullptr, std::numeric_limits<size_t>::max());
  readAddedFields(scan.fields(), envelope_);
  envelope_.origin = path_ + ":" + std::to_string(firstLine);
  position_ = scan.end();
  line_ += scan.lines();
  if (!fromLine) {
    problem_ = "no From_ line before line " + std::to_string(firstLine) +
               ": not a message of an mbox file";
  } else if (size_ == 0) {
    problem_ = "an empty message";
  }
  // Read again, the message ends where this pass found its end: there the
  // file ends for it, with the same bytes.
  content_ = std::make_unique<MboxContent>(fd_, position_, start, quoting_, fromLine, size_);
  return true;
}

PartSource& MboxReader::content() {
  if (!content_) throw std::logic_error("no current message");
  return *content_;
}

// --- Maildir++ ---

struct MaildirReader::Entry {
  std::string path;
  std::string name;
  std::string folder;
  bool cur = false;
};

namespace {

// One dot-separated part of a Maildir++ folder name, from modified UTF-7
// to UTF-8; the part as it stands when it is no valid modified UTF-7 or
// names a control character.
std::string maildirFolderPart(std::string_view part) {
  const std::optional<std::string> decoded = decodeModifiedUtf7(part);
  if (!decoded) return std::string(part);
  for (const char c : *decoded) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string(part);
  }
  return *decoded;
}

bool isMaildir(const fs::path& folder) {
  std::error_code error;
  return fs::is_directory(folder / "cur", error) || fs::is_directory(folder / "new", error);
}

// The leading number of a Maildir file name (its delivery time), for order.
uint64_t leadingNumber(std::string_view name) {
  uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9' || value > UINT64_MAX / 10 - 10) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// Where a file name sorts among the messages of its folder: the time of
// delivery it starts with, and the microseconds after it ("1700000000.M93P...")
// when the name has them.
std::pair<uint64_t, uint64_t> deliveryOrder(std::string_view name) {
  const uint64_t seconds = leadingNumber(name);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.substr(dot + 1, 1) != "M") return {seconds, 0};
  return {seconds, leadingNumber(name.substr(dot + 2))};
}

}  // namespace

MaildirReader::MaildirReader(const std::string& root) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    throw MessageError("cannot read " + root + ": " +
                       (error ? error.message() : std::string("not a folder")));
  }
  std::vector<std::pair<std::string, fs::path>> folders;
  if (isMaildir(root)) folders.emplace_back("", root);
  std::vector<std::pair<std::string, fs::path>> subfolders;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 2 || name[0] != '.' || name == ".." || !it->is_directory(error) ||
        !isMaildir(it->path())) {
      continue;
    }
    std::string folder;
    size_t start = 1;
    for (;;) {
      const size_t dot = name.find('.', start);
      if (!folder.empty() || start > 1) folder += '/';
      folder += maildirFolderPart(
          std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    subfolders.emplace_back(folder, it->path());
  }
  if (error) throw MessageError("cannot read " + root + ": " + error.message());
  std::sort(subfolders.begin(), subfolders.end());
  folders.insert(folders.end(), subfolders.begin(), subfolders.end());
  if (folders.empty()) {
    throw MessageError("cannot read " + root + ": no Maildir folder (cur/ and new/) in it");
  }

  for (const auto& [folder, path] : folders) {
    folders_.push_back(folder);
    std::vector<Entry> here;
    for (const char* sub : {"new", "cur"}) {
      const fs::path dir = path / sub;
      if (!fs::is_directory(dir, error)) continue;
      for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.')) continue;
        here.push_back({it->path().string(), name, folder, sub[0] == 'c'});
      }
      if (error) throw MessageError("cannot read " + dir.string() + ": " + error.message());
    }
    std::sort(here.begin(), here.end(), [](const Entry& a, const Entry& b) {
      const auto ka = deliveryOrder(a.name), kb = deliveryOrder(b.name);
      return ka != kb ? ka < kb : a.name < b.name;
    });
    std::move(here.begin(), here.end(), std::back_inserter(entries_));
  }
}

MaildirReader::~MaildirReader() = default;

bool MaildirReader::next() {
  content_.reset();
  envelope_ = {};
  problem_.clear();
  size_ = 0;
  if (next_ == entries_.size()) return false;
  const Entry& entry = entries_[next_++];
  envelope_.folder = entry.folder;
  envelope_.origin = entry.path;
  if (const size_t info = entry.name.rfind(":2,"); info != std::string::npos) {
    for (const char flag : std::string_view(entry.name).substr(info + 3)) {
      switch (flag) {
        case 'S':
          envelope_.read = true;
          break;
        case 'R':
          envelope_.answered = true;
          break;
        case 'F':
          envelope_.flagged = true;
          break;
        case 'T':
          envelope_.deleted = true;
          break;
        case 'D':
          envelope_.draft = true;
          break;
        default:
          break;  // P (passed), keywords a-z and letters of no meaning here
      }
    }
  }
  int64_t mtime = 0;
  content_ = openMessageFile(entry.path, true, &size_, &mtime, &problem_);
  envelope_.receivedAt = mtime > 0 ? mtime : static_cast<int64_t>(leadingNumber(entry.name));
  return true;
}

PartSource& MaildirReader::content() {
  if (!content_) throw std::logic_error("no readable current message");
  return *content_;
}

// --- EML ---

EmlReader::EmlReader(std::vector<std::string> paths) : paths_(std::move(paths)) {}

EmlReader::~EmlReader() = default;

bool EmlReader::next() {
  content_.reset();
  envelope_ = {};
  problem_.clear();
  size_ = 0;
  if (next_ == paths_.size()) return false;
  const std::string& path = paths_[next_++];
  envelope_.origin = path;
  content_ = openMessageFile(path, false, &size_, &envelope_.receivedAt, &problem_);
  return true;
}

PartSource& EmlReader::content() {
  if (!content_) throw std::logic_error("no readable current message");
  return *content_;
}

// --- dates and names ---

int64_t parseFromLineDate(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < text.size();) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t end = std::min(text.find_first_of(" \t", at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  // [weekday] month day hh:mm[:ss] [zone] year [zone]
  size_t i = 0;
  while (i < words.size() && monthOf(words[i]) < 0) ++i;
  if (i + 2 >= words.size()) return 0;
  struct tm when = {};
  when.tm_mon = monthOf(words[i]);
  if (!allDigits(words[i + 1]) || words[i + 1].size() > 2) return 0;
  when.tm_mday = std::stoi(std::string(words[i + 1]));
  int hour = 0, minute = 0, second = 0;
  const std::string clock(words[i + 2]);
  if (std::sscanf(clock.c_str(), "%2d:%2d:%2d", &hour, &minute, &second) < 2) return 0;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  int zoneMinutes = 0;
  bool year = false;
  for (size_t k = i + 3; k < words.size(); ++k) {
    const std::string_view word = words[k];
    if ((word[0] == '+' || word[0] == '-') && word.size() == 5 && allDigits(word.substr(1))) {
      const int value = std::stoi(std::string(word.substr(1)));
      zoneMinutes = (value / 100 * 60 + value % 100) * (word[0] == '-' ? -1 : 1);
    } else if (!year && allDigits(word) && word.size() == 4) {
      when.tm_year = std::stoi(std::string(word)) - 1900;
      year = true;
    }
  }
  if (!year || when.tm_mday < 1 || when.tm_mday > 31 || hour > 23 || minute > 59 || second > 60) {
    return 0;
  }
  const time_t seconds = timegm(&when);
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds) - zoneMinutes * 60;
}

}  // namespace postrix::message

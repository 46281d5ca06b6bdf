// Reading one IMAP command whole: its lines and literals (RFC 3501 4.3,
// LITERAL+ RFC 7888), within the limits (net/Limits.h), each limit
// answered by the RFC's response. The literal that carries an APPEND's
// message is streamed to an unlinked file, so no connection holds a whole
// message in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "imap/server/Incoming.h"
#include "imap/server/Session.h"
#include "net/Log.h"
#include "net/Server.h"

namespace postrix::imap {

namespace {

// The tag of a command's bytes, or "*" when it has none worth answering.
std::string tagOf(std::string_view bytes) {
  const size_t end = bytes.find_first_of(" \r\n");
  std::string_view tag = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
  if (tag.empty() || tag.size() > 64) return "*";
  for (unsigned char c : tag) {
    if (c <= 0x20 || c >= 0x7f || c == '{' || c == '(' || c == ')' || c == '%' || c == '*' ||
        c == '"' || c == '\\' || c == '+') {
      return "*";
    }
  }
  return std::string(tag);
}

// The announcement at the end of line (as literalAtEnd found it) written
// for a literal of no bytes: "{0}", "{0+}", "~{0}".
std::string emptyAnnouncement(const std::string& line, const LiteralAnnouncement& literal) {
  const size_t open = line.rfind(literal.binary ? "~{" : "{");
  return line.substr(0, open) + (literal.binary ? "~{0" : "{0") +
         (literal.synchronizing ? "}" : "+}");
}

int openSpoolFile() {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = std::string(dir) + "/postrix-append-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

size_t SpoolSource::read(uint64_t offset, void* buffer, size_t size) {
  if (offset >= size_) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw engine::EngineError(engine::Errc::kReadFailure,
                                std::string("reading a spooled message: ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Session::Incoming::~Incoming() {
  if (spool >= 0) ::close(spool);
}

asio::awaitable<bool> Session::readCommand(Incoming* incoming) {
  const auto config = connection_.worker().server().config();
  const net::Limits& limits = config->limits;
  connection_.reader().setMaxLine(static_cast<size_t>(limits.lineBytes));
  std::string& bytes = incoming->bytes;
  bytes.clear();
  // Once a limit is passed the rest of the command is read and dropped,
  // and refusal answers it.
  std::optional<std::pair<Status, std::string>> refusal;
  std::string line;
  while (true) {
    connection_.setWaiting(bytes.empty() && !refusal);
    const net::LineReader::Result result = co_await connection_.readLine(&line);
    connection_.setWaiting(false);
    if (result == net::LineReader::Result::kNeedMore) co_return false;
    std::optional<LiteralAnnouncement> literal;
    if (result == net::LineReader::Result::kTooLong) {
      if (bytes.empty()) bytes = line;  // its head: the tag
      if (!refusal) refusal = {Status::kBad, "Command line too long"};
      literal = literalAtEnd(connection_.reader().tooLongTail());
    } else {
      literal = literalAtEnd(line);
      if (!refusal) {
        if (bytes.size() + line.size() + 2 > limits.memoryPerConnection) {
          refusal = {Status::kBad, "Command too large"};
        } else {
          bytes += line;
          bytes += "\r\n";
        }
      }
    }
    if (!literal) break;

    const uint64_t size = literal->size;
    if (!refusal && size > limits.literalBytes) {
      refusal = {Status::kNo, "Literal too large (the limit is " +
                                  std::to_string(limits.literalBytes) + " bytes)"};
    }
    if (refusal) {
      if (literal->synchronizing) break;  // the client waits for "+": it stops here
      // A literal sent without waiting: read and drop it, when it is not
      // beyond reason; else there is no finding the next command.
      if (size > limits.literalBytes * 2 + limits.lineBytes) {
        co_await bye("[TOOBIG] Literal too large");
        co_return false;
      }
      const bool read = co_await connection_.readBytes(size, [](std::string_view) {});
      if (!read) co_return false;
      continue;
    }

    // The literal that holds an APPEND's message goes to a spool file.
    const size_t lineStart = bytes.size() - line.size() - 2;
    const std::string emptied = emptyAnnouncement(line, *literal);
    const bool spool = incoming->spool < 0 && parseAppendStart(bytes).has_value();
    if (!spool && bytes.size() + size > limits.memoryPerConnection) {
      refusal = {Status::kBad, "Command too large"};
      if (literal->synchronizing) break;
      const bool read = co_await connection_.readBytes(size, [](std::string_view) {});
      if (!read) co_return false;
      continue;
    }
    if (literal->synchronizing) {
      const bool sent = co_await send("+ Ready for literal data\r\n");
      if (!sent) co_return false;
    }
    if (spool) {
      incoming->spool = openSpoolFile();
      if (incoming->spool < 0) {
        net::logConnection(connection_.id(), connection_.address(),
                           std::string("cannot spool a message: ") + std::strerror(errno));
        refusal = {Status::kNo, "[SERVERBUG] Cannot take the message now"};
      }
      bool written = true;
      const bool read = co_await connection_.readBytes(size, [&](std::string_view chunk) {
        if (incoming->spool < 0 || !written) return;
        size_t done = 0;
        while (done < chunk.size()) {
          const ssize_t n = ::write(incoming->spool, chunk.data() + done, chunk.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            written = false;
            return;
          }
          done += static_cast<size_t>(n);
        }
      });
      if (!read) co_return false;
      if (!written && !refusal) refusal = {Status::kNo, "[SERVERBUG] Cannot take the message now"};
      bytes.resize(lineStart);
      bytes += emptied;
      bytes += "\r\n";
      incoming->spoolSize = size;
    } else {
      const bool read =
          co_await connection_.readBytes(size, [&](std::string_view chunk) { bytes += chunk; });
      if (!read) co_return false;
    }
  }
  if (refusal) {
    const std::string tag = tagOf(bytes);
    co_await finish(tag, refusal->first, "TOOBIG", refusal->second);
    incoming->refused = true;
  }
  co_return true;
}

}  // namespace postrix::imap

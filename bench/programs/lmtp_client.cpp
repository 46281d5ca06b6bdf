// postrix-bench-lmtp: the benchmarks' LMTP client (RFC 2033), the same for
// every server it is timed against.
//
//   postrix-bench-lmtp --connect HOST:PORT [--connections N] [--count N]
//                      [--from ADDR] [--each] -r ADDR... -m FILE...
//
// Opens N connections (1 by default), greets each with LHLO, and then
// delivers COUNT messages (1 by default) over them together, as fast as
// they are answered: each connection takes the next message (the files -m
// names, in turn) to all the recipients -r names, or with --each to the
// next one of them in turn. A message is two writes,
// each one send(): MAIL, the RCPTs and DATA pipelined, then the message,
// dot-stuffed, with its final dot; TCP_NODELAY is set. Every recipient
// must be answered 250.
//
// Prints "seconds S" (from the moment every connection is greeted to the
// last reply) and exits 0; on any failure prints why on stderr and exits 1.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string host;
  std::string port;
  unsigned connections = 1;
  uint64_t count = 1;
  std::string from = "bench@example.org";
  bool each = false;
  std::vector<std::string> recipients;
  std::vector<std::string> messages;  // dot-stuffed, with the final ".\r\n"
};

// The message as DATA sends it: lines ending in CRLF, a leading dot doubled,
// the final dot line after it.
std::string stuffed(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Connection {
 public:
  explicit Connection(const Options& options) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found)) {
      throw std::runtime_error(std::string("cannot resolve ") + options.host + ": " +
                               gai_strerror(rc));
    }
    fd_ = ::socket(found->ai_family, SOCK_STREAM, 0);
    const int rc = fd_ < 0 ? -1 : ::connect(fd_, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (rc != 0) throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
      done += static_cast<size_t>(n);
    }
  }

  // One reply, its continuation lines read and dropped; answers its code.
  int reply(std::string* text = nullptr) {
    for (;;) {
      const std::string line = readLine();
      if (line.size() < 4) throw std::runtime_error("short reply: " + line);
      if (line[3] == '-') continue;
      if (text) *text = line;
      return std::atoi(line.substr(0, 3).c_str());
    }
  }

  void expect(int code, const char* step) {
    std::string text;
    if (reply(&text) != code) {
      throw std::runtime_error(std::string(step) + " answered: " + text);
    }
  }

 private:
  std::string readLine() {
    for (;;) {
      const size_t end = buffer_.find("\r\n", start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 2;
        return line;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the server closed the connection");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  size_t start_ = 0;
};

void usage() {
  std::fputs(
      "usage: postrix-bench-lmtp --connect HOST:PORT [--connections N] [--count N]"
      " [--from ADDR] [--each] -r ADDR... -m FILE...\n",
      stderr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--each") {
      options.each = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const std::string value = argv[++i];
    if (arg == "--connect") {
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos) usage();
      options.host = value.substr(0, colon);
      options.port = value.substr(colon + 1);
    } else if (arg == "--connections") {
      options.connections = static_cast<unsigned>(std::stoul(value));
    } else if (arg == "--count") {
      options.count = std::stoull(value);
    } else if (arg == "--from") {
      options.from = value;
    } else if (arg == "-r") {
      options.recipients.push_back(value);
    } else if (arg == "-m") {
      options.messages.push_back(stuffed(readFile(value)));
    } else {
      usage();
    }
  }
  if (options.host.empty() || options.recipients.empty() || options.messages.empty() ||
      options.connections == 0) {
    usage();
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // The commands before each message, and how many recipients they name.
  const std::string mail = "MAIL FROM:<" + options.from + ">\r\n";
  std::vector<std::string> envelopes;
  if (options.each) {
    for (const std::string& to : options.recipients) {
      envelopes.push_back(mail + "RCPT TO:<" + to + ">\r\nDATA\r\n");
    }
  } else {
    std::string all = mail;
    for (const std::string& to : options.recipients) all += "RCPT TO:<" + to + ">\r\n";
    envelopes.push_back(all + "DATA\r\n");
  }
  const size_t recipients = options.each ? 1 : options.recipients.size();

  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::barrier ready(static_cast<std::ptrdiff_t>(options.connections) + 1);
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < options.connections; ++c) {
    threads.emplace_back([&] {
      try {
        std::unique_ptr<Connection> link;
        try {
          link = std::make_unique<Connection>(options);
          link->expect(220, "the greeting");
          link->send("LHLO bench.example.org\r\n");
          link->expect(250, "LHLO");
        } catch (...) {
          ready.arrive_and_drop();
          throw;
        }
        ready.arrive_and_wait();
        for (uint64_t n = next++; n < options.count && !failed; n = next++) {
          link->send(envelopes[n % envelopes.size()]);
          link->expect(250, "MAIL");
          for (size_t r = 0; r < recipients; ++r) link->expect(250, "RCPT");
          link->expect(354, "DATA");
          link->send(options.messages[n % options.messages.size()]);
          for (size_t r = 0; r < recipients; ++r) {
            link->expect(250, "the end of the message");
          }
        }
        link->send("QUIT\r\n");
        link->reply();
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) std::fprintf(stderr, "postrix-bench-lmtp: %s\n", e.what());
      }
    });
  }
  ready.arrive_and_wait();
  const auto start = std::chrono::steady_clock::now();
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (failed) return 1;
  std::printf("seconds %.6f\n", elapsed.count());
  return 0;
}

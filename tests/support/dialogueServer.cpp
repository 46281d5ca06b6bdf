// A test server around the SMTP and LMTP dialogues, so that real clients
// (Postfix's LMTP client, swaks, Python's smtplib) can talk to them: one
// thread per connection on a loopback port, plain TCP only. It stands in
// for nothing shipped; the servers proper are built on net/.
//
//   postrix-dialogue-testd lmtp|submission DIR ADDRESS...
//
// prints the port it listens on, then takes mail for the ADDRESSes (others
// are refused 550 5.1.1) and stores each message as DIR/N.eml, its Received
// line first, with DIR/N.env holding the sender and the recipients, one a
// line. Submission signs in alice with the password "secret", who may send
// as alice@ any domain. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "smtp/Server.h"

namespace {

using namespace postrix::smtp;

std::string folder;
std::set<std::string> known;
std::atomic<int> sequence{0};

class FileSink : public MessageSink {
 public:
  explicit FileSink(const Transaction& transaction)
      : number_(++sequence), transaction_(transaction) {
    temporary_ = folder + "/." + std::to_string(number_) + ".part";
    out_.open(temporary_, std::ios::binary);
    out_ << transaction.received;
  }
  ~FileSink() override {
    if (!committed_) std::remove(temporary_.c_str());
  }
  void write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) throw Refusal(Verdict::kInsufficientStorage);
  }
  std::vector<Verdict> commit() override {
    out_.close();
    const std::string base = folder + "/" + std::to_string(number_);
    std::ofstream envelope(base + ".env", std::ios::binary);
    envelope << transaction_.sender << "\n";
    for (const std::string& recipient : transaction_.recipients) envelope << recipient << "\n";
    envelope.close();
    if (!out_ || !envelope || std::rename(temporary_.c_str(), (base + ".eml").c_str()) != 0) {
      throw Refusal(Verdict::kTemporaryFailure);
    }
    committed_ = true;
    return std::vector<Verdict>(transaction_.recipients.size(), Verdict::kOk);
  }

 private:
  int number_;
  Transaction transaction_;
  std::string temporary_;
  std::ofstream out_;
  bool committed_ = false;
};

class Owner : public ServerOwner {
 public:
  Verdict authenticate(std::string_view user, std::string_view password) override {
    return user == "alice" && password == "secret" ? Verdict::kOk : Verdict::kNotAllowed;
  }
  Verdict checkSender(const Transaction& transaction) override {
    return transaction.sender.starts_with("alice@") ? Verdict::kOk : Verdict::kNotAllowed;
  }
  Verdict checkRecipient(const Transaction&, const std::string& address) override {
    return known.count(address) ? Verdict::kOk : Verdict::kUnknownUser;
  }
  std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) override {
    return std::make_unique<FileSink>(transaction);
  }
  std::string newTraceId() override { return "D" + std::to_string(++traces_); }

 private:
  std::atomic<int> traces_{0};
};

Owner owner;

bool writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void serve(int fd, Protocol protocol) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Link link;
  link.hostname = "po.postrix.test";
  link.peerAddress = "127.0.0.1";
  link.loopback = true;
  ServerDialogue dialogue(protocol, link, owner);
  std::vector<char> buffer(64 * 1024);
  while (writeAll(fd, dialogue.takeOutput()) && !dialogue.closed()) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    dialogue.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "lmtp") != 0 && std::strcmp(argv[1], "submission") != 0)) {
    std::fprintf(stderr, "usage: %s lmtp|submission DIR ADDRESS...\n", argv[0]);
    return 2;
  }
  const Protocol protocol =
      std::strcmp(argv[1], "lmtp") == 0 ? Protocol::kLmtp : Protocol::kSubmission;
  folder = argv[2];
  for (int i = 3; i < argc; ++i) known.insert(argv[i]);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  while (true) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve, fd, protocol).detach();
  }
}

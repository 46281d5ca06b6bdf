// A test server around the SMTP and LMTP dialogues, so that real clients
// (Postfix's LMTP client, swaks, Python's smtplib) can talk to them, and a
// sender around the relay's client dialogue, so that it can talk to real
// servers: plain TCP on loopback, one thread per connection. It stands in
// for nothing shipped; the servers proper are built on net/.
//
//   postrix-dialogue-testd lmtp|submission DIR ADDRESS...
//
// prints the port it listens on, then takes mail for the ADDRESSes (others
// are refused 550 5.1.1) and stores each message as DIR/N.eml, its Received
// line first, with DIR/N.env holding the sender and the recipients, one a
// line. Submission signs in alice with the password "secret", who may send
// as alice@ any domain. Runs until killed.
//
//   postrix-dialogue-testd send PORT SENDER RECIPIENT... <MESSAGE
//
// hands the message to the SMTP server on 127.0.0.1:PORT and prints one
// line per recipient: the address, delivered, temporary or permanent, and
// the reply. AUTH PLAIN when POSTRIX_RELAY_USER and POSTRIX_RELAY_PASSWORD
// are set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "smtp/Client.h"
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

const char* outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDelivered:
      return "delivered";
    case Outcome::kTemporary:
      return "temporary";
    case Outcome::kPermanent:
      return "permanent";
    case Outcome::kPending:
      break;
  }
  return "pending";
}

int send(int argc, char** argv) {
  ClientConfig config;
  config.heloName = "po.postrix.test";
  config.loopback = true;
  if (const char* user = std::getenv("POSTRIX_RELAY_USER")) config.user = user;
  if (const char* password = std::getenv("POSTRIX_RELAY_PASSWORD")) config.password = password;
  OutgoingMessage message;
  message.sender = argv[3];
  for (int i = 4; i < argc; ++i) message.recipients.push_back(argv[i]);
  const std::string body((std::istreambuf_iterator<char>(std::cin)),
                         std::istreambuf_iterator<char>());
  message.size = body.size();
  for (const char c : body) message.eightBit |= static_cast<unsigned char>(c) >= 0x80;
  ClientDialogue client(config, message);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    client.connectionLost();
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::vector<char> buffer(64 * 1024);
  while (client.step() != ClientDialogue::Step::kDone) {
    if (client.step() == ClientDialogue::Step::kSendData) {
      for (size_t at = 0; at < body.size(); at += 16 * 1024) {
        client.writeData(std::string_view(body).substr(at, 16 * 1024));
        if (!writeAll(fd, client.takeOutput())) break;
      }
      client.endData();
    }
    if (client.step() == ClientDialogue::Step::kStartTls) {
      std::fprintf(stderr, "no TLS in this tool\n");
      client.connectionLost();
      break;
    }
    if (!writeAll(fd, client.takeOutput())) {
      client.connectionLost();
      break;
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      client.connectionLost();
      break;
    }
    client.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  writeAll(fd, client.takeOutput());  // QUIT
  ::close(fd);
  for (const RecipientResult& result : client.results()) {
    const std::string reply = std::to_string(result.reply.code) + " " + result.reply.text();
    std::printf("%s %s %s\n", result.address.c_str(), outcomeName(result.outcome), reply.c_str());
  }
  if (!client.failure().empty()) std::fprintf(stderr, "%s\n", client.failure().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "send") == 0) return send(argc, argv);
  if (argc < 3 || (std::strcmp(argv[1], "lmtp") != 0 && std::strcmp(argv[1], "submission") != 0)) {
    std::fprintf(stderr,
                 "usage: %s lmtp|submission DIR ADDRESS...\n"
                 "       %s send PORT SENDER RECIPIENT... <MESSAGE\n",
                 argv[0], argv[0]);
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

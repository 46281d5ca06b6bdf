// The shared server (net/Server.h) with a small line protocol on a real
// loopback socket: sessions on worker threads, the stop that tells every
// client BYE, the limit of connections per address, the idle logout and
// the bounded reader behind a socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/Server.h"

namespace postrix::net {
namespace {

// Answers each line with "echo LINE"; "quit" ends the session; a line too
// long is "too long"; a stop or the idle limit is told "BYE".
class EchoProtocol final : public Protocol {
 public:
  std::shared_ptr<void> openWorker(Worker&) override { return std::make_shared<int>(0); }
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) override {
    co_await connection->write("HELLO\r\n");
    std::string line;
    while (true) {
      connection->setWaiting(true);
      const LineReader::Result result = co_await connection->readLine(&line);
      connection->setWaiting(false);
      if (result == LineReader::Result::kNeedMore) {
        if (connection->stopRequested() || connection->timedOut())
          co_await connection->write("BYE\r\n");
        co_return;
      }
      if (result == LineReader::Result::kTooLong) {
        co_await connection->write("too long\r\n");
        continue;
      }
      if (line == "quit") co_return;
      co_await connection->write("echo " + line + "\r\n");
    }
  }
  std::string tooManyConnections() override { return "FULL\r\n"; }
};

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The next line, or "<closed>".
  std::string line() {
    while (true) {
      const size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "<closed>";
      buffer_.append(chunk, n);
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

class ServerTest : public testing::Test {
 protected:
  void start(Limits limits = {}) {
    ServerConfig config;
    config.postOffice = "unused";
    config.listen.push_back(parseEndpoint("127.0.0.1:0", false));
    config.workers = 3;
    config.limits = limits;
    server_ = std::make_unique<Server>(config, protocol_);
    server_->bind();
    port_ = server_->bound().at(0).port;
    thread_ = std::thread([this] { status_ = server_->run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int stop() {
    server_->stop();
    thread_.join();
    return status_;
  }
  EchoProtocol protocol_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  int status_ = -1;
};

TEST_F(ServerTest, ServesManyClientsAndTellsEachBYEOnStop) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(clients.back()->line(), "HELLO");
  }
  for (int i = 0; i < 8; ++i) {
    // Pipelined: two lines in one write.
    clients[i]->send("a" + std::to_string(i) + "\r\nb\r\n");
    EXPECT_EQ(clients[i]->line(), "echo a" + std::to_string(i));
    EXPECT_EQ(clients[i]->line(), "echo b");
  }
  EXPECT_EQ(stop(), 0);
  for (auto& client : clients) {
    EXPECT_EQ(client->line(), "BYE");
    EXPECT_EQ(client->line(), "<closed>");
  }
}

TEST_F(ServerTest, RefusesConnectionsPastTheLimitOfAnAddressWithTheProtocolsLine) {
  Limits limits;
  limits.connectionsPerAddress = 2;
  start(limits);
  Client one(port_), two(port_);
  ASSERT_EQ(one.line(), "HELLO");
  ASSERT_EQ(two.line(), "HELLO");
  {
    Client three(port_);
    EXPECT_EQ(three.line(), "FULL");
    EXPECT_EQ(three.line(), "<closed>");
  }
  one.send("quit\r\n");
  EXPECT_EQ(one.line(), "<closed>");
  // The closed one's place is free again (once the server has seen it go).
  for (int attempt = 0; attempt < 50; ++attempt) {
    Client four(port_);
    if (four.line() == "HELLO") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the address's count was not released";
}

TEST_F(ServerTest, LogsOutASilentClientAndBoundsItsLines) {
  Limits limits;
  limits.idleSeconds = 1;
  limits.lineBytes = 1024;
  start(limits);
  Client client(port_);
  ASSERT_EQ(client.line(), "HELLO");
  client.send(std::string(100000, 'x') + "\r\nafter\r\n");
  EXPECT_EQ(client.line(), "too long");
  EXPECT_EQ(client.line(), "echo after");
  EXPECT_EQ(client.line(), "BYE");
  EXPECT_EQ(client.line(), "<closed>");
}

}  // namespace
}  // namespace postrix::net

// Listeners, worker threads, signals.
#include "net/Server.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "net/Log.h"

namespace postrix::net {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// --- Worker ---------------------------------------------------------------

void Worker::run(Protocol& protocol) {
  try {
    state_ = protocol.openWorker(*this);
  } catch (const std::exception& e) {
    logLine("worker " + std::to_string(index_) + " cannot start: " + e.what());
    server_->failed_ = true;
    server_->stop();
    server_->workerDone();
    return;
  }
  asio::co_spawn(context_, ticker(protocol), asio::detached);
  context_.run();
  state_.reset();
  server_->workerDone();
}

asio::awaitable<void> Worker::ticker(Protocol& protocol) {
  asio::steady_timer timer(context_);
  while (true) {
    timer.expires_after(Server::kTick);
    co_await timer.async_wait(kTuple);
    stopping_ = server_->stopping();
    const auto idle = std::chrono::seconds(server_->config()->limits.idleSeconds);
    const auto now = Clock::now();
    bool news = false;
    try {
      news = protocol.news(*this);
    } catch (const std::exception& e) {
      // The waiting sessions look for themselves.
      logLine("worker " + std::to_string(index_) + ": news check failed: " + e.what());
      news = true;
    }
    // A tick may end sessions, which leave the set: walk a copy.
    const std::vector<Connection*> connections(connections_.begin(), connections_.end());
    for (Connection* connection : connections) {
      if (!connections_.count(connection)) continue;
      if (stopping_) connection->requestStop();
      if (now - connection->lastActivity() > idle) connection->timeOut();
      if (news) connection->tick();
    }
    if (stopping_ && connections_.empty()) break;
  }
}

// --- Server ---------------------------------------------------------------

Server::Server(ServerConfig config, Protocol& protocol)
    : config_(std::make_shared<const ServerConfig>(std::move(config))),
      protocol_(protocol),
      signals_(main_),
      throttle_(config_->throttle) {}

Server::~Server() {
  removeSockets();
  for (auto& worker : workers_) {
    if (worker->thread_.joinable()) {
      worker->context_.stop();
      worker->thread_.join();
    }
  }
}

std::shared_ptr<const ServerConfig> Server::config() const {
  std::lock_guard lock(configMutex_);
  return config_;
}

namespace {
// Each connection holds a descriptor: the soft limit (often 1,024) goes
// up to the hard one, which the administrator sets (systemd's
// LimitNOFILE=).
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) logLine("cannot raise the descriptor limit");
}
}  // namespace

void Server::bind() {
  raiseDescriptorLimit();
  const auto config = this->config();
  if (config->hasTls()) tls_.load(config->tlsCert, config->tlsKey);
  for (const Endpoint& endpoint : config->listen) {
    asio::error_code error;
    const auto address = asio::ip::make_address(endpoint.host, error);
    if (error) throw std::runtime_error("cannot listen on " + endpoint.text() + ": not an address");
    const asio::ip::tcp::endpoint at(address, endpoint.port);
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(main_);
    acceptor->open(at.protocol(), error);
    if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
    if (!error && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor->bind(at, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error)
      throw std::runtime_error("cannot listen on " + endpoint.text() + ": " + error.message());
    acceptors_.push_back(std::move(acceptor));
    acceptorTls_.push_back(endpoint.tls);
  }
  for (const std::string& path : config->sockets) bindSocket(path);
}

namespace {

// Why the socket file at path may not be removed as stale: empty when
// nobody listens on it (a connection is refused), else the reason.
std::string whyNotStale(const std::string& path) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return std::string("cannot tell whether it is in use: ") + std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  std::string why;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN) {
    why = "another server listens on it";
  } else if (errno != ECONNREFUSED && errno != ENOENT) {
    why = std::string("cannot tell whether it is in use: ") + std::strerror(errno);
  }
  ::close(probe);
  return why;
}

}  // namespace

void Server::bindSocket(const std::string& path) {
  const auto config = this->config();
  const std::string what = "cannot listen on " + path + ": ";
  if (path.size() >= sizeof(sockaddr_un::sun_path))
    throw std::runtime_error(what + "path too long");
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      throw std::runtime_error(what + "a file that is no socket is there");
    if (const std::string why = whyNotStale(path); !why.empty()) {
      throw std::runtime_error(what + why);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error(what + "cannot remove the stale socket: " + std::strerror(errno));
    }
    logLine("removed the stale socket " + path);
  }
  gid_t group = static_cast<gid_t>(-1);
  if (!config->socketGroup.empty()) {
    const struct group* found = ::getgrnam(config->socketGroup.c_str());
    if (!found) throw std::runtime_error(what + "no group " + config->socketGroup);
    group = found->gr_gid;
  }
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(main_);
  asio::error_code error;
  acceptor->open(asio::local::stream_protocol(), error);
  if (!error) {
    // Made with no permission at all, then given its own: no moment in
    // which anyone else may connect.
    const mode_t old = ::umask(0777);
    acceptor->bind(asio::local::stream_protocol::endpoint(path), error);
    ::umask(old);
  }
  if (error) throw std::runtime_error(what + error.message());
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error(what + std::strerror(errno));
  socketFiles_.push_back({path, info.st_dev, info.st_ino});
  if ((group != static_cast<gid_t>(-1) &&
       ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) ||
      ::chmod(path.c_str(), config->socketMode) != 0) {
    throw std::runtime_error(what +
                             "cannot set its group and permissions: " + std::strerror(errno));
  }
  acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) throw std::runtime_error(what + error.message());
  localAcceptors_.push_back(std::move(acceptor));
}

void Server::removeSockets() {
  for (const SocketFile& file : socketFiles_) {
    struct stat info {};
    // Only the file this server made: a server started since on the same
    // path has its own.
    if (::lstat(file.path.c_str(), &info) != 0 || info.st_dev != file.device ||
        info.st_ino != file.inode) {
      continue;
    }
    if (::unlink(file.path.c_str()) != 0) {
      logLine("cannot remove the socket " + file.path + ": " + std::strerror(errno));
    }
  }
  socketFiles_.clear();
}

std::vector<std::string> Server::boundSockets() const {
  std::vector<std::string> out;
  for (const SocketFile& file : socketFiles_) out.push_back(file.path);
  return out;
}

std::vector<Endpoint> Server::bound() const {
  std::vector<Endpoint> out;
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    asio::error_code error;
    const auto at = acceptors_[i]->local_endpoint(error);
    out.push_back({at.address().to_string(), at.port(), acceptorTls_[i]});
  }
  return out;
}

int Server::run() {
  std::signal(SIGPIPE, SIG_IGN);
  signals_.add(SIGHUP);
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  asio::co_spawn(main_, signals(), asio::detached);

  const unsigned count = std::max(1u, config()->workers);
  running_ = count;
  for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(*this, i));
  // Each worker's ticker keeps its loop alive until the server stops.
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    w->thread_ = std::thread([this, w] { w->run(protocol_); });
  }
  for (size_t i = 0; i < acceptors_.size(); ++i) {
    asio::co_spawn(main_, accept(*acceptors_[i], acceptorTls_[i]), asio::detached);
  }
  for (auto& acceptor : localAcceptors_) {
    asio::co_spawn(main_, acceptLocal(*acceptor), asio::detached);
  }
  for (const Endpoint& endpoint : bound()) {
    logLine(std::string("listening on ") + endpoint.text() + (endpoint.tls ? " (TLS)" : ""));
  }
  for (const std::string& path : boundSockets()) logLine("listening on " + path + " (socket)");
  main_.run();
  for (auto& worker : workers_) {
    if (worker->thread_.joinable()) worker->thread_.join();
  }
  removeSockets();
  blocking_.join();
  logLine(failed_ ? "stopped: a worker could not start" : "stopped");
  return failed_ ? 1 : 0;
}

asio::awaitable<void> Server::accept(asio::ip::tcp::acceptor& acceptor, bool implicitTls) {
  while (!stopping_) {
    Worker& worker = *workers_[next_++ % workers_.size()];
    auto [error, socket] = co_await acceptor.async_accept(worker.context(), kTuple);
    if (stopping_) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      // Out of descriptors and the like: wait a little rather than spin.
      logLine("accept failed: " + error.message());
      asio::steady_timer pause(main_, kTick);
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto connection =
        std::make_shared<Connection>(worker, std::move(socket), ++connectionIds_, implicitTls);
    asio::co_spawn(worker.context(), session(std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> Server::acceptLocal(asio::local::stream_protocol::acceptor& acceptor) {
  while (!stopping_) {
    Worker& worker = *workers_[next_++ % workers_.size()];
    auto [error, socket] = co_await acceptor.async_accept(worker.context(), kTuple);
    if (stopping_) break;
    if (error) {
      if (error == asio::error::operation_aborted) break;
      logLine("accept failed: " + error.message());
      asio::steady_timer pause(main_, kTick);
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto connection = std::make_shared<Connection>(worker, std::move(socket), ++connectionIds_);
    asio::co_spawn(worker.context(), session(std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> Server::session(std::shared_ptr<Connection> connection) {
  Worker& worker = connection->worker();
  const std::string address = connection->address();
  const uint64_t limit = config()->limits.connectionsPerAddress;
  if (!addresses_.tryAdd(address, limit)) {
    logConnection(connection->id(), address, "refused: too many connections from the address");
    try {
      bool ready = true;
      if (connection->implicitTls()) ready = co_await connection->startTls();
      if (ready) co_await connection->write(protocol_.tooManyConnections());
    } catch (const std::exception&) {
    }
    connection->close();
    co_return;
  }
  worker.add(connection.get());
  logConnection(connection->id(), address,
                std::string("connected") + (connection->implicitTls() ? " (TLS)" : ""));
  try {
    bool ready = true;
    if (connection->implicitTls()) ready = co_await connection->startTls();
    if (ready) co_await protocol_.serve(connection);
  } catch (const std::exception& e) {
    logConnection(connection->id(), address, std::string("ended: ") + e.what());
  }
  connection->close();
  worker.remove(connection.get());
  addresses_.remove(address);
  logConnection(connection->id(), address,
                connection->timedOut() ? "closed: idle too long" : "closed");
}

asio::awaitable<void> Server::signals() {
  while (true) {
    auto [error, number] = co_await signals_.async_wait(kTuple);
    if (error) co_return;
    if (number == SIGHUP) {
      reload();
    } else {
      logLine(std::string("stopping on ") + (number == SIGTERM ? "SIGTERM" : "SIGINT"));
      beginStop();
      co_return;
    }
  }
}

void Server::reload() {
  const auto old = config();
  if (old->configFile.empty() && !old->hasTls()) {
    logLine("SIGHUP: nothing to reload");
    return;
  }
  try {
    ServerConfig fresh = *old;
    if (!old->configFile.empty()) {
      // Limits, throttle and the certificate change; the listeners and the
      // post office stay what the server started with.
      const ServerConfig file = loadConfig(old->configFile);
      fresh.limits = file.limits;
      fresh.throttle = file.throttle;
      fresh.allowPlaintextAuth = file.allowPlaintextAuth;
      if (!file.tlsCert.empty()) {
        fresh.tlsCert = file.tlsCert;
        fresh.tlsKey = file.tlsKey;
      }
    }
    checkConfig(fresh);
    if (fresh.hasTls()) tls_.load(fresh.tlsCert, fresh.tlsKey);
    throttle_.setSettings(fresh.throttle);
    {
      std::lock_guard lock(configMutex_);
      config_ = std::make_shared<const ServerConfig>(std::move(fresh));
    }
    logLine("SIGHUP: config and certificate reloaded");
  } catch (const std::exception& e) {
    logLine(std::string("SIGHUP: reload failed, keeping the config in force: ") + e.what());
  }
}

void Server::stop() {
  asio::post(main_, [this] { beginStop(); });
}

void Server::beginStop() {
  if (stopping_.exchange(true)) return;
  asio::error_code error;
  signals_.cancel(error);
  for (auto& acceptor : acceptors_) acceptor->close(error);
  for (auto& acceptor : localAcceptors_) acceptor->close(error);
  // The workers see stopping_ at their next tick and ask their sessions to
  // end; those that do not within the grace period are cut off.
  auto grace = std::make_shared<asio::steady_timer>(main_, kStopGrace);
  grace->async_wait([this, grace](const asio::error_code& waited) {
    if (waited) return;
    if (running_ > 0) logLine("stop: sessions still running after the grace period, cut off");
    for (auto& worker : workers_) worker->context_.stop();
  });
}

void Server::workerDone() {
  if (--running_ == 0) asio::post(main_, [this] { main_.stop(); });
}

}  // namespace postrix::net

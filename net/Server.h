// Server: the listeners and worker threads every Postrix server runs on.
//
// A fixed set of worker threads, each with its own io_context and its own
// state (the protocol opens its engine connection there); each accepted
// socket is handed to one worker, round robin, and lives on it. Every
// 100 ms each worker ticks its connections: the idle limit, a stop in
// progress, and news for those that wait (Connection::setTick), asked of
// them only when the protocol's one check for the whole worker
// (Protocol::news) says something may have changed.
//
// The main thread accepts and handles the signals: SIGHUP reloads the
// config file's limits and throttle and the TLS certificate (connections
// stay); SIGTERM and SIGINT stop: the listeners close, every session is
// asked to end (it finishes the command it runs and tells its client BYE),
// and run() returns once all have ended, or after the grace period.
#pragma once

#include <sys/types.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "net/Config.h"
#include "net/Connection.h"
#include "net/Throttle.h"
#include "net/Tls.h"

namespace postrix::net {

class Server;
class Worker;

// What a protocol gives the server.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Called on each worker's thread before it serves anyone; what it
  // answers is the worker's state (Worker::state). Throwing stops the
  // server.
  virtual std::shared_ptr<void> openWorker(Worker& worker) = 0;
  // The session of one connection, from its greeting to its end.
  virtual asio::awaitable<void> serve(std::shared_ptr<Connection> connection) = 0;
  // Once a tick on each worker's thread: whether anything may have changed
  // since the last tick for the connections that wait for news. Only then
  // are their ticks called.
  virtual bool news(Worker&) { return true; }
  // The line (with its CRLF) told a connection refused for holding too
  // many from its address.
  virtual std::string tooManyConnections() = 0;
};

class Worker {
 public:
  Worker(Server& server, unsigned index) : server_(&server), index_(index) {}

  Server& server() const { return *server_; }
  unsigned index() const { return index_; }
  asio::io_context& context() { return context_; }
  template <typename T>
  T& state() const {
    return *static_cast<T*>(state_.get());
  }

  void add(Connection* connection) { connections_.insert(connection); }
  void remove(Connection* connection) { connections_.erase(connection); }
  size_t connections() const { return connections_.size(); }

 private:
  friend class Server;
  void run(Protocol& protocol);
  asio::awaitable<void> ticker(Protocol& protocol);

  Server* server_;
  unsigned index_;
  asio::io_context context_;
  std::shared_ptr<void> state_;
  std::unordered_set<Connection*> connections_;
  bool stopping_ = false;
  std::thread thread_;
};

class Server {
 public:
  Server(ServerConfig config, Protocol& protocol);
  ~Server();

  // Opens the listeners (call as root before privileges are dropped) and
  // loads the TLS certificate. Throws std::runtime_error saying which
  // address or file failed. A socket path that exists is removed first
  // only when it is a socket that nobody listens on (one left by a server
  // that died); a live one, or a file of another kind, is an error.
  void bind();
  // The addresses listened on, with the ports bound (port 0 in the config
  // takes a free one).
  std::vector<Endpoint> bound() const;

  // Starts the workers and serves until SIGTERM or SIGINT (or stop()).
  // Answers the process's exit status: 0 after a clean stop, 1 when a
  // worker could not start.
  int run();
  // Stops as SIGTERM does; from any thread.
  void stop();

  // The config in force (reloads replace it); from any thread.
  std::shared_ptr<const ServerConfig> config() const;
  TlsContexts& tls() { return tls_; }
  SignInThrottle& throttle() { return throttle_; }
  // Threads for work that would hold a worker's loop, and so every
  // connection of the worker, for long: a password's hash (tens of
  // milliseconds). See offload.
  asio::thread_pool& blockingPool() { return blocking_; }
  AddressCounter& addresses() { return addresses_; }
  bool stopping() const { return stopping_; }

  // The unix-domain socket paths listened on.
  std::vector<std::string> boundSockets() const;

  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr std::chrono::seconds kStopGrace{10};

 private:
  friend class Worker;
  asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor, bool implicitTls);
  asio::awaitable<void> acceptLocal(asio::local::stream_protocol::acceptor& acceptor);
  void bindSocket(const std::string& path);
  void removeSockets();
  asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  asio::awaitable<void> signals();
  void reload();
  void beginStop();
  void workerDone();

  mutable std::mutex configMutex_;
  std::shared_ptr<const ServerConfig> config_;
  Protocol& protocol_;
  asio::io_context main_;
  asio::signal_set signals_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<bool> acceptorTls_;
  // A socket file made at bind, with its identity, so that the stop
  // removes only the file it made.
  struct SocketFile {
    std::string path;
    dev_t device;
    ino_t inode;
  };
  std::vector<std::unique_ptr<asio::local::stream_protocol::acceptor>> localAcceptors_;
  std::vector<SocketFile> socketFiles_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> next_{0};
  std::atomic<uint64_t> connectionIds_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> running_{0};
  std::atomic<bool> failed_{false};
  TlsContexts tls_;
  SignInThrottle throttle_;
  AddressCounter addresses_;
  // After workers_, so that it is gone (joined) before the workers' loops
  // it resumes coroutines on.
  static constexpr unsigned kBlockingThreads = 4;
  asio::thread_pool blocking_{kBlockingThreads};
};

// Runs work() on pool and resumes the awaiting coroutine on its own
// executor with what work answered, or with the exception it threw. work
// must not touch what belongs to the coroutine's thread (the engine's
// connection); what it reads must outlive the co_await, as the awaiting
// frame does.
template <class Work>
asio::awaitable<std::invoke_result_t<Work&>> offload(asio::thread_pool& pool, Work work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, Value)>(
      [&pool, &work](auto handler) {
        auto home = asio::get_associated_executor(handler);
        asio::post(pool, [&work, home, handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          Value value{};
          try {
            value = work();
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(home,
                     [handler = std::move(handler), error, value = std::move(value)]() mutable {
                       std::move(handler)(error, std::move(value));
                     });
        });
      },
      asio::use_awaitable);
}

}  // namespace postrix::net

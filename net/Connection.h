// Connection: one client's socket, plain or TLS (implicit, or started by
// STARTTLS), its bounded input (LineReader), and what the worker tells it:
// to wake for news, to stop, that it stayed silent too long.
//
// A connection lives on its worker's thread: every member is called there.
// The protocol's session coroutine holds it (Server.h starts one per
// accepted socket).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/LineReader.h"
#include "net/Throttle.h"

namespace postrix::net {

class Worker;

class Connection {
 public:
  Connection(Worker& worker, asio::ip::tcp::socket socket, uint64_t id, bool implicitTls);
  // A client of a unix-domain socket: its address is "local", and it is on
  // this host (loopback()). It is read and written as a TCP one is; only
  // what is TCP's own (the peer's address, Nagle) is not asked of it.
  Connection(Worker& worker, asio::local::stream_protocol::socket socket, uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Worker& worker() const { return *worker_; }
  uint64_t id() const { return id_; }
  // The peer's address, without its port ("local" on a unix socket).
  const std::string& address() const { return address_; }
  // Whether the peer is on this host's loopback (and the config trusts it).
  bool loopback() const;
  // Whether TLS is running on it.
  bool secure() const { return tls_ != nullptr; }
  bool implicitTls() const { return implicitTls_; }
  // Whether a password may be sent on it: TLS, a trusted loopback, or a
  // config that allows passwords in the clear.
  bool passwordsAllowed() const;

  // The next line (LineReader::takeLine: kLine or kTooLong), reading as
  // needed. kNeedMore means none will come: the peer closed, the read
  // failed, or it was interrupted (interrupted(), stopRequested(),
  // timedOut() say which).
  asio::awaitable<LineReader::Result> readLine(std::string* line);
  // Exactly n bytes of a literal, handed to sink in the chunks they arrive
  // in; false when the connection ended first (as readLine).
  asio::awaitable<bool> readBytes(uint64_t n, const std::function<void(std::string_view)>& sink);
  // The bytes buffered, or when none are, those of the next read (at most
  // kReadChunk), taken out; empty when none will come (as readLine).
  asio::awaitable<std::string> readSome();
  LineReader& reader() { return reader_; }

  // Writes all of bytes (after what was queued with queue()). Throws
  // asio::system_error when the peer is gone.
  asio::awaitable<void> write(std::string_view bytes);
  // Adds bytes to the output, written by the next write() or flush(), or
  // at once when kFlushBytes are queued.
  asio::awaitable<void> queue(std::string_view bytes);
  // Adds up to n bytes that fill writes in place at the end of the output
  // (fill answers how many it wrote), with no buffer of the caller's
  // between; flushes as queue() does. Answers what fill wrote.
  asio::awaitable<size_t> queueFilled(size_t n, const std::function<size_t(char*, size_t)>& fill);
  asio::awaitable<void> flush();

  // Runs the TLS handshake with the server's current certificate. Answers
  // false (and logs why) when it fails; the connection is then unusable.
  asio::awaitable<bool> startTls();

  // Closes the socket; later reads end at once.
  void close();

  // --- What the worker tells it (on its thread) --------------------------
  // Called by the worker about every 100 ms while set.
  void setTick(std::function<void()> tick) { tick_ = std::move(tick); }
  void tick();
  // Ends the read in progress (or the next one, when none is), so the
  // session can tell the client news (IDLE). takeInterrupt() answers
  // whether that happened, and clears it.
  void interrupt();
  bool takeInterrupt() { return std::exchange(interrupted_, false); }
  // Asks the session to end: the read it waits in ends, and a session
  // between commands tells the client BYE.
  void requestStop();
  bool stopRequested() const { return stopRequested_; }
  bool timedOut() const { return timedOut_; }
  // Whether the session waits for the client (a read may be ended), or is
  // busy with a command (it finishes first).
  void setWaiting(bool waiting) { waiting_ = waiting; }
  Clock::time_point lastActivity() const { return lastActivity_; }
  void timeOut();

  static constexpr size_t kReadChunk = 16 * 1024;
  static constexpr size_t kFlushBytes = 64 * 1024;

 private:
  asio::awaitable<bool> fill();
  void cancelRead();

  Worker* worker_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  uint64_t id_;
  bool implicitTls_;
  std::string address_;
  bool loopbackPeer_ = false;
  LineReader reader_;
  std::string output_;
  std::function<void()> tick_;
  Clock::time_point lastActivity_;
  bool reading_ = false;
  bool waiting_ = false;
  bool interrupted_ = false;
  bool stopRequested_ = false;
  bool timedOut_ = false;
  bool closed_ = false;
};

}  // namespace postrix::net

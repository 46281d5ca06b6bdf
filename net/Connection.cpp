// One client's socket: reads into the bounded buffer, writes, TLS.
#include "net/Connection.h"

#include <unistd.h>

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/Log.h"
#include "net/Server.h"

namespace postrix::net {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

Connection::Connection(Worker& worker, asio::ip::tcp::socket socket, uint64_t id, bool implicitTls)
    : worker_(&worker),
      socket_(std::move(socket)),
      id_(id),
      implicitTls_(implicitTls),
      reader_(worker.server().config()->limits.lineBytes),
      lastActivity_(Clock::now()) {
  asio::error_code error;
  const auto peer = socket_.remote_endpoint(error);
  if (!error) {
    asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    address_ = address.to_string();
    loopbackPeer_ = address.is_loopback();
  } else {
    address_ = "unknown";
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
}

Connection::Connection(Worker& worker, asio::local::stream_protocol::socket socket, uint64_t id)
    : worker_(&worker),
      socket_(worker.context()),
      id_(id),
      implicitTls_(false),
      address_("local"),
      loopbackPeer_(true),
      reader_(worker.server().config()->limits.lineBytes),
      lastActivity_(Clock::now()) {
  // The descriptor moves to the socket object the rest of the connection
  // works with; reads, writes, shutdown and close do not depend on the
  // address family.
  asio::error_code error;
  const int descriptor = socket.release(error);
  if (!error) socket_.assign(asio::ip::tcp::v4(), descriptor, error);
  if (error) {
    ::close(descriptor);
    closed_ = true;
  }
}

Connection::~Connection() = default;

bool Connection::loopback() const {
  return loopbackPeer_ && worker_->server().config()->trustLoopback;
}

bool Connection::passwordsAllowed() const {
  return secure() || loopback() || worker_->server().config()->allowPlaintextAuth;
}

asio::awaitable<bool> Connection::fill() {
  if (closed_ || timedOut_ || interrupted_ || (stopRequested_ && waiting_)) co_return false;
  std::span<char> space = reader_.prepare(kReadChunk);
  reading_ = true;
  std::tuple<asio::error_code, size_t> got;
  if (tls_) {
    got = co_await tls_->async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  } else {
    got = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  }
  auto [error, n] = got;
  reading_ = false;
  reader_.commit(error ? 0 : n);
  if (error || n == 0) co_return false;
  lastActivity_ = Clock::now();
  co_return true;
}

asio::awaitable<LineReader::Result> Connection::readLine(std::string* line) {
  while (true) {
    const LineReader::Result result = reader_.takeLine(line);
    if (result != LineReader::Result::kNeedMore) co_return result;
    const bool sent = co_await fill();
    if (!sent) co_return LineReader::Result::kNeedMore;
  }
}

asio::awaitable<bool> Connection::readBytes(uint64_t n,
                                            const std::function<void(std::string_view)>& sink) {
  while (n > 0) {
    if (reader_.buffered() == 0) {
      const bool filled = co_await fill();
      if (!filled) co_return false;
    }
    const std::string_view chunk =
        reader_.takeBytes(static_cast<size_t>(std::min<uint64_t>(n, kReadChunk)));
    n -= chunk.size();
    sink(chunk);
  }
  co_return true;
}

asio::awaitable<std::string> Connection::readSome() {
  if (reader_.buffered() == 0) {
    const bool filled = co_await fill();
    if (!filled) co_return std::string();
  }
  co_return std::string(reader_.takeBytes(kReadChunk));
}

asio::awaitable<void> Connection::write(std::string_view bytes) {
  if (!output_.empty()) {
    output_.append(bytes);
    co_await flush();
    co_return;
  }
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(bytes.data(), bytes.size()),
                               asio::use_awaitable);
  } else {
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::use_awaitable);
  }
}

asio::awaitable<void> Connection::queue(std::string_view bytes) {
  output_.append(bytes);
  if (output_.size() >= kFlushBytes) co_await flush();
}

asio::awaitable<size_t> Connection::queueFilled(size_t n,
                                                const std::function<size_t(char*, size_t)>& fill) {
  const size_t before = output_.size();
  output_.resize(before + n);
  const size_t got = std::min(n, fill(output_.data() + before, n));
  output_.resize(before + got);
  if (output_.size() >= kFlushBytes) co_await flush();
  co_return got;
}

asio::awaitable<void> Connection::flush() {
  if (output_.empty()) co_return;
  std::string out;
  out.swap(output_);
  // A full output means a large response going on: room for what it
  // queues before its next flush, so the output does not grow from
  // nothing, copied at each doubling. (A connection between responses
  // keeps no such room.)
  if (out.size() >= kFlushBytes) output_.reserve(kFlushBytes + kReadChunk * 4);
  co_await write(out);
}

asio::awaitable<bool> Connection::startTls() {
  tlsContext_ = worker_->server().tls().current();
  if (!tlsContext_) co_return false;
  // Whatever came after the command that started TLS was sent in the
  // clear and must not pass for what the client says under TLS.
  reader_.discard();
  tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *tlsContext_);
  reading_ = true;
  auto [error] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kTuple);
  reading_ = false;
  if (error) {
    logConnection(id_, address_, "TLS handshake failed: " + error.message());
    close();
    co_return false;
  }
  lastActivity_ = Clock::now();
  co_return true;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, error);
  socket_.close(error);
}

void Connection::cancelRead() {
  asio::error_code error;
  socket_.cancel(error);
}

void Connection::tick() {
  if (tick_) tick_();
}

void Connection::interrupt() {
  interrupted_ = true;
  if (reading_ && waiting_) cancelRead();
}

void Connection::requestStop() {
  stopRequested_ = true;
  if (reading_ && waiting_) cancelRead();
}

void Connection::timeOut() {
  timedOut_ = true;
  cancelRead();
}

}  // namespace postrix::net

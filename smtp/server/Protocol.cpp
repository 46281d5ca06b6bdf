// Workers' engine connections and the LMTP and submission sessions on them.
#include "smtp/server/Protocol.h"

#include <unistd.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <functional>
#include <system_error>

#include "net/Log.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/server/Delivery.h"
#include "smtp/server/DeliveryQueue.h"
#include "smtp/server/Submission.h"

namespace postrix::smtp {

namespace {

struct WorkerState {
  std::unique_ptr<engine::PostOffice> postOffice;
  std::shared_ptr<DeliveryQueue> queue;  // LMTP's
  std::string hostname;
};

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::shared_ptr<WorkerState> openWorkerState(const std::string& postOffice) {
  auto state = std::make_shared<WorkerState>();
  state->postOffice = engine::PostOffice::open(postOffice);
  state->hostname = hostName();
  return state;
}

// Waits, without holding the worker, for the queue to commit the message
// of sink, and answers its verdicts, resumed on the worker.
template <typename Token>
auto asyncCommit(Delivery& owner, MessageSink& sink, asio::io_context& worker, Token&& token) {
  return asio::async_initiate<Token, void(std::vector<Verdict>)>(
      [&owner, &sink, &worker](auto handler) {
        // std::function wants a copyable target: the handler is shared.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
            worker.get_executor());
        owner.queueCommit(sink, [shared, work](std::vector<Verdict> verdicts) {
          asio::post(work->get_executor(),
                     [shared, work, verdicts = std::move(verdicts)]() mutable {
                       (*shared)(std::move(verdicts));
                     });
        });
      },
      token);
}

// Runs dialogue on link until either side ends it. delivery, when given,
// commits the messages that come whole through its queue (LMTP); hold,
// when given, says how long the replies to what was just fed must wait (a
// slowed sign-in).
asio::awaitable<void> converse(net::Connection& link, ServerDialogue& dialogue,
                               Delivery* delivery = nullptr,
                               const std::function<net::Clock::duration()>& hold = {}) {
  try {
    co_await link.write(dialogue.takeOutput());
    while (!dialogue.closed()) {
      if (link.stopRequested()) {
        dialogue.shuttingDown();
        co_await link.write(dialogue.takeOutput());
        break;
      }
      link.setWaiting(true);
      const std::string bytes = co_await link.readSome();
      link.setWaiting(false);
      if (bytes.empty()) {
        if (link.timedOut()) {
          dialogue.idleTimeout();
        } else if (link.stopRequested()) {
          dialogue.shuttingDown();
        } else {
          break;  // the client left
        }
        co_await link.write(dialogue.takeOutput());
        break;
      }
      dialogue.feed(bytes);
      // Each message that came whole waits for its commit; the bytes
      // after it wait in the dialogue.
      while (MessageSink* sink = delivery ? dialogue.committing() : nullptr) {
        const std::string before = dialogue.takeOutput();
        if (!before.empty()) co_await link.write(before);
        const std::vector<Verdict> verdicts =
            co_await asyncCommit(*delivery, *sink, link.worker().context(), asio::use_awaitable);
        dialogue.committed(verdicts);
      }
      const std::string out = dialogue.takeOutput();
      if (hold) {
        // Held back in ticks, so that a stop need not wait for the rest.
        const net::Clock::time_point until = net::Clock::now() + hold();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (net::Clock::now() < until && !link.stopRequested()) {
          timer.expires_after(
              std::min<net::Clock::duration>(until - net::Clock::now(), net::Server::kTick));
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      if (!out.empty()) co_await link.write(out);
      if (dialogue.wantsTls()) {
        // STARTTLS was answered 220: the handshake, then the dialogue anew.
        if (!co_await link.startTls()) break;
        net::logConnection(link.id(), link.address(), "TLS started");
        dialogue.tlsStarted();
      }
    }
  } catch (const std::system_error&) {
    // The peer is gone; a message not committed is discarded with its sink.
  }
}

}  // namespace

std::shared_ptr<void> LmtpProtocol::openWorker(net::Worker&) {
  auto state = openWorkerState(postOffice_);
  std::lock_guard lock(queueMutex_);
  state->queue = queue_.lock();
  if (!state->queue) {
    state->queue = std::make_shared<DeliveryQueue>(postOffice_);
    queue_ = state->queue;
  }
  return state;
}

asio::awaitable<void> LmtpProtocol::serve(std::shared_ptr<net::Connection> connection) {
  net::Connection& link = *connection;
  WorkerState& state = link.worker().state<WorkerState>();
  const uint64_t id = link.id();
  const std::string address = link.address();
  Delivery owner(
      *state.postOffice,
      [id, address](const std::string& line) { net::logConnection(id, address, line); },
      state.queue.get());
  const auto config = link.worker().server().config();
  ServerLimits limits;
  limits.maxLine = std::max<size_t>(512, static_cast<size_t>(config->limits.lineBytes));
  limits.maxMessage = engine::takeInLimits(*state.postOffice).maxMessageBytes;
  Link peer;
  peer.hostname = state.hostname;
  peer.peerAddress = address;
  peer.loopback = link.loopback();
  peer.secure = link.secure();
  ServerDialogue dialogue(smtp::Protocol::kLmtp, peer, owner, limits);
  co_await converse(link, dialogue, &owner);
}

std::string LmtpProtocol::tooManyConnections() {
  return "421 4.7.0 Too many connections from your address\r\n";
}

// --- Submission ----------------------------------------------------------------

std::shared_ptr<void> SubmissionProtocol::openWorker(net::Worker&) {
  return openWorkerState(postOffice_);
}

asio::awaitable<void> SubmissionProtocol::serve(std::shared_ptr<net::Connection> connection) {
  net::Connection& link = *connection;
  WorkerState& state = link.worker().state<WorkerState>();
  net::Server& server = link.worker().server();
  const uint64_t id = link.id();
  const std::string address = link.address();
  Submission owner(
      *state.postOffice, server.throttle(), address,
      [id, address](const std::string& line) { net::logConnection(id, address, line); });
  const auto config = server.config();
  ServerLimits limits;
  limits.maxLine = std::max<size_t>(512, static_cast<size_t>(config->limits.lineBytes));
  limits.maxMessage = std::min<uint64_t>(config->limits.messageBytes,
                                         engine::takeInLimits(*state.postOffice).maxMessageBytes);
  limits.maxRecipients = static_cast<size_t>(config->limits.recipientsPerMessage);
  Link peer;
  peer.hostname = state.hostname;
  peer.peerAddress = address;
  // Passwords without TLS: from loopback, or where the config allows them.
  peer.loopback = link.loopback() || config->allowPlaintextAuth;
  peer.secure = link.secure();
  peer.tlsAvailable = server.tls().enabled() && !link.secure();
  ServerDialogue dialogue(smtp::Protocol::kSubmission, peer, owner, limits);
  co_await converse(link, dialogue, nullptr, [&owner] { return owner.holdReply(); });
}

std::string SubmissionProtocol::tooManyConnections() {
  return "421 4.7.0 Too many connections from your address\r\n";
}

}  // namespace postrix::smtp

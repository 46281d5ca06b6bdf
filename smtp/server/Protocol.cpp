// Workers' engine connections and the LMTP sessions on them.
#include "smtp/server/Protocol.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>

#include "net/Log.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/server/Delivery.h"

namespace postrix::smtp {

namespace {

struct WorkerState {
  std::unique_ptr<engine::PostOffice> postOffice;
  std::string hostname;
};

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

std::shared_ptr<void> LmtpProtocol::openWorker(net::Worker&) {
  auto state = std::make_shared<WorkerState>();
  state->postOffice = engine::PostOffice::open(postOffice_);
  state->hostname = hostName();
  return state;
}

asio::awaitable<void> LmtpProtocol::serve(std::shared_ptr<net::Connection> connection) {
  net::Connection& link = *connection;
  WorkerState& state = link.worker().state<WorkerState>();
  const uint64_t id = link.id();
  const std::string address = link.address();
  Delivery owner(*state.postOffice,
                 [id, address](const std::string& line) { net::logConnection(id, address, line); });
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
      const std::string out = dialogue.takeOutput();
      if (!out.empty()) co_await link.write(out);
    }
  } catch (const std::system_error&) {
    // The peer is gone; a message not committed is discarded with its sink.
  }
}

std::string LmtpProtocol::tooManyConnections() {
  return "421 4.7.0 Too many connections from your address\r\n";
}

}  // namespace postrix::smtp

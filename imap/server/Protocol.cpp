// Workers' engine connections and the sessions on them.
#include "imap/server/Protocol.h"

#include "imap/server/Session.h"
#include "postoffice/engine/Engine.h"

namespace postrix::imap {

namespace {
struct WorkerState {
  std::unique_ptr<engine::PostOffice> postOffice;
  engine::ChangeMark seen;  // at the last tick
};
}  // namespace

std::shared_ptr<void> ImapProtocol::openWorker(net::Worker&) {
  auto state = std::make_shared<WorkerState>();
  state->postOffice = engine::PostOffice::open(postOffice_, kPostOfficeAccess);
  return state;
}

asio::awaitable<void> ImapProtocol::serve(std::shared_ptr<net::Connection> connection) {
  Session session(*connection, *connection->worker().state<WorkerState>().postOffice);
  co_await session.run();
}

bool ImapProtocol::news(net::Worker& worker) {
  WorkerState& state = worker.state<WorkerState>();
  const engine::ChangeMark now = state.postOffice->changeMark();
  if (state.seen.matches(now)) return false;
  state.seen = now;
  return true;
}

std::string ImapProtocol::tooManyConnections() {
  return "* BYE [LIMIT] Too many connections from your address\r\n";
}

}  // namespace postrix::imap

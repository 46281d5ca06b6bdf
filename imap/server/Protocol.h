// ImapProtocol: IMAP on the shared server (net/Server.h): each worker
// opens its own connection to the post office, and each accepted client
// gets a Session on its worker.
#pragma once

#include <memory>
#include <string>

#include "net/Server.h"

namespace postrix::imap {

class ImapProtocol final : public net::Protocol {
 public:
  explicit ImapProtocol(std::string postOffice) : postOffice_(std::move(postOffice)) {}

  std::shared_ptr<void> openWorker(net::Worker& worker) override;
  asio::awaitable<void> serve(std::shared_ptr<net::Connection> connection) override;
  std::string tooManyConnections() override;

 private:
  std::string postOffice_;
};

}  // namespace postrix::imap

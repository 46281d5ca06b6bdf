// ImapProtocol: IMAP on the shared server (net/Server.h): each worker
// opens its own connection to the post office, and each accepted client
// gets a Session on its worker. The sessions in IDLE are told of news
// when the worker's one change mark moves (news), each checking its folder
// against the worker's one read of it (engine::FolderView::changedSince).
#pragma once

#include <memory>
#include <string>

#include "net/Server.h"
#include "postoffice/engine/Types.h"

namespace postrix::imap {

class ImapProtocol final : public net::Protocol {
 public:
  // A post office that cannot be written is served for reading: its
  // folders are selected read-only, and what would write is refused.
  static constexpr engine::Access kPostOfficeAccess = engine::Access::kRead;

  explicit ImapProtocol(std::string postOffice) : postOffice_(std::move(postOffice)) {}

  std::shared_ptr<void> openWorker(net::Worker& worker) override;
  asio::awaitable<void> serve(std::shared_ptr<net::Connection> connection) override;
  // The worker's engine change mark moved since the last tick.
  bool news(net::Worker& worker) override;
  std::string tooManyConnections() override;

 private:
  std::string postOffice_;
};

}  // namespace postrix::imap

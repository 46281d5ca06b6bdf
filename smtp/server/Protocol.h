// LmtpProtocol: LMTP delivery (RFC 2033), and SubmissionProtocol: SMTP
// submission for mail clients (RFC 6409), on the shared server
// (net/Server.h): each worker opens its own connection to the post office,
// and each accepted client gets one dialogue (smtp/Server.h) over the post
// office (Delivery.h, Submission.h) on its worker.
//
// Every message gets a trace id, logged with each line about it: the
// sender, the count of recipients, each recipient refused, what was
// stored. SIGTERM lets the message being stored finish, then answers 421.
// Submission runs STARTTLS where the server has a certificate (and
// implicit TLS on its TLS listeners), and holds back the reply to a
// sign-in that the throttle slows.
#pragma once

#include <memory>
#include <string>

#include "net/Server.h"

namespace postrix::smtp {

class LmtpProtocol final : public net::Protocol {
 public:
  explicit LmtpProtocol(std::string postOffice) : postOffice_(std::move(postOffice)) {}

  std::shared_ptr<void> openWorker(net::Worker& worker) override;
  asio::awaitable<void> serve(std::shared_ptr<net::Connection> connection) override;
  std::string tooManyConnections() override;

 private:
  std::string postOffice_;
};

class SubmissionProtocol final : public net::Protocol {
 public:
  explicit SubmissionProtocol(std::string postOffice) : postOffice_(std::move(postOffice)) {}

  std::shared_ptr<void> openWorker(net::Worker& worker) override;
  asio::awaitable<void> serve(std::shared_ptr<net::Connection> connection) override;
  std::string tooManyConnections() override;

 private:
  std::string postOffice_;
};

}  // namespace postrix::smtp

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
//
// LMTP's workers share one DeliveryQueue: a session whose message has come
// whole waits for the queue's commit without holding its worker, so the
// worker's other sessions go on, and the deliveries of all connections
// are committed together.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "net/Server.h"

namespace postrix::smtp {

class DeliveryQueue;

class LmtpProtocol final : public net::Protocol {
 public:
  explicit LmtpProtocol(std::string postOffice) : postOffice_(std::move(postOffice)) {}

  std::shared_ptr<void> openWorker(net::Worker& worker) override;
  asio::awaitable<void> serve(std::shared_ptr<net::Connection> connection) override;
  std::string tooManyConnections() override;

 private:
  std::string postOffice_;
  // The workers' queue: made by the first worker, ended with the last (so
  // it answers every message before any worker's context is gone).
  std::mutex queueMutex_;
  std::weak_ptr<DeliveryQueue> queue_;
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

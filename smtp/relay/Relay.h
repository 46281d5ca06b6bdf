// Relay: postrix-relayd's work (docs/transport.md): the outbound queue
// handed to the smarthost over SMTP (RFC 5321, STARTTLS where offered),
// with retries and delivery status notifications (RFC 3464).
//
// Each run takes the queued messages that are due (engine/Outbound.h),
// makes one SMTP transaction per message and recipient domain, and sends
// them all over one connection (smtp::ClientDialogue with keepOpen). Each
// recipient's outcome is recorded as soon as its transaction ends:
// delivered (the smarthost's 250: the row leaves the queue), failed for
// now (retried after a backoff that doubles from first_retry_seconds up to
// max_retry_seconds, until give_up_after_seconds from its first queueing),
// failed for good or given up (a notice in the sender's inbox, in the
// transaction that takes the row out). Nothing leaves the queue before its
// outcome is known, so a relay killed at any moment loses nothing: what it
// was sending is sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "smtp/Client.h"

namespace postrix::engine {
class PostOffice;
struct OutboundMessage;
}  // namespace postrix::engine

namespace postrix::smtp {

struct RelayConfig {
  std::string postOffice;
  // The account the relay started as root runs as (--user, user = in the
  // config); empty: the post office folder's owner.
  std::string runAs;
  std::string smarthostHost;
  uint16_t smarthostPort = 25;
  std::string heloName;  // empty: the post office's mail domain
  // STARTTLS: "auto" (when offered, off loopback), "required", "never".
  std::string starttls = "auto";
  std::string tlsCaFile;      // empty: the system's certificate store
  std::string tlsServerName;  // the name the certificate must carry; empty: the host
  bool tlsVerify = true;
  std::optional<std::string> user;
  std::optional<std::string> password;
  int64_t firstRetrySeconds = 300;
  int64_t maxRetrySeconds = 3600;
  int64_t giveUpAfterSeconds = 5 * 24 * 3600;
  int64_t timeoutSeconds = 300;  // each read, write, connect and handshake
  std::string configFile;
};

struct RelayConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The TOML file at path (docs/transport.md lists its keys) over the
// defaults. Throws RelayConfigError naming the file, line and key.
RelayConfig loadRelayConfig(const std::string& path);

// The flags of postrix-relayd over the config (if --config names one):
//   --po PO  --config FILE  --smarthost HOST:PORT  --credentials FILE  --once
//   --user ACCOUNT
// --credentials names a file whose first line is the user name and whose
// second is the password. No flag takes a secret itself. Throws
// RelayConfigError; sets *once.
RelayConfig relayConfigFromFlags(int argc, char** argv, bool* once);

// The wait before attempt number attempts + 1 after attempts failures.
int64_t retryDelay(const RelayConfig& config, int64_t attempts);

// What one run did, for the log and the tests.
struct RunSummary {
  size_t delivered = 0;
  size_t deferred = 0;
  size_t bounced = 0;
};

class Relay {
 public:
  explicit Relay(RelayConfig config);
  ~Relay();

  // Sends everything due now; answers what became of it.
  RunSummary runOnce();
  // Runs until stop(): sends what is due, then waits until mail is queued
  // (the post office's change mark) or a retry falls due. Answers the exit
  // status.
  int runForever();
  // Asks the relay to stop after the transaction in progress (SIGTERM).
  void stop() { stopping_ = true; }
  bool stopping() const { return stopping_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopping_{false};
};

}  // namespace postrix::smtp

// Submission: what the submission dialogue asks of the post office
// (smtp/Server.h, ServerOwner), for one client connection of
// postrix-submitd.
//
// AUTH signs in with the directory's passwords (engine::signInMailUser:
// the directory name or any of the user's addresses); failures are slowed
// per address and per user through the server's throttle, by holding the
// reply back (holdReply). The envelope sender must be one of the user's
// addresses; a recipient is one of the post office's addresses, or any
// address of another domain (the outbound queue takes it). The message is
// spooled as it comes and sent at its end as the user's mail
// (engine::Submission): local recipients get it in the same transaction
// as the sender's log entry.
//
// Used on its PostOffice's thread (one per worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/Throttle.h"
#include "postoffice/engine/Engine.h"
#include "smtp/Server.h"

namespace postrix::smtp {

class Submission final : public ServerOwner {
 public:
  // address is the client's, for the throttle; log receives one line per
  // event (trace id, user, addresses, sizes; never a password or content).
  Submission(engine::PostOffice& postOffice, net::SignInThrottle& throttle, std::string address,
             std::function<void(const std::string&)> log);
  ~Submission() override;

  Verdict authenticate(std::string_view user, std::string_view password) override;
  Verdict checkSender(const Transaction& transaction) override;
  Verdict checkRecipient(const Transaction& transaction, const std::string& address) override;
  std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) override;
  std::string newTraceId() override;

  // How long the replies to what was just fed must wait before they are
  // written (a sign-in slowed after failures); zero when they need not.
  // Cleared by the call.
  net::Clock::duration holdReply();

 private:
  engine::PostOffice& postOffice_;
  net::SignInThrottle& throttle_;
  std::string address_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<engine::Session> session_;
  net::Clock::time_point holdUntil_{};
};

}  // namespace postrix::smtp

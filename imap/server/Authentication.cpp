// The commands of the not-authenticated state (RFC 3501 6.2): STARTTLS,
// AUTHENTICATE (PLAIN, RFC 4616, with SASL-IR's initial response, RFC
// 4959) and LOGIN. Passwords are taken only over TLS, from loopback, or
// where the config allows them in the clear; failed sign-ins are slowed
// per address and per user, and logged (never the password).
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>

#include "imap/server/Session.h"
#include "net/Log.h"
#include "net/Server.h"

namespace postrix::imap {

// RFC 3501 6.2.1
asio::awaitable<void> Session::startTls(const Command& command) {
  if (!connection_.worker().server().tls().enabled()) {
    co_await finish(command.tag, Status::kBad, "", "STARTTLS is not offered here");
    co_return;
  }
  if (connection_.secure()) {
    co_await finish(command.tag, Status::kBad, "", "TLS is running already");
    co_return;
  }
  co_await finish(command.tag, Status::kOk, "", "Begin TLS negotiation now");
  const bool started = co_await connection_.startTls();
  if (started) {
    net::logConnection(connection_.id(), connection_.address(), "TLS started");
  } else {
    state_ = State::kLogout;
  }
}

// RFC 3501 6.2.2
asio::awaitable<void> Session::authenticate(const Command& command) {
  const auto& arguments = std::get<AuthenticateArguments>(command.arguments);
  if (arguments.mechanism != "PLAIN") {
    co_await finish(command.tag, Status::kNo, "", "Unsupported authentication mechanism");
    co_return;
  }
  if (!connection_.passwordsAllowed()) {
    co_await finish(command.tag, Status::kNo, "PRIVACYREQUIRED",
                    "Passwords are taken only over TLS: STARTTLS first");
    co_return;
  }
  std::string response;
  if (arguments.initialResponse) {
    response = *arguments.initialResponse;
  } else {
    co_await connection_.write("+ \r\n");
    connection_.setWaiting(true);
    const net::LineReader::Result result = co_await connection_.readLine(&response);
    connection_.setWaiting(false);
    if (result == net::LineReader::Result::kNeedMore) {
      state_ = State::kLogout;
      co_return;
    }
    if (result == net::LineReader::Result::kTooLong) {
      co_await finish(command.tag, Status::kBad, "TOOBIG", "Response too long");
      co_return;
    }
  }
  if (response == "*") {
    co_await finish(command.tag, Status::kBad, "", "Authentication cancelled");
    co_return;
  }
  const std::optional<PlainCredentials> credentials = decodePlainResponse(response);
  if (!credentials) {
    co_await finish(command.tag, Status::kBad, "", "Malformed PLAIN response");
    co_return;
  }
  if (!credentials->authorizationId.empty() &&
      credentials->authorizationId != credentials->authenticationId) {
    co_await finish(command.tag, Status::kNo, "AUTHORIZATIONFAILED",
                    "Signing in as another user is not allowed");
    co_return;
  }
  co_await signIn(command.tag, credentials->authenticationId, credentials->password);
}

// RFC 3501 6.2.3
asio::awaitable<void> Session::login(const Command& command) {
  const auto& arguments = std::get<LoginArguments>(command.arguments);
  if (!connection_.passwordsAllowed()) {
    co_await finish(command.tag, Status::kNo, "PRIVACYREQUIRED",
                    "LOGIN is disabled without TLS: STARTTLS first");
    co_return;
  }
  co_await signIn(command.tag, arguments.user, arguments.password);
}

asio::awaitable<void> Session::signIn(const std::string& tag, const std::string& user,
                                      const std::string& password) {
  net::Server& server = connection_.worker().server();
  std::string key = user;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto wait = server.throttle().waitBefore(connection_.address(), key, net::Clock::now());
  if (wait > net::Clock::duration::zero()) {
    net::logConnection(
        connection_.id(), connection_.address(),
        "sign-in as " + net::loggable(user) + " slowed by " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) +
            " ms after failures");
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
  bool refused = false;
  try {
    // The hash is checked off the worker's thread, which serves its other
    // connections meanwhile; the engine is asked on this one only.
    const engine::MailSignIn found = engine::findMailUser(postOffice_, user);
    const bool matches = co_await net::offload(
        server.blockingPool(), [&] { return engine::passwordMatches(found, password); });
    user_ = std::make_unique<engine::Session>(engine::openMailUser(postOffice_, found, matches));
  } catch (const engine::EngineError& e) {
    if (e.code() != engine::Errc::kIncorrectPassword) throw;
    refused = true;
  }
  if (refused) {
    const int failures = server.throttle().failed(connection_.address(), key, net::Clock::now());
    net::logConnection(connection_.id(), connection_.address(),
                       "sign-in failed as " + net::loggable(user) + " (" +
                           std::to_string(failures) + " failures)");
    co_await finish(tag, Status::kNo, "AUTHENTICATIONFAILED", "Authentication failed");
    co_return;
  }
  server.throttle().succeeded(key);
  view_ = std::make_unique<engine::FolderView>(*user_);
  userName_ = user_->userName();
  state_ = State::kAuthenticated;
  net::logConnection(
      connection_.id(), connection_.address(),
      "signed in as " + net::loggable(userName_) + (connection_.secure() ? " (TLS)" : ""));
  co_await finish(tag, Status::kOk,
                  "CAPABILITY " + capabilities(connection_, true, server.tls().enabled(),
                                               server.config()->limits.literalBytes),
                  "Signed in");
}

}  // namespace postrix::imap

// The IMAP session's dialogue: greeting, the command loop, the states each
// command is allowed in (RFC 3501 3 and 6), the answer to each engine
// condition, and the commands of any state (6.1: CAPABILITY, NOOP,
// LOGOUT; ID, RFC 2971; ENABLE, RFC 5161).
#include "imap/server/Session.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "imap/server/Incoming.h"
#include "net/Log.h"
#include "net/Server.h"

namespace postrix::imap {

std::string capabilities(const net::Connection& connection, bool signedIn, bool tlsAvailable,
                         uint64_t literalBytes) {
  std::string out = "IMAP4rev1";
  if (!signedIn) {
    if (tlsAvailable && !connection.secure()) out += " STARTTLS";
    out += connection.passwordsAllowed() ? " AUTH=PLAIN" : " LOGINDISABLED";
  }
  out += " SASL-IR LITERAL+ IDLE UIDPLUS MOVE SPECIAL-USE CHILDREN ENABLE ID NAMESPACE UNSELECT";
  out += " UTF8=ACCEPT CONDSTORE QRESYNC ESEARCH LIST-EXTENDED LIST-STATUS STATUS=SIZE";
  out += " APPENDLIMIT=" + std::to_string(literalBytes);
  return out;
}

Session::Session(net::Connection& connection, engine::PostOffice& postOffice)
    : connection_(connection),
      postOffice_(postOffice),
      rate_(connection.worker().server().config()->limits.commandsPerSecond) {}

Session::~Session() { connection_.setTick({}); }

asio::awaitable<bool> Session::send(std::string_view bytes) {
  co_await connection_.write(bytes);
  co_return true;
}

asio::awaitable<void> Session::finish(const std::string& tag, Status status, std::string_view code,
                                      std::string_view text) {
  out_.status(tag, status, code, text);
  co_await connection_.write(out_.take());
}

asio::awaitable<void> Session::bye(std::string_view text) {
  out_.status("*", Status::kBye, "", text);
  try {
    co_await connection_.write(out_.take());
  } catch (const std::exception&) {
  }
  state_ = State::kLogout;
}

asio::awaitable<void> Session::run() {
  const auto config = connection_.worker().server().config();
  out_.status("*", Status::kOk,
              "CAPABILITY " + capabilities(connection_, false,
                                           connection_.worker().server().tls().enabled(),
                                           config->limits.literalBytes),
              "Postrix IMAP4rev1 server ready");
  co_await connection_.write(out_.take());
  while (state_ != State::kLogout) {
    if (connection_.stopRequested()) {
      co_await bye("Server shutting down");
      break;
    }
    Incoming incoming;
    const bool read = co_await readCommand(&incoming);
    if (!read) {
      if (state_ == State::kLogout) break;
      if (connection_.timedOut()) {
        co_await bye("Autologout; idle for too long");
      } else if (connection_.stopRequested()) {
        co_await bye("Server shutting down");
      }
      break;
    }
    if (incoming.refused) continue;
    ParsedCommand parsed = parseCommand(incoming.bytes);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
      co_await finish(error->tag, error->status, error->code, error->text);
      continue;
    }
    Command& command = std::get<Command>(parsed);
    // A command past the rate waits for its turn, and the connection is read
    // no faster: a client that pipelines (a sync tool fetching a message per
    // command) is slowed, never refused work it would have to redo.
    co_await awaitTurn();
    if (!allowedInState(command.name)) {
      const bool needsSignIn = state_ == State::kNotAuthenticated;
      co_await finish(command.tag, Status::kBad, "",
                      std::string(commandNameText(command.name)) +
                          (needsSignIn ? " needs a signed-in user"
                           : state_ == State::kSelected || command.name == CommandName::kStartTls ||
                                   command.name == CommandName::kLogin ||
                                   command.name == CommandName::kAuthenticate
                               ? " is not allowed now"
                               : " needs a selected mailbox"));
      continue;
    }
    // (No co_await inside a handler: the error is answered after it.)
    std::optional<engine::EngineError> failure;
    try {
      co_await dispatch(command, incoming);
    } catch (const engine::EngineError& e) {
      failure = e;
    } catch (const std::system_error&) {
      throw;  // the socket: the session is over
    } catch (const std::exception& e) {
      failure = engine::EngineError(engine::Errc::kReadFailure, e.what());
    }
    if (failure) co_await answerEngineError(command.tag, *failure, commandNameText(command.name));
  }
}

asio::awaitable<void> Session::awaitTurn() {
  rate_.setRate(connection_.worker().server().config()->limits.commandsPerSecond);
  while (!rate_.take(net::Clock::now())) {
    asio::steady_timer turn(co_await asio::this_coro::executor, rate_.untilNext(net::Clock::now()));
    co_await turn.async_wait(asio::use_awaitable);
  }
}

bool Session::allowedInState(CommandName name) const {
  using C = CommandName;
  switch (name) {
    case C::kCapability:
    case C::kNoop:
    case C::kLogout:
    case C::kId:
      return true;
    case C::kStartTls:
    case C::kAuthenticate:
    case C::kLogin:
      return state_ == State::kNotAuthenticated;
    case C::kCheck:
    case C::kClose:
    case C::kUnselect:
    case C::kExpunge:
    case C::kSearch:
    case C::kFetch:
    case C::kStore:
    case C::kCopy:
    case C::kMove:
      return state_ == State::kSelected;
    default:
      return state_ == State::kAuthenticated || state_ == State::kSelected;
  }
}

asio::awaitable<void> Session::dispatch(Command& command, Incoming& incoming) {
  using C = CommandName;
  switch (command.name) {
    case C::kCapability:
      co_await capability(command);
      break;
    case C::kNoop:
      co_await noop(command);
      break;
    case C::kLogout:
      co_await logout(command);
      break;
    case C::kStartTls:
      co_await startTls(command);
      break;
    case C::kAuthenticate:
      co_await authenticate(command);
      break;
    case C::kLogin:
      co_await login(command);
      break;
    case C::kSelect:
      co_await select(command, false);
      break;
    case C::kExamine:
      co_await select(command, true);
      break;
    case C::kCreate:
      co_await create(command);
      break;
    case C::kDelete:
      co_await remove(command);
      break;
    case C::kRename:
      co_await rename(command);
      break;
    case C::kSubscribe:
      co_await subscribe(command, true);
      break;
    case C::kUnsubscribe:
      co_await subscribe(command, false);
      break;
    case C::kList:
      co_await list(command, false);
      break;
    case C::kLsub:
      co_await list(command, true);
      break;
    case C::kNamespace:
      co_await namespaces(command);
      break;
    case C::kStatus:
      co_await status(command);
      break;
    case C::kAppend:
      co_await append(command, incoming);
      break;
    case C::kEnable:
      co_await enable(command);
      break;
    case C::kIdle:
      co_await idle(command);
      break;
    case C::kId:
      co_await id(command);
      break;
    case C::kCheck:
      co_await check(command);
      break;
    case C::kClose:
      co_await close(command, true);
      break;
    case C::kUnselect:
      co_await close(command, false);
      break;
    case C::kExpunge:
      co_await expunge(command);
      break;
    case C::kSearch:
      co_await search(command);
      break;
    case C::kFetch:
      co_await fetch(command);
      break;
    case C::kStore:
      co_await store(command);
      break;
    case C::kCopy:
      co_await copy(command, false);
      break;
    case C::kMove:
      co_await copy(command, true);
      break;
  }
}

asio::awaitable<void> Session::answerEngineError(const std::string& tag,
                                                 const engine::EngineError& e,
                                                 std::string_view what) {
  using engine::Errc;
  const std::string command(what);
  if (e.reason() == engine::Reason::kReadOnly) {
    // A post office served for reading only (ImapProtocol::kPostOfficeAccess).
    co_await finish(tag, Status::kNo, "CANNOT", "The post office is open for reading only");
    co_return;
  }
  switch (e.code()) {
    case Errc::kNameNotFound:
      co_await finish(tag, Status::kNo, "NONEXISTENT", "No such mailbox");
      break;
    case Errc::kNameAlreadyPresent:
      co_await finish(tag, Status::kNo, "ALREADYEXISTS", "That mailbox exists already");
      break;
    case Errc::kPermissionDenied:
      co_await finish(tag, Status::kNo, "CANNOT", command + " cannot be done to that mailbox");
      break;
    case Errc::kBadParam:
      co_await finish(tag, Status::kNo, "CANNOT", command + " cannot take that");
      break;
    case Errc::kNameTooLong:
      co_await finish(tag, Status::kNo, "LIMIT", "Name too long");
      break;
    case Errc::kMaximumExceeded:
      co_await finish(tag, Status::kNo, "TOOBIG", "Too large");
      break;
    case Errc::kDiskFull:
      co_await finish(tag, Status::kNo, "OVERQUOTA", "No space left for mail");
      break;
    case Errc::kDatabaseLocked:
      co_await finish(tag, Status::kNo, "INUSE", "The post office is busy; try again");
      break;
    case Errc::kInvalidMessage:
      co_await finish(tag, Status::kNo, "EXPUNGEISSUED", "Some of the messages no longer exist");
      break;
    case Errc::kUnknownUser:
      net::logConnection(connection_.id(), connection_.address(),
                         "user " + net::loggable(userName_) + " removed: logged out");
      co_await bye("The user no longer exists");
      break;
    default:
      net::logConnection(connection_.id(), connection_.address(), command + " failed: " + e.what());
      co_await finish(tag, Status::kNo, "SERVERBUG", command + " failed in the post office");
      break;
  }
}

// RFC 3501 6.1.1
asio::awaitable<void> Session::capability(const Command& command) {
  const auto config = connection_.worker().server().config();
  out_.untagged()
      .atom("CAPABILITY")
      .raw(capabilities(connection_, state_ != State::kNotAuthenticated,
                        connection_.worker().server().tls().enabled(),
                        config->limits.literalBytes));
  out_.end();
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "CAPABILITY completed");
}

// RFC 3501 6.1.2: a chance for updates.
asio::awaitable<void> Session::noop(const Command& command) {
  if (state_ == State::kSelected) co_await sendUpdates(true);
  co_await finish(command.tag, Status::kOk, "", "NOOP completed");
}

// RFC 3501 6.1.3
asio::awaitable<void> Session::logout(const Command& command) {
  out_.status("*", Status::kBye, "", "Postrix IMAP server logging out");
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "LOGOUT completed");
  state_ = State::kLogout;
}

// RFC 2971: the server's name and version; what the client says is
// logged, cut short.
asio::awaitable<void> Session::id(const Command& command) {
  const auto& arguments = std::get<IdArguments>(command.arguments);
  std::string said;
  for (const auto& [field, value] : arguments.fields) {
    if (field == "name" || field == "version")
      said += " " + field + "=" + net::loggable(value.value_or("NIL"), 32);
  }
  if (!said.empty()) net::logConnection(connection_.id(), connection_.address(), "client" + said);
  out_.untagged().atom("ID").open().string("name").string("Postrix").string("version").string(
      std::to_string(POSTRIX_VERSION_MAJOR) + "." + std::to_string(POSTRIX_VERSION_MINOR));
  out_.close().end();
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "ID completed");
}

// RFC 5161; of what it may enable, the server has UTF8=ACCEPT (RFC 6855),
// CONDSTORE and QRESYNC (RFC 7162; QRESYNC implies CONDSTORE).
asio::awaitable<void> Session::enable(const Command& command) {
  const auto& arguments = std::get<EnableArguments>(command.arguments);
  out_.untagged().atom("ENABLED");
  for (const std::string& capability : arguments.capabilities) {
    if (capability == "UTF8=ACCEPT" && !utf8_) {
      utf8_ = true;
      out_.atom(capability);
    } else if (capability == "CONDSTORE" && !condstore_) {
      condstore_ = true;
      out_.atom(capability);
    } else if (capability == "QRESYNC" && !qresync_) {
      qresync_ = true;
      if (!condstore_) out_.atom("CONDSTORE");
      condstore_ = true;
      out_.atom(capability);
    }
  }
  out_.end();
  out_.setUtf8(utf8_);
  co_await connection_.queue(out_.take());
  co_await finish(command.tag, Status::kOk, "", "ENABLE completed");
}

}  // namespace postrix::imap

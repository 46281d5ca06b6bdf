// Session: one IMAP client's dialogue with the server (RFC 3501 3: not
// authenticated, authenticated, selected, logout), from the greeting to
// BYE. It reads each command whole (CommandReader.cpp: lines, literals,
// limits), asks the parser for it, and runs its handler (one per command,
// in the RFC's order, one file per state); every response goes
// through one ResponseWriter.
//
// The selected folder is held as the client knows it (sequence numbers,
// UIDs, flags). What other processes change reaches it as untagged
// EXISTS, EXPUNGE and FETCH: after every command that may carry them, and
// at once during IDLE, when the worker's tick sees the engine's change
// mark move. EXPUNGE waits while a command that counts by sequence number
// runs (RFC 3501 7.4.1).
//
// Lives on its connection's worker thread, on that worker's engine
// connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imap/Command.h"
#include "imap/Response.h"
#include "net/Connection.h"
#include "net/Throttle.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/FolderView.h"

namespace postrix::imap {

// The capabilities a session announces in its state.
std::string capabilities(const net::Connection& connection, bool signedIn, bool tlsAvailable,
                         uint64_t literalBytes);

// The index in entries (ascending by UID) of the entry with uid, or npos.
size_t indexOf(const std::vector<engine::FolderEntry>& entries, uint32_t uid);

class Session {
 public:
  Session(net::Connection& connection, engine::PostOffice& postOffice);
  ~Session();

  // The whole dialogue. Returns when the client logs out, leaves, is
  // logged out for silence, or the server stops.
  asio::awaitable<void> run();

 private:
  enum class State { kNotAuthenticated, kAuthenticated, kSelected, kLogout };

  // A command as read: its bytes for the parser, or a literal streamed to
  // a file (APPEND), or what went wrong while reading.
  struct Incoming;

  // --- Reading (CommandReader.cpp) --------------------------------------
  asio::awaitable<bool> readCommand(Incoming* incoming);
  asio::awaitable<bool> send(std::string_view bytes);

  // --- The dialogue ---------------------------------------------------------
  asio::awaitable<void> dispatch(Command& command, Incoming& incoming);
  bool allowedInState(CommandName name) const;
  asio::awaitable<void> finish(const std::string& tag, Status status, std::string_view code,
                               std::string_view text);
  asio::awaitable<void> bye(std::string_view text);
  // Waits until the command rate lets the next command start.
  asio::awaitable<void> awaitTurn();
  asio::awaitable<void> answerEngineError(const std::string& tag, const engine::EngineError& e,
                                          std::string_view what);

  // --- Any state (Session.cpp) --------------------------------------------
  asio::awaitable<void> capability(const Command& command);
  asio::awaitable<void> noop(const Command& command);
  asio::awaitable<void> logout(const Command& command);
  asio::awaitable<void> id(const Command& command);
  asio::awaitable<void> enable(const Command& command);

  // --- Not authenticated (Authentication.cpp) ----------------------------
  asio::awaitable<void> startTls(const Command& command);
  asio::awaitable<void> authenticate(const Command& command);
  asio::awaitable<void> login(const Command& command);
  asio::awaitable<void> signIn(const std::string& tag, const std::string& user,
                               const std::string& password);

  // --- Authenticated (Mailboxes.cpp) -------------------------------------
  asio::awaitable<void> select(const Command& command, bool readOnly);
  asio::awaitable<void> create(const Command& command);
  asio::awaitable<void> remove(const Command& command);
  asio::awaitable<void> rename(const Command& command);
  asio::awaitable<void> subscribe(const Command& command, bool subscribe);
  asio::awaitable<void> list(const Command& command, bool lsub);
  asio::awaitable<void> namespaces(const Command& command);
  asio::awaitable<void> status(const Command& command);
  asio::awaitable<void> append(const Command& command, Incoming& incoming);

  // --- Selected (Selected.cpp, Fetch.cpp, SearchCommand.cpp) -------------
  asio::awaitable<void> check(const Command& command);
  asio::awaitable<void> close(const Command& command, bool expunge);
  asio::awaitable<void> expunge(const Command& command);
  asio::awaitable<void> search(const Command& command);
  asio::awaitable<void> fetch(const Command& command);
  asio::awaitable<void> store(const Command& command);
  asio::awaitable<void> copy(const Command& command, bool move);
  asio::awaitable<void> idle(const Command& command);
  asio::awaitable<void> streamRange(engine::StandardFormReader& reader, message::ByteRange range);
  // FETCH message by message, each read as it is answered; answers
  // whether some were gone.
  asio::awaitable<bool> fetchEach(const FetchArguments& arguments,
                                  const std::vector<uint32_t>& numbers,
                                  const std::vector<uint32_t>& marked);
  // FETCH of items a message's summary answers (no body, no structure),
  // in batches of one read each; answers whether some were gone.
  asio::awaitable<bool> fetchSummaries(const FetchArguments& arguments,
                                       const std::vector<uint32_t>& numbers,
                                       const std::vector<uint32_t>& marked);

  // --- The selected folder (Selected.cpp) --------------------------------
  // The sequence numbers (1-based, ascending) a set names, or nullopt when
  // a sequence number is out of range (answered BAD by the caller).
  std::optional<std::vector<uint32_t>> resolve(const SequenceSet& set, bool uid) const;
  engine::UidSet uidSet(const std::vector<uint32_t>& numbers) const;
  // Takes what changed since the folder was last looked at, and writes the
  // untagged responses: EXPUNGE only when allowed, else kept for later.
  // answeredLater: a flag change the command's own response will carry (a
  // FETCH of FLAGS) is taken in without an untagged FETCH of its own.
  asio::awaitable<bool> sendUpdates(
      bool expungesAllowed,
      const std::function<bool(const engine::FolderEntry&)>& answeredLater = {});
  // Before a UID command (FETCH, STORE, SEARCH, COPY, MOVE): the updates
  // first, expunges included (RFC 3501 7.4.1 allows them there), so that the
  // command sees the folder as it is and answers current flags; false when
  // the session ended.
  asio::awaitable<bool> catchUpBefore(
      const Command& command,
      const std::function<bool(const engine::FolderEntry&)>& answeredLater = {});
  void writeFlagsFetch(uint32_t number, const engine::FolderEntry& entry, bool withUid);
  // "* VANISHED [(EARLIER)] uids" (RFC 7162 3.2.10); nothing when empty.
  void writeVanished(const std::vector<uint32_t>& ascending, bool earlier);
  // "* VANISHED (EARLIER) uids" of every UID below the selected folder's
  // UIDNEXT that neither the client's view nor the snapshot holds, of those
  // in within when given: what a client resyncing from further back than the
  // folder keeps what left it is told (RFC 7162 3.2.5.2, 3.2.6 allow UIDs
  // it never had). Nothing when there are none.
  void writeAllAbsent(const SequenceSet* within);
  void deselect();
  void writeStatus(const std::string& mailbox, const engine::FolderStatus& status,
                   const std::vector<StatusItem>& items);
  std::optional<std::string> imapName(const std::string& wire) const;
  std::string wireName(const std::string& imapName) const;

  net::Connection& connection_;
  engine::PostOffice& postOffice_;
  State state_ = State::kNotAuthenticated;
  std::unique_ptr<engine::Session> user_;
  std::unique_ptr<engine::FolderView> view_;
  std::string userName_;
  ResponseWriter out_;
  bool utf8_ = false;
  // RFC 7162: once CONDSTORE is enabled (ENABLE, or a command that uses
  // it), every FETCH that carries FLAGS carries MODSEQ; once QRESYNC is,
  // expunges are told as VANISHED.
  bool condstore_ = false;
  bool qresync_ = false;
  net::CommandRate rate_;

  // The selected folder: the engine's snapshot, and the messages as the
  // client knows them (sequence number i is known_[i - 1]).
  std::optional<engine::FolderSnapshot> snapshot_;
  engine::FolderEntries known_;            // shared with snapshot_ while they agree
  std::vector<uint32_t> pendingExpunges_;  // UIDs gone, not yet told
  bool readOnly_ = false;
  std::string selectedName_;
};

}  // namespace postrix::imap

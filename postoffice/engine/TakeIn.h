// Taking mail in: a standard RFC 5322 message from outside (LMTP,
// submission, IMAP APPEND, import) stored with its exact bytes, parsed
// once, and held by one or more mailboxes.
//
// Three steps, so that the slow ones hold no lock:
//
//   engine::Spool spool(postOffice);            // limits read from the settings
//   while (size_t n = read(fd, buffer, sizeof buffer)) spool.write(buffer, n);
//   engine::SpooledMessage message = spool.finish();   // parsed here, once
//
//   engine::TakeInBatch batch(postOffice, userId, "Archive/2024",
//                             engine::TakeInBatch::Mode::kIdempotent);
//   batch.add(std::move(message), /*read=*/true, receivedAt);
//   ...                                          // more messages
//   std::vector<engine::TakenIn> taken = batch.commit();   // one transaction
//
//   engine::deliverTakenIn(postOffice, std::move(message), {aliceId, bobId}, now);
//
// Spooling writes the bytes to the store as they come, in chunks: kept in
// memory while they fit what the store keeps with an item, else in a new
// blob (a file, fsynced when finish() returns). finish() parses them once
// from there (GMime parses only a seekable source) into the part map, the
// envelope fields the listings show and what the commands show of the
// message (its text and attachments, with their decoded sizes), so that
// nothing parses or decodes the message again to list or open it. Storing
// then writes only rows, in one transaction; a blob becomes the message's
// once that commits. A process killed at any step leaves no half-made
// message: at most a blob file that nothing names, which `postrix-po
// check` collects as it does for sends.
//
// A taken-in message's standard form is its exact bytes:
// Message::messageId, standardSize and writeStandardForm answer them, so
// export and IMAP read taken-in mail as they read composed mail. Its
// mailbox rows list like any other (Mailbox::list); Mailbox::open shows it
// to the commands as a text item and attachment items (docs/standard-mail.md).
//
// Used on its PostOffice's thread (Engine.h). Failures throw EngineError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::engine {

class PostOffice;
class Session;

// --- Limits -----------------------------------------------------------------

// The names of the limits in the post office's settings; a limit not set
// has its default (TakeInLimits). Past maxParts, maxDepth and
// maxHeaderBytes a message is still taken in whole and a warning in its
// part map says what its parsed view lost (message/Intake.h); past
// maxMessageBytes it is refused (kMaximumExceeded).
inline constexpr const char* kTakeInMaxPartsSetting = "intake_max_parts";
inline constexpr const char* kTakeInMaxDepthSetting = "intake_max_depth";
inline constexpr const char* kTakeInMaxHeaderBytesSetting = "intake_max_header_bytes";
inline constexpr const char* kTakeInMaxMessageBytesSetting = "intake_max_message_bytes";

struct TakeInLimits {
  uint32_t maxParts = 5000;                  // MIME parts parsed
  uint32_t maxDepth = 32;                    // nesting of multiparts and attached messages
  uint64_t maxHeaderBytes = 512u << 10;      // header fields of all header blocks together
  uint64_t maxMessageBytes = kMaxItemBytes;  // the whole message, below 4 GiB
};

// The limits as the post office's settings have them, in one read.
TakeInLimits takeInLimits(PostOffice& postOffice);
// Records limits as the post office's settings, in one write transaction.
// Throws kBadParam for a limit of 0 or a maxMessageBytes above
// kMaxItemBytes.
void setTakeInLimits(PostOffice& postOffice, const TakeInLimits& limits);

// --- Spooling ----------------------------------------------------------------

class SpooledMessage;

// One message's bytes on their way into the store.
class Spool {
 public:
  // Reads the limits from the post office's settings (takeInLimits).
  explicit Spool(PostOffice& postOffice);
  Spool(PostOffice& postOffice, const TakeInLimits& limits);
  Spool(Spool&&) noexcept;
  Spool& operator=(Spool&&) noexcept;
  // A spool not finished discards what it wrote.
  ~Spool();

  // Appends size bytes of the message. Throws kMaximumExceeded past
  // maxMessageBytes, kDiskFull, kWriteFailure, kDatabaseInaccessible (the
  // store's blob folder cannot be used).
  void write(const void* data, size_t size);
  // Appends the bytes of the open file fd from its current position to its
  // end, in chunks; answers how many. Throws kReadFailure for fd, and as
  // write.
  uint64_t copyFrom(int fd);
  // The bytes written so far.
  uint64_t size() const;

  // Every byte is written: makes them durable (a blob is fsynced) and
  // parses them once. Malformed mail is never refused: what GMime cannot
  // parse is kept whole (its part map says so), and its warnings are kept
  // with it. Throws kDiskFull or kWriteFailure when the bytes cannot be
  // made durable, kReadFailure when they cannot be read back,
  // kInsufficientMemory when the parser runs out of memory. No write may
  // follow; the spool is empty afterwards.
  SpooledMessage finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A spooled and parsed message, ready to be stored: what its listing and
// its view will show, known before anything is stored. Move-only; a
// message never stored discards its bytes.
class SpooledMessage {
 public:
  SpooledMessage(SpooledMessage&&) noexcept;
  SpooledMessage& operator=(SpooledMessage&&) noexcept;
  ~SpooledMessage();

  // The message's bytes.
  uint64_t size() const;
  // The SHA-256 of its bytes: what the idempotent mode compares.
  const std::array<unsigned char, 32>& digest() const;
  // Whether GMime parsed it (false: kept whole, message/Intake.h).
  bool parsed() const;
  // The sender as the commands show it ("Name <address>", or the address;
  // empty when the message names none), in Tcl's form (message/TclText.h)
  // as listings hold texts.
  const std::string& sender() const;
  // The subject, decoded, in Tcl's form alike.
  const std::string& subject() const;
  // Its Date in seconds since 1970-01-01 UTC, or 0 when it has none (the
  // arrival date stands in for it once stored).
  int64_t date() const;
  // Its Message-ID with angle brackets ("<id@host>"), or empty.
  const std::string& messageId() const;
  // The addresses its From and Sender fields name, in order, as written
  // (empty when it has neither, or was not parsed).
  const std::vector<std::string>& authors() const;
  // GMime's warnings and the cuts of the limits, as their codes
  // ("truncated-message", "limit-parts"), in order.
  std::vector<std::string> warnings() const;

  struct State;
  explicit SpooledMessage(std::unique_ptr<State> state);
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// --- Storing ------------------------------------------------------------------

// What became of one message of a batch.
struct TakenIn {
  enum class Outcome {
    kTaken,         // stored: id is its new message id
    kAlreadyThere,  // the idempotent mode found its bytes in the folder: id is that message
  };
  Outcome outcome = Outcome::kTaken;
  int64_t id = 0;
};

// Messages taken into one local user's inbox or one of its folders, in one
// write transaction (import commits in batches: a killed import loses
// nothing a commit reported, and leaves nothing of the batch it was in).
class TakeInBatch {
 public:
  enum class Mode {
    kAppend,      // every message is stored (IMAP APPEND, LMTP)
    kIdempotent,  // a message whose bytes (SHA-256) the folder holds already is not
                  // stored again, nor one added twice to the batch (import)
  };

  // Into the inbox of the local user owner (folder empty) or its folder
  // named folder (letter case aside; made at the commit if missing).
  // Throws kNameTooLong for a folder name longer than kMaxFolderNameBytes.
  TakeInBatch(PostOffice& postOffice, int64_t owner, std::string_view folder = {},
              Mode mode = Mode::kAppend);
  TakeInBatch(TakeInBatch&&) noexcept;
  TakeInBatch& operator=(TakeInBatch&&) noexcept;
  ~TakeInBatch();

  // Adds message with its read state and its arrival date (IMAP's internal
  // date, seconds since 1970-01-01 UTC). Nothing is stored until commit.
  void add(SpooledMessage message, bool read, int64_t receivedAt);
  // The messages added since the last commit.
  size_t size() const;

  // Stores every message added, in one transaction, and answers for each,
  // in the order added, what became of it; message ids ascend in that
  // order. The batch is empty afterwards and may be filled again. Throws
  // kUnknownUser when owner is no local user (any longer),
  // kMaximumExceeded when no message id is left, kDiskFull and the store's
  // errors; then nothing of the batch is stored, and the batch keeps its
  // messages, so that commit may be called again.
  std::vector<TakenIn> commit();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Delivers message to the inboxes of the local users owners, unread, stored
// once however many they are, in one transaction; answers the new message
// ids in the order of owners (one owner named twice gets one copy, and its
// id twice). alongside, when given, runs in the same transaction after the
// delivery (the relay takes a bounced message out of the queue with the
// notice that tells of it); it may run more than once (the store's retry
// rule). Throws kNoRecipients for no owner, kUnknownUser when one is no
// local user (then no one gets it), what alongside throws, and as
// TakeInBatch::commit.
std::vector<int64_t> deliverTakenIn(PostOffice& postOffice, SpooledMessage message,
                                    const std::vector<int64_t>& owners, int64_t receivedAt,
                                    const std::function<void()>& alongside = {});

// --- Submission ---------------------------------------------------------------

// Whether address (local@domain) is one of the addresses of user's local
// user: its primary address or an alias, ASCII case aside. In one read.
bool isAddressOf(Session& user, std::string_view address);

// What a submission reached.
struct Submitted {
  int64_t logId = 0;     // the sender's log entry (Place::kLog)
  size_t mailboxes = 0;  // local users' inboxes it was delivered to
  size_t queued = 0;     // recipients outside, put in the outbound queue
};

// A message a signed-in local user submits (SMTP submission, RFC 6409):
// spooled as it comes, then sent as the user's mail in one transaction,
// as Draft::send sends it:
//
//   engine::Submission submission(session);
//   submission.write(received.data(), received.size());   // the trace field first
//   ...                                                     // the message, in chunks
//   engine::Submitted sent = submission.send({"bob@example.org", "jane@example.net"}, now);
//
// The sender's log keeps its exact bytes. What the recipients get is the
// same but for the Bcc fields of its header, which are taken out (RFC 5322
// section 3.6.3): where the message has one, a second copy is spooled
// without them as it comes (the header is filtered line by line, never
// held whole; a message with no Bcc is spooled once). Used on its
// PostOffice's thread.
class Submission {
 public:
  // Reads the take-in limits (takeInLimits).
  explicit Submission(Session& sender);
  Submission(Submission&&) noexcept;
  Submission& operator=(Submission&&) noexcept;
  ~Submission();

  // Appends size bytes of the message. Throws as Spool::write.
  void write(const void* data, size_t size);
  // The bytes written so far.
  uint64_t size() const;

  // Sends the message to recipients (addresses, as the envelope names
  // them), in one transaction: each of the post office's addresses
  // (Addresses::localUsersReached: users, aliases, public lists, each user
  // once) gets it in its inbox, unread; an address of another domain goes
  // to the outbound queue; the sender's log gets its entry, read. The
  // content shows the signed-in user's bare name as its sender. Throws
  // kUnknownUser (the sender was removed), kPermissionDenied when the
  // message's From (and Sender) name no address or any address not the
  // sender's (isAddressOf), kRecipientNotFound when an address of the
  // post office's domain is none of its addresses (any longer), kBadParam
  // for a recipient that is no address, as Spool::finish and as
  // deliverTakenIn; nothing is stored then. May be called once.
  Submitted send(const std::vector<std::string>& recipients, int64_t receivedAt);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// One message for deliverEachTakenIn, and what became of it.
struct TakenInDelivery {
  SpooledMessage message;
  std::vector<int64_t> owners;
  // Set by deliverEachTakenIn: the new message id of each owner, in the
  // order of owners; 0 for an owner that was no local user.
  std::vector<int64_t> ids = {};
};

// Delivers each message to its owners' inboxes, unread, each stored once,
// all in one transaction (so a crash leaves all or none). An owner that
// is no local user when the transaction runs (one removed since it was
// looked up) is passed over, its id 0, and the others still get the
// message; a message none of whose owners is left is not stored. Throws as
// TakeInBatch::commit, and then no one gets anything and deliveries keep
// their messages, so that the caller may deliver them again one by one (a
// server's group commit of the deliveries of its connections: one commit,
// and so one sync, for all of them).
void deliverEachTakenIn(PostOffice& postOffice, std::vector<TakenInDelivery>& deliveries,
                        int64_t receivedAt);

// Readies message, spooled through postOffice, to be stored through
// another connection of the same post office (a server that spools on its
// workers and commits on one thread): makes durable by name what spooling
// wrote to the store's files, as storing through postOffice would. On
// postOffice's thread.
void handOver(PostOffice& postOffice, SpooledMessage& message);

}  // namespace postrix::engine

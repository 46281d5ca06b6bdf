// Mailbox: a signed-on user's mailbox (inbox, log and named folders), and
// Message, one message opened from it, whose items are read whole or in
// chunks.
//
// A mailbox sees only its owner's messages: any other message id, another
// user's included, is kInvalidMessage. Listings are reads that do not check
// that the user is still there (call Session::checkUser first; a removed
// user's mailbox lists nothing); every operation that opens or changes
// something checks it and fails with kUnknownUser. Changes commit before
// they return. Used on its PostOffice's thread (Engine.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Session.h"
#include "postoffice/engine/Types.h"

namespace postrix::store {
class ContentSource;
}  // namespace postrix::store

namespace postrix::message {
class ByteSink;
}  // namespace postrix::message

namespace postrix::engine {

class Message;
class StandardMessage;
struct TakenInMessage;

class Mailbox {
 public:
  explicit Mailbox(Session& session) : session_(&session) {}

  Session& session() const { return *session_; }
  int64_t owner() const { return session_->userId(); }

  // A cheap mark of the mailbox (no lock, no query): it differs from an
  // earlier one whenever anything of this mailbox may have changed since.
  // It may also differ when only other mailboxes changed (the SQLite store
  // marks the whole post office), never the other way round.
  ChangeMark changeMark() const { return session_->postOffice().changeMark(); }
  ChangeMark recentChangeMark(std::chrono::milliseconds maxAge) const {
    return session_->postOffice().recentChangeMark(maxAge);
  }

  // Unread messages of the inbox.
  int64_t unreadCount();

  // The folder named name (letter case aside), if it exists: folders exist
  // once something was moved into them, and stay.
  std::optional<int64_t> findFolder(std::string_view name);
  // Up to limit messages of the inbox or the log (folderId 0), or of folder
  // folderId (Place::kFolder), with ids above after, in arrival order.
  // Sender and subject are cut to at most textBytes bytes on a character
  // boundary. Ask for batches: one call costs one query.
  std::vector<ListedMessage> list(Place place, int64_t folderId, int64_t after, int limit,
                                  size_t textBytes);
  // Gives each message of the inbox or the log (folderId 0), or of folder
  // folderId (Place::kFolder), with an id above after, in arrival order, to
  // each, ready to be written in its standard form without opening it. The
  // messages are read batchSize at a time (fewer where their bytes are
  // many), each batch in one read transaction with a few queries, and each
  // is handed over while its batch's transaction is open: what it shows
  // is of one snapshot. Answers how many it gave. Throws kUnknownUser, and
  // what each throws.
  size_t forEachMessage(Place place, int64_t folderId, int64_t after, int batchSize,
                        const std::function<void(const StandardMessage&)>& each);
  // Up to limit folders in name order after the folder afterId (0: from
  // the first).
  std::vector<Folder> folders(int64_t afterId, int limit);

  // Marks message id read. Throws kInvalidMessage when it is not in this
  // mailbox, kUnknownUser.
  void markRead(int64_t id);
  // Removes message id; its content goes with its last holder. Throws as
  // markRead.
  void remove(int64_t id);
  // Moves message id into the folder named folder, made if missing. Throws
  // kBadParam for an empty name, kNameTooLong for one longer than
  // kMaxFolderNameBytes, and as markRead.
  void moveToFolder(int64_t id, std::string_view folder);

  // Opens message id: its header and item list, read in one snapshot.
  // Opening does not mark it read. Throws as markRead.
  Message open(int64_t id);

 private:
  Session* session_;
};

// The bytes of one item of a message, read in chunks.
class ItemReader {
 public:
  ItemReader(std::unique_ptr<store::ContentSource> source, uint64_t size);
  ItemReader(ItemReader&&) noexcept;
  ItemReader& operator=(ItemReader&&) noexcept;
  ~ItemReader();

  // The item's size in bytes.
  uint64_t size() const { return size_; }
  // Reads the next up to capacity bytes into buffer; answers how many, 0 at
  // the end. Throws kReadFailure, also when the stored content ends before
  // the size the item records.
  size_t read(void* buffer, size_t capacity);
  // Reads up to capacity bytes from offset, leaving the position alone;
  // throws as read.
  size_t readAt(uint64_t offset, void* buffer, size_t capacity);
  // Writes the whole item to the end of the open file fd. Throws kDiskFull,
  // kWriteFailure, kReadFailure (also when the stored content holds more or
  // fewer bytes than the item records).
  void copyTo(int fd);

 private:
  std::unique_ptr<store::ContentSource> source_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// A message as Mailbox::forEachMessage hands it over: what it held in its
// batch's snapshot. Valid only during the call it is given to.
class StandardMessage {
 public:
  StandardMessage(Session& session, const BatchedMessage& message)
      : session_(&session), message_(&message) {}

  int64_t id() const { return message_->row.id; }
  int64_t sentAt() const { return message_->sentAt; }
  bool unread() const { return message_->unread; }
  bool answered() const { return message_->row.answered; }
  // The sender's entry id when it was sent (0: unknown).
  int64_t senderId() const { return message_->senderId; }
  // Whether it was taken in from outside (open it for what was taken in).
  bool takenIn() const { return message_->takenIn; }
  // The bytes writeStandardForm writes (0 for a message without a
  // standard form).
  uint64_t standardSize() const { return message_->standardSize; }
  // Writes it in its standard form to sink: exactly the bytes
  // Message::writeStandardForm writes of it. Throws kReadFailure when it
  // has no standard form or its stored bytes are damaged, and what sink
  // throws, after writing part of it.
  void writeStandardForm(message::ByteSink& sink) const;

 private:
  Session* session_;
  const BatchedMessage* message_;
};

// A message opened from a mailbox: what it held when it was opened.
//
// A message taken in from outside (TakeIn.h) shows as items its text and
// its attachments, decoded from its stored bytes as they are read
// (TakenInView.h): items() lists them with their decoded sizes, openItem
// and saveItem decode them in chunks. Its header's sender is the sender
// shown ("Name <address>"), its senderId 0.
class Message {
 public:
  Message(Session& session, MailboxRow row, ContentHeader header, std::vector<StoredItem> items,
          std::shared_ptr<const TakenInMessage> takenIn = nullptr);

  Session& session() const { return *session_; }
  int64_t id() const { return row_.id; }
  int64_t contentId() const { return row_.contentId; }
  const ContentHeader& header() const { return header_; }
  const std::vector<StoredItem>& items() const { return items_; }
  // Whether a reply to it was sent (IMAP's \Answered), when it was opened.
  bool answered() const { return row_.answered; }
  // What it keeps as mail taken in from outside; null for mail composed here.
  const TakenInMessage* takenIn() const { return takenIn_.get(); }

  // --- Its standard form (RFC 5322 with MIME, docs/standard-mail.md) ------
  //
  // Fixed when the message was sent (or, for one stored before standard
  // mail, at the upgrade) and never changed: every holder of the content
  // sees the same bytes, every time, for the life of the post office.

  // Its Message-ID, "<unique@domain>"; empty for a message of an earlier
  // layout opened for reading only, which has no standard form, and for
  // mail taken in without one. The standard form of mail taken in is its
  // exact bytes as they came.
  const std::string& messageId() const { return header_.messageId; }
  // The bytes writeStandardForm writes, known without rendering (0 as for
  // messageId).
  uint64_t standardSize() const { return header_.standardSize; }
  // Writes the message in its standard form to sink: exactly standardSize()
  // bytes, streamed (each attachment read and encoded in chunks, so memory
  // stays flat; the text is held whole). The parts are found in one read
  // transaction while the message is known to be there and streamed after
  // it, so a removal meanwhile does not cut the message short. Throws
  // EngineError: kInvalidMessage once the message is gone, kUnknownUser,
  // kReadFailure when it has no standard form or its
  // stored bytes are damaged (they no longer render to the size recorded);
  // and what sink throws, after writing part of the message.
  void writeStandardForm(message::ByteSink& sink);

  // Whether the message is still in its mailbox.
  bool exists();

  // The bytes of item index (0-based, below items().size()), found while
  // the message is known to be there; they stay readable if it goes
  // meanwhile. Throws kInvalidMessage once the message is gone, kBadParam
  // for an index out of range, kUnknownUser.
  ItemReader openItem(size_t index);
  // Saves item index into the file path (created or truncated, never
  // through a symbolic link) and flushes it. The item is found before the
  // file is touched. Throws as openItem, kOpenFailure for path, kDiskFull,
  // kWriteFailure.
  void saveItem(size_t index, const char* path);

 private:
  Session* session_;
  MailboxRow row_;
  ContentHeader header_;
  std::vector<StoredItem> items_;
  std::shared_ptr<const TakenInMessage> takenIn_;
};

}  // namespace postrix::engine

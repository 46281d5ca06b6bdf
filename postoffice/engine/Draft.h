// Draft: a new message, reply or forward being composed, and sending it.
//
// A draft lives only in memory: nothing of it is stored until the one
// transaction of its send, where every recipient gets the message or none
// does. Recipients are looked up when they are added, so a wrong name fails
// at that step; a mailing list is expanded into its members only inside
// the send's transaction, so a send reaches the list as it stands when it
// commits. An attached file is opened and checked when it is attached
// and held open until the send reads it. A content written in chunks
// (writeItem) goes to the store's blob stream as it comes once it outgrows
// what the store keeps with an item, so memory stays flat. A draft is bound
// to its Session and used on its thread (Engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/Recipients.h"
#include "postoffice/engine/Session.h"

namespace postrix::engine {

class Draft;

// Writes one item of a draft in chunks (Draft::writeItem).
class ItemWriter {
 public:
  // Appends size bytes to the item. Throws kMaximumExceeded past 4 GiB,
  // kDiskFull, kWriteFailure, kDatabaseInaccessible.
  void write(const void* data, size_t size);

 private:
  friend class Draft;
  ItemWriter(Draft& draft, size_t index) : draft_(&draft), index_(index) {}
  Draft* draft_;
  size_t index_;
};

class Draft {
 public:
  // A new message from the session's user, with no recipient and no item.
  explicit Draft(Session& sender);
  // A reply to original, from the session it was opened in: addressed to
  // its sender, subjected "Re: " and the original's subject (not added
  // again to a subject that begins with it), threaded under it
  // (In-Reply-To, References); sending it sets the original's answered
  // flag (MailboxRow::answered) if it is still there. Throws kInvalidMessage when
  // the original is gone, kRecipientNotFound when its sender is no local
  // user any more, kUnknownUser.
  static Draft replyTo(Message& original);
  // A forward of original, from the session it was opened in: its items
  // (sharing their stored content), no recipient, subjected "Fw: " and the
  // original's subject, threaded under it as a reply is. Throws kInvalidMessage when the original
  // is gone, kUnknownUser.
  static Draft forwardOf(Message& original);

  Draft(Draft&&) noexcept;
  Draft& operator=(Draft&&) noexcept;
  ~Draft();

  const std::string& subject() const { return subject_; }
  void setSubject(std::string subject) { subject_ = std::move(subject); }

  // Adds what name stands for (Recipients.h), looked up now in one
  // snapshot. Throws kRecipientNotFound, kUnknownUser.
  void addRecipient(const std::string& name);
  // The recipients added so far, in order; lists stay lists until the send
  // expands them (an entry reached twice receives one copy).
  const std::vector<Recipient>& recipients() const { return recipients_; }

  // Adds an item whose content is bytes, copied now.
  void addItem(uint32_t itemClass, std::string_view typeName, std::string_view name,
               std::string_view bytes);
  // Adds an item whose content is the file path, opened and checked now
  // and read when the draft is sent. Throws kOpenFailure when it is
  // missing, unreadable or no regular file, kMaximumExceeded at 4 GiB.
  void attachFile(uint32_t itemClass, std::string_view typeName, std::string_view name,
                  const char* path);
  // Adds an item whose content the caller writes in chunks through the
  // answer, which serves until the draft is sent or goes.
  ItemWriter writeItem(uint32_t itemClass, std::string_view typeName, std::string_view name);

  // Sends the draft in one transaction and answers the id of the sender's
  // log copy. The message's standard form (StandardForm.h; header block:
  // Message-ID on the post office's mail domain, Date in the process's
  // local zone, From the sender's name and primary address, To each
  // recipient as it was addressed, Subject, In-Reply-To and References on
  // replies and forwards, MIME-Version) is composed and stored in the same
  // transaction, so every holder renders the same bytes (Message). Large contents are written to
  // the store's blobs first, so the transaction holds the lock only for its rows. Throws
  // EngineError: kNoRecipients (none added, or the lists named reach no one when it commits),
  // kUnknownUser (the sender was removed), kRecipientNotFound (an entry or list named was removed
  // since), kInvalidMessage (a forwarded original is gone), kReadFailure (its stored bytes are
  // damaged), kMaximumExceeded (no message id left, or a content of 4 GiB), kReadFailure for an
  // attached file, kDiskFull and the store's errors. On failure nothing is stored and the draft can
  // be sent again.
  int64_t send();

  // One item and where its bytes come from (Draft.cpp).
  struct Item;

 private:
  friend class ItemWriter;

  void append(size_t index, const void* data, size_t size);

  // The message a reply or forward answers: its mailbox row and the
  // threading fields it hands on.
  struct Original {
    int64_t id = 0;
    bool reply = false;
    std::string messageId;
    std::string references;
  };

  Session* sender_;
  std::optional<Original> original_;
  std::string subject_;
  std::vector<Recipient> recipients_;
  // For each recipient, the directory mark taken before it was found (an
  // unknown mark for the addressee of a reply).
  std::vector<ChangeMark> foundAt_;
  std::vector<Item> items_;
};

}  // namespace postrix::engine

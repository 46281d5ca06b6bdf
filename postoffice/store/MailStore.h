// MailStore: mailboxes and their folders, stored contents and their items,
// as the storage interface offers them.
//
// A sent message's content (header and items) is stored once however many
// mailboxes hold it; each mailbox row is one user's copy of it and its id
// is the message id. Message ids ascend in the order rows are made and are
// never reused, not even after the highest is removed. Methods that act on
// one message take its owner too, so a message of another mailbox is never
// found. A content goes with the last row (mailbox or outbound) that holds
// it, and its items with it; a blob with the last item that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Types.h"
#include "postoffice/store/BlobStream.h"

namespace postrix::store {

class MailStore {
 public:
  virtual ~MailStore() = default;

  // --- Listings -----------------------------------------------------------

  // Messages of owner's inbox or log (folderId 0), or of folder folderId
  // (Place::kFolder), with ids above after, in arrival (id) order, at most
  // limit. Sender and subject are cut to at most textBytes bytes, on a
  // character boundary, so a batch stays small whatever was sent. One call
  // answers a whole batch: backends do the per-row work.
  virtual std::vector<engine::ListedMessage> listMessages(int64_t owner, engine::Place place,
                                                          int64_t folderId, int64_t after,
                                                          int limit, size_t textBytes) = 0;
  // Messages as listMessages finds them (textBytes aside), each with what
  // writing its standard form takes: its content's sender id, date,
  // skeleton and size, its items, and the bytes of the items kept with
  // them. Backends read a whole batch at once rather than message by
  // message. Once the bytes read pass byteBudget, the batch ends early (it
  // holds at least one message) or its later messages come without their
  // items (itemsRead false: ask items and openItem for them).
  virtual std::vector<engine::BatchedMessage> messageBatch(int64_t owner, engine::Place place,
                                                           int64_t folderId, int64_t after,
                                                           int limit, size_t byteBudget) = 0;
  // Unread messages of owner's inbox.
  virtual int64_t unreadCount(int64_t owner) = 0;

  // The folder of owner named name, letter case aside (engine/Names.h).
  virtual std::optional<int64_t> findFolder(int64_t owner, std::string_view name) = 0;
  // The folder of owner named name, made if missing.
  virtual int64_t makeFolder(int64_t owner, std::string_view name) = 0;
  // Folders of owner in name order after the folder afterId (0: from the
  // first), at most limit.
  virtual std::vector<engine::Folder> listFolders(int64_t owner, int64_t afterId, int limit) = 0;

  // --- One message --------------------------------------------------------

  virtual std::optional<engine::MailboxRow> findMessage(int64_t owner, int64_t id) = 0;
  // Each answers whether owner's message id was there.
  virtual bool markRead(int64_t owner, int64_t id) = 0;
  virtual bool remove(int64_t owner, int64_t id) = 0;
  virtual bool moveToFolder(int64_t owner, int64_t id, int64_t folderId) = 0;
  // Sets the answered flag of owner's message id (kept for IMAP; the
  // commands do not show it). findMessage answers it.
  virtual bool markAnswered(int64_t owner, int64_t id) = 0;

  // The header of content contentId (empty texts when it is gone), with the
  // Message-ID, References and size of its standard form when it has one.
  virtual engine::ContentHeader header(int64_t contentId) = 0;
  // The items of content contentId in order, without their bytes.
  virtual std::vector<engine::StoredItem> items(int64_t contentId) = 0;
  // items of each of contentIds (ascending, no id twice), in that order:
  // for reading many messages at once, so backends read them in as few
  // walks as they can rather than content by content. A content that is
  // gone has none. itemCounts is empty or holds, for each content, the
  // count its row records (SummaryRow::itemCount; -1 where none is), which
  // a backend may use to look no further once it found that many.
  virtual std::vector<std::vector<engine::StoredItem>> itemsOf(
      const std::vector<int64_t>& contentIds, const std::vector<int64_t>& itemCounts) = 0;
  // The bytes of item of content contentId; null when it is gone. Throws
  // EngineError(kReadFailure) when what is stored is not of the size the
  // item records (damage, a bad restore): a short content is never handed
  // over as the whole.
  virtual std::unique_ptr<ContentSource> openItem(int64_t contentId,
                                                  const engine::StoredItem& item) = 0;

  // --- Sending ------------------------------------------------------------

  // Contents up to this many bytes are best handed to addInlineItem; larger
  // ones go through a NewBlob.
  virtual size_t inlineLimit() const = 0;
  // A new blob to write a large content into, outside any transaction.
  virtual std::unique_ptr<NewBlob> newBlob() = 0;
  // Makes every blob finished since the last call durable by name (one
  // flush for a send's several blobs).
  virtual void syncNewBlobs() = 0;

  // Adds a content without a standard form (contentsWithoutStandardForm
  // finds it until setStandardForm gives it one). Both forms record
  // header.itemCount with the content (none when it is -1).
  virtual int64_t addContent(const engine::ContentHeader& header) = 0;
  // Adds a content with its standard form, composed before its items are
  // stored: the send's usual way, one row written once.
  virtual int64_t addContent(const engine::ContentHeader& header,
                             const engine::StandardForm& form) = 0;
  virtual void addInlineItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                             std::string_view typeName, std::string_view name,
                             std::string_view data) = 0;
  // Adds an item whose bytes are the finished blob.
  virtual void addBlobItem(int64_t contentId, int64_t seq, uint32_t itemClass,
                           std::string_view typeName, std::string_view name, NewBlob& blob) = 0;
  // Copies item fromSeq of content fromContent into contentId as item seq,
  // sharing its bytes; answers false when that item is gone. Throws
  // kReadFailure when the bytes it shares no longer hold what was recorded.
  virtual bool copyItem(int64_t contentId, int64_t seq, int64_t fromContent, int64_t fromSeq) = 0;
  // Adds a mailbox row for owner in place (kInbox or kLog); answers the new
  // message id.
  virtual int64_t deliver(int64_t owner, engine::Place place, int64_t contentId, bool unread) = 0;
  // A send's rows at once: content contentId delivered unread to the inbox
  // of each of recipients (no entry twice) and read to sender's log, as
  // that many deliver calls would; answers their message ids in the order
  // of recipients, then the log's, which is the highest of them. One call,
  // so that backends write them in as few statements as they can.
  virtual std::vector<int64_t> deliverSend(int64_t contentId,
                                           const std::vector<int64_t>& recipients,
                                           int64_t sender) = 0;

  // --- Standard form ------------------------------------------------------

  // Gives content contentId its standard form, in the transaction that
  // stores it (or, for a content stored before standard mail, once). A
  // content's form is set once and kept: setting it again throws
  // EngineError(kDatabaseInaccessible). Answers false when the content is
  // gone.
  virtual bool setStandardForm(int64_t contentId, const engine::StandardForm& form) = 0;
  // The standard form of content contentId; nullopt when it is gone or has
  // none yet.
  virtual std::optional<engine::StandardForm> standardForm(int64_t contentId) = 0;
  // Up to limit contents that have no standard form yet, by id (cheap
  // however many contents there are: an upgrade's leftovers).
  virtual std::vector<int64_t> contentsWithoutStandardForm(int limit) = 0;
  // Up to limit contents with ids above after, by id, each with its
  // standard form if it has one.
  virtual std::vector<engine::ContentForm> standardForms(int64_t after, int limit) = 0;

  // --- Mail taken in (engine/TakeIn.h) -------------------------------------

  // Adds a content taken in from outside: header (the sender shown, the
  // subject decoded, its date; its sender id is 0, or the local user who
  // submitted it), its standard form (form.takenIn: its
  // Message-ID and References, and the size of its bytes, no skeleton) and
  // what it keeps beside them. Its bytes are then added as its item 0, its
  // one item (the count recorded; header.itemCount is not read).
  virtual int64_t addTakenInContent(const engine::ContentHeader& header,
                                    const engine::StandardForm& form,
                                    const engine::TakenInContent& takenIn) = 0;
  // What content contentId keeps as mail taken in; nullopt when it is gone
  // or was composed here.
  virtual std::optional<engine::TakenInContent> takenIn(int64_t contentId) = 0;
  // Adds a mailbox row for owner in place (kFolder: folder folderId) for a
  // content taken in, with the SHA-256 of its bytes (32 bytes); answers the
  // new message id.
  virtual int64_t deliverTakenIn(int64_t owner, engine::Place place, int64_t folderId,
                                 int64_t contentId, bool unread, std::string_view digest) = 0;
  // The message of owner in place (and folder folderId) whose bytes have
  // the SHA-256 digest, if one is there (the oldest).
  virtual std::optional<int64_t> findByDigest(int64_t owner, engine::Place place, int64_t folderId,
                                              std::string_view digest) = 0;
};

}  // namespace postrix::store

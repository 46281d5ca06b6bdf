// MailStore: the SQL of the mail store: mailboxes and their folders, stored
// contents and their items, blobs, the outbound queue.
//
// Every method is one statement or a short run of them; transactions are the
// caller's (a send is one). Message ids are mailbox row ids. Methods that act
// on one message take its owner too, so a message of another mailbox is
// never found. Releasing what a deleted row held is the schema's work
// (triggers, cascades), not this class's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix {

class Connection;

// Item contents up to this size are held in the items row; larger ones in a
// blob file.
inline constexpr size_t kInlineItemBytes = 64 * 1024;

// One message of a listing.
struct ListedMessage {
  int64_t id = 0;
  int64_t sentAt = 0;  // seconds since 1970-01-01 UTC
  bool unread = false;
  std::string sender;
  std::string subject;
};

// The mailbox row of a message.
struct MailboxRow {
  int64_t id = 0;
  int64_t contentId = 0;
};

// The header of a stored content.
struct ContentHeader {
  int64_t senderId = 0;
  std::string sender;
  std::string subject;
  int64_t sentAt = 0;
};

// A blob: its file in blobs/ and the size recorded for it.
struct BlobRow {
  std::string file;
  uint64_t size = 0;
};

// One item of a stored content, without its bytes.
struct StoredItem {
  int64_t seq = 0;
  uint32_t itemClass = 0;
  std::string typeName;
  std::string name;
  uint64_t size = 0;
  int64_t blobId = 0;  // 0: the bytes are in the items row
};

class MailStore {
 public:
  explicit MailStore(Connection& db) : db_(db) {}

  // --- Listings -----------------------------------------------------------

  // Messages of owner's inbox or log (folderId 0) or of folder folderId
  // (category 256), with ids above after, in arrival order, at most limit.
  // Texts are cut to at most textChars bytes, on a character boundary.
  std::vector<ListedMessage> listMessages(int64_t owner, uint32_t category, int64_t folderId,
                                          int64_t after, int limit, int textChars);
  // Unread messages of owner's inbox.
  int64_t unreadCount(int64_t owner);

  // The folder of owner named name, letter case aside (Names.h).
  std::optional<int64_t> findFolder(int64_t owner, std::string_view name);
  // The folder of owner named name, made if missing.
  int64_t makeFolder(int64_t owner, std::string_view name);
  // Folders of owner in name order after the folder afterId (0: from the
  // first), at most limit: their ids and names.
  std::vector<std::pair<int64_t, std::string>> listFolders(int64_t owner, int64_t afterId,
                                                           int limit);

  // --- One message --------------------------------------------------------

  std::optional<MailboxRow> findMessage(int64_t owner, int64_t id);
  // Each answers whether owner's message id was there.
  bool markRead(int64_t owner, int64_t id);
  bool remove(int64_t owner, int64_t id);
  bool moveToFolder(int64_t owner, int64_t id, int64_t folderId);

  ContentHeader header(int64_t contentId);
  std::vector<StoredItem> items(int64_t contentId);
  // The bytes of an item held in its row; empty when the item is gone.
  std::optional<std::string> inlineData(int64_t contentId, int64_t seq);
  // The blob blobId, if it still exists.
  std::optional<BlobRow> blob(int64_t blobId);
  // The blob that item seq of content contentId is held in; nothing when the
  // item is gone or held in its row.
  std::optional<BlobRow> itemBlob(int64_t contentId, int64_t seq);

  // --- Sending ------------------------------------------------------------

  int64_t addContent(const ContentHeader& header);
  void addInlineItem(int64_t contentId, int64_t seq, uint32_t itemClass, std::string_view typeName,
                     std::string_view name, std::string_view data);
  int64_t addBlob(uint64_t size, const std::string& file);
  void addBlobItem(int64_t contentId, int64_t seq, uint32_t itemClass, std::string_view typeName,
                   std::string_view name, uint64_t size, int64_t blobId);
  // Copies item fromSeq of content fromContent into contentId as item seq,
  // sharing its blob; answers false when that item is gone.
  bool copyItem(int64_t contentId, int64_t seq, int64_t fromContent, int64_t fromSeq);
  // Adds a mailbox row; answers the new message id.
  int64_t deliver(int64_t owner, uint32_t category, int64_t contentId, bool unread);
  void queueOutbound(int64_t entryId, const std::string& address, int64_t contentId,
                     int64_t queuedAt);

  // --- Released blob files ------------------------------------------------

  bool anyReleasedFiles();
  std::vector<std::string> releasedFiles();
  void forgetReleasedFile(const std::string& name);

  // --- Change detection ---------------------------------------------------

 private:
  Connection& db_;
};

// Removes the blob files that committed releases listed (released_files)
// and forgets them. Runs its own transaction, so call it outside one, after
// a commit that may have released blobs: removing a message or deleting a
// directory entry. Failing to remove a file leaves it listed for next time,
// and so does a backup in progress (BlobRemovalLock).
void sweepReleasedFiles(Connection& db, const std::filesystem::path& postOfficeDirectory);

}  // namespace postrix

// MailStore: the SQL of the mail store: mailboxes and their folders, stored
// contents and their items, blobs (store/MailStore.h says what each call
// promises).
//
// Every method is one statement or a short run of them; transactions are the
// caller's (a send is one). Releasing what a deleted row held is the
// schema's work (triggers, cascades), not this class's: a blob's file is
// listed in released_files when its row goes, and removed by
// sweepReleasedFiles once that committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/store/MailStore.h"

namespace postrix::sqlite {

class Connection;

// Item contents up to this size are held in the items row; larger ones in a
// blob file.
inline constexpr size_t kInlineItemBytes = 64 * 1024;

// A blob: its file in blobs/ and the size recorded for it.
struct BlobRow {
  std::string file;
  uint64_t size = 0;
};

class MailStore final : public store::MailStore {
 public:
  MailStore(Connection& db, const std::filesystem::path& postOfficeDirectory)
      : db_(db), files_(postOfficeDirectory) {}

  std::vector<engine::ListedMessage> listMessages(int64_t owner, engine::Place place,
                                                  int64_t folderId, int64_t after, int limit,
                                                  size_t textBytes) override;
  std::vector<engine::BatchedMessage> messageBatch(int64_t owner, engine::Place place,
                                                   int64_t folderId, int64_t after, int limit,
                                                   size_t byteBudget) override;
  int64_t unreadCount(int64_t owner) override;
  std::optional<int64_t> findFolder(int64_t owner, std::string_view name) override;
  int64_t makeFolder(int64_t owner, std::string_view name) override;
  std::vector<engine::Folder> listFolders(int64_t owner, int64_t afterId, int limit) override;

  std::optional<engine::MailboxRow> findMessage(int64_t owner, int64_t id) override;
  bool markRead(int64_t owner, int64_t id) override;
  bool remove(int64_t owner, int64_t id) override;
  bool moveToFolder(int64_t owner, int64_t id, int64_t folderId) override;
  bool markAnswered(int64_t owner, int64_t id) override;
  engine::ContentHeader header(int64_t contentId) override;
  std::vector<engine::StoredItem> items(int64_t contentId) override;
  std::vector<std::vector<engine::StoredItem>> itemsOf(
      const std::vector<int64_t>& contentIds, const std::vector<int64_t>& itemCounts) override;
  std::unique_ptr<store::ContentSource> openItem(int64_t contentId,
                                                 const engine::StoredItem& item) override;

  size_t inlineLimit() const override { return kInlineItemBytes; }
  std::unique_ptr<store::NewBlob> newBlob() override;
  void syncNewBlobs() override;
  int64_t addContent(const engine::ContentHeader& header) override;
  int64_t addContent(const engine::ContentHeader& header,
                     const engine::StandardForm& form) override;
  void addInlineItem(int64_t contentId, int64_t seq, uint32_t itemClass, std::string_view typeName,
                     std::string_view name, std::string_view data) override;
  void addBlobItem(int64_t contentId, int64_t seq, uint32_t itemClass, std::string_view typeName,
                   std::string_view name, store::NewBlob& blob) override;
  bool copyItem(int64_t contentId, int64_t seq, int64_t fromContent, int64_t fromSeq) override;
  int64_t deliver(int64_t owner, engine::Place place, int64_t contentId, bool unread) override;
  std::vector<int64_t> deliverSend(int64_t contentId, const std::vector<int64_t>& recipients,
                                   int64_t sender) override;
  bool setStandardForm(int64_t contentId, const engine::StandardForm& form) override;
  std::optional<engine::StandardForm> standardForm(int64_t contentId) override;
  std::vector<int64_t> contentsWithoutStandardForm(int limit) override;
  std::vector<engine::ContentForm> standardForms(int64_t after, int limit) override;
  int64_t addTakenInContent(const engine::ContentHeader& header, const engine::StandardForm& form,
                            const engine::TakenInContent& takenIn) override;
  std::optional<engine::TakenInContent> takenIn(int64_t contentId) override;
  int64_t deliverTakenIn(int64_t owner, engine::Place place, int64_t folderId, int64_t contentId,
                         bool unread, std::string_view digest) override;
  std::optional<int64_t> findByDigest(int64_t owner, engine::Place place, int64_t folderId,
                                      std::string_view digest) override;

  // Whether the database keeps standard forms and answered flags: false
  // for one of an earlier layout opened for reading only, which then has
  // none to answer.
  void setFormsKept(bool kept) { formsKept_ = kept; }
  // Whether it keeps mail taken in (schema version 4 on): false for one of
  // an earlier layout opened for reading only, which holds none.
  void setTakenInKept(bool kept) { takenInKept_ = kept; }

  // The bytes of an item held in its row; empty when the item is gone.
  std::optional<std::string> inlineData(int64_t contentId, int64_t seq);
  // The blob blobId, if it still exists.
  std::optional<BlobRow> blob(int64_t blobId);
  // The blob that item seq of content contentId is held in; nothing when the
  // item is gone or held in its row.
  std::optional<BlobRow> itemBlob(int64_t contentId, int64_t seq);

  // --- Released blob files ------------------------------------------------

  bool anyReleasedFiles();
  std::vector<std::string> releasedFiles();
  void forgetReleasedFile(const std::string& name);

  BlobFiles& files() { return files_; }

 private:
  Connection& db_;
  BlobFiles files_;
  // Whether a blob file was made since the folder was last flushed.
  bool unsyncedFiles_ = false;
  bool formsKept_ = true;
  bool takenInKept_ = true;
};

// The category a mailbox row stores for a place: 58 inbox, 83 log, 256 a
// folder.
int64_t storedCategory(engine::Place place);

// Removes the blob files that committed releases listed (released_files)
// and forgets them. Runs its own transaction, so call it outside one, after
// a commit that may have released blobs: removing a message or deleting a
// directory entry. Failing to remove a file leaves it listed for next time,
// and so does a backup in progress (BlobRemovalLock).
void sweepReleasedFiles(Connection& db, const std::filesystem::path& postOfficeDirectory);

}  // namespace postrix::sqlite

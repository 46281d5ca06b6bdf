// The mail store's rows on PostgreSQL: mailboxes and folders, contents,
// their items and blobs, the outbound queue and the IMAP view
// (store/MailStore.h, store/QueueStore.h, store/ImapStore.h and
// store/BlobStream.h say what each call promises; Schema.cpp how the rows
// are kept). Every call runs in the Store's transaction, or alone in one of
// its own when none is open; blobs are written in short transactions of
// their own, before the transaction that names them.
//
// A blob in use is marked by a session-level shared advisory lock on its
// id, held by its writer until it is named or discarded and by every open
// reader: sweepBlobs removes only the blobs held by nothing whose lock it
// can take, so a reader opened in a transaction that found the item reads
// it whole even if its message goes meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postoffice/store/ImapStore.h"
#include "postoffice/store/MailStore.h"
#include "postoffice/store/QueueStore.h"

namespace postrix::postgres {

class Connection;

// Item contents up to this size are held in the items row; larger ones in
// a blob.
inline constexpr size_t kInlineItemBytes = 64 * 1024;

class MailStore final : public store::MailStore {
 public:
  explicit MailStore(Connection& db) : db_(db) {}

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
  // Every chunk was committed as it was written.
  void syncNewBlobs() override {}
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

 private:
  Connection& db_;
};

class QueueStore final : public store::QueueStore {
 public:
  explicit QueueStore(Connection& db) : db_(db) {}

  void add(int64_t entryId, const std::string& address, int64_t contentId,
           int64_t queuedAt) override;
  std::vector<engine::QueuedMessage> list() override;
  std::vector<engine::QueuedMessage> due(int64_t now) override;
  std::optional<int64_t> nextAttempt() override;
  bool remove(int64_t id) override;
  bool defer(int64_t id, int64_t attemptAt, int64_t nextAttemptAt,
             const std::string& error) override;

 private:
  Connection& db_;
};

class ImapStore final : public store::ImapStore {
 public:
  explicit ImapStore(Connection& db) : db_(db) {}

  std::optional<uint32_t> uidValidity(const engine::PlaceKey& place) override;
  uint32_t giveUidValidity(const engine::PlaceKey& place) override;
  uint32_t uidNext(const engine::PlaceKey& place) override;
  std::vector<engine::UidRow> rows(const engine::PlaceKey& place) override;
  uint64_t totalSize(const engine::PlaceKey& place) override;
  uint64_t highestModseq(const engine::PlaceKey& place) override;
  int64_t lastId(const engine::PlaceKey& place) override;
  std::vector<engine::UidRow> changedRows(const engine::PlaceKey& place, int64_t afterId,
                                          uint64_t sinceModseq) override;
  std::vector<uint32_t> vanished(const engine::PlaceKey& place, uint64_t sinceModseq) override;
  uint64_t vanishedFloor(const engine::PlaceKey& place) override;
  bool keepsModseqs() const override { return true; }
  std::optional<engine::UidRow> row(const engine::PlaceKey& place, int64_t id) override;
  std::optional<int64_t> findByMessageId(const engine::PlaceKey& place,
                                         std::string_view messageId) override;
  std::string keywords(int64_t owner, int64_t id) override;
  bool setFlags(int64_t owner, int64_t id, const engine::UidRow& flags,
                std::string_view keywords) override;
  std::optional<std::pair<int64_t, uint32_t>> copy(int64_t owner, int64_t id,
                                                   const engine::PlaceKey& place) override;
  std::optional<uint32_t> move(int64_t owner, int64_t id, const engine::PlaceKey& place) override;
  void removeFolder(int64_t owner, int64_t folderId) override;
  void renameFolder(int64_t owner, int64_t folderId, std::string_view name) override;
  std::vector<std::string> subscriptions(int64_t owner) override;
  void subscribe(int64_t owner, std::string_view name) override;
  void unsubscribe(int64_t owner, std::string_view name) override;
  std::optional<engine::SummaryRow> summaryRow(const engine::PlaceKey& place, int64_t id) override;
  std::vector<engine::SummaryRow> summaryRows(const engine::PlaceKey& place, int64_t first,
                                              int64_t last) override;

 private:
  Connection& db_;
};

// A reader of blob blobId, which holds size bytes (its advisory lock held
// for the reader's lifetime).
std::unique_ptr<store::ContentSource> openBlob(Connection& db, int64_t blobId, uint64_t size);

// Removes the blobs that their last item released, and with orphans also
// those never named, where no connection is writing or reading them, in a
// transaction of its own (call it outside one). Answers the ids of those
// removed that were never named (their writer died first).
std::vector<int64_t> sweepBlobs(Connection& db, bool orphans);

}  // namespace postrix::postgres

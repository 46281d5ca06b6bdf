// Operations on drafts: creating new mail, replies and forwards, setting
// their subject, recipients and items, and sending them.
//
// A draft is held in memory by its handle. Recipients are looked up when
// they are set, so a wrong name fails at that step; a mailing list is
// expanded into its members only inside the send's transaction, so a send
// reaches the list as it stands when it commits. Attachment files are opened
// and checked when they are set. Sending is one transaction: every recipient
// gets the message or none does, and on failure the draft stays open with
// nothing stored.
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>

#include "postoffice/BlobStream.h"
#include "postoffice/DirectoryStore.h"
#include "postoffice/MailStore.h"
#include "postoffice/MessageObjects.h"
#include "postoffice/PostOfficeService.h"
#include "postoffice/Recipients.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

// Texts of an item that must fit the fields of an ItemRecord.
constexpr size_t kMaxTypeNameBytes = sizeof(ItemRecord::typeName) - 1;
constexpr size_t kMaxItemNameBytes = sizeof(ItemRecord::itemName) - 1;
// Message ids are 32-bit.
constexpr int64_t kMaxMessageId = 0xFFFFFFFFll;

constexpr std::string_view kReplyPrefix = "Re: ";
constexpr std::string_view kForwardPrefix = "Fw: ";

// An item of a draft made ready for the send's transaction: its bytes in
// hand (small) or already in a blob file (large); shared items need neither.
struct PreparedItem {
  std::string_view inlineBytes;
  std::string readBytes;
  std::optional<BlobFiles::NewFile> file;
  uint64_t size = 0;
};

void checkMessageId(int64_t id) {
  if (id > kMaxMessageId) throw EngineError(kMaximumExceeded, "message ids are used up");
}

// Streams the bytes of item into a blob file or keeps them for the items
// row; answers whether a blob file was made.
bool prepare(DraftItem& item, BlobFiles& files, PreparedItem& prepared) {
  switch (item.source) {
    case DraftItem::Source::kShared:
      return false;
    case DraftItem::Source::kMemory: {
      if (item.bytes.size() <= kInlineItemBytes) {
        prepared.inlineBytes = item.bytes;
        return false;
      }
      BlobFiles::NewFile& file = prepared.file.emplace(files.create());
      for (size_t done = 0; done < item.bytes.size(); done += kChunkBytes) {
        writeAll(file.fd(), item.bytes.data() + done,
                 std::min(kChunkBytes, item.bytes.size() - done));
      }
      file.finish();
      prepared.size = item.bytes.size();
      return true;
    }
    case DraftItem::Source::kFile: {
      const int source = item.file.get();
      if (fileSize(source) <= kInlineItemBytes) {
        // One byte more than fits tells a file that grew since.
        prepared.readBytes.resize(kInlineItemBytes + 1);
        prepared.readBytes.resize(
            readAt(source, 0, prepared.readBytes.data(), prepared.readBytes.size()));
        if (prepared.readBytes.size() <= kInlineItemBytes) {
          prepared.inlineBytes = prepared.readBytes;
          return false;
        }
        prepared.readBytes = std::string();
      }
      BlobFiles::NewFile& file = prepared.file.emplace(files.create());
      prepared.size = copyWhole(source, file.fd());
      file.finish();
      return true;
    }
  }
  return false;
}

}  // namespace

StatusCode PostOfficeService::CreateMessage(Handle session, const char* type, Handle* draft) {
  return run([&] {
    SessionObject& sender = signedOn(session);
    if (!type || !draft || std::strcmp(type, "PO_MAIL") != 0) return kBadParam;
    *draft = handles_.add(std::make_unique<DraftObject>(session, sender.entryId()));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CreateDerivedMessage(Handle message, uint32_t kind, uint32_t /*flag*/,
                                                   Handle* draft) {
  return run([&] {
    auto& original = handles_.get<MessageObject>(message);
    SessionObject& session = sessionOf(original);
    if (!draft || (kind != kDeriveReply && kind != kDeriveForward)) return kBadParam;
    Connection& db = session.postOffice().db();
    if (!MailStore(db).findMessage(original.ownerId(), original.messageId())) {
      return kInvalidMessage;
    }
    auto derived = std::make_unique<DraftObject>(original.session(), session.entryId());
    const std::string& subject = original.header().subject;
    if (kind == kDeriveReply) {
      // Addressed to the original's sender, who must still be a local user.
      auto sender = DirectoryStore(db).findById(original.header().senderId);
      if (!sender || sender->type != kEntryTypeLocalUser) return kRecipientNotFound;
      derived->recipients().push_back(Recipient{0, 0, Delivery{sender->id, true, {}}});
      derived->subject() =
          subject.starts_with(kReplyPrefix) ? subject : std::string(kReplyPrefix).append(subject);
    } else {
      // The original's items, sharing their stored content.
      for (const StoredItem& stored : original.items()) {
        DraftItem& item = derived->items().emplace_back();
        item.source = DraftItem::Source::kShared;
        item.itemClass = stored.itemClass;
        item.typeName = stored.typeName;
        item.name = stored.name;
        item.sharedContent = original.contentId();
        item.sharedSeq = stored.seq;
      }
      derived->subject() = std::string(kForwardPrefix).append(subject);
    }
    *draft = handles_.add(std::move(derived));
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageHeader(Handle draftHandle, uint32_t selector, uint32_t size,
                                               const void* value) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    sessionOf(draft);
    if (selector != kSelectorSubject) return kInvalidSelector;
    if (size > 0 && !value) return kBadParam;
    // size bytes, or fewer when a NUL ends the text before.
    const char* text = static_cast<const char*>(value);
    draft.subject().assign(text ? text : "", text ? strnlen(text, size) : 0);
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageRecipient(Handle draftHandle, uint32_t /*kind*/,
                                                  const RecipientRecord* recipient) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    if (!recipient) return kBadParam;
    size_t length = strnlen(recipient->name, sizeof recipient->name);
    if (length == sizeof recipient->name) return kNameTooLong;
    if (length == 0) return kBadParam;
    // One snapshot for the session check and every lookup of the name.
    Connection& db = handles_.get<SessionObject>(draft.session()).postOffice().db();
    Transaction snapshot(db, Transaction::Kind::kDeferred);
    sessionOf(draft);
    Recipient found = findRecipient(db, draft.senderId(), std::string(recipient->name, length));
    snapshot.commit();
    draft.recipients().push_back(found);
    return kSuccess;
  });
}

StatusCode PostOfficeService::SetMessageItem(Handle draftHandle, uint32_t itemClass,
                                             const char* typeName, uint32_t /*flag*/,
                                             const char* itemName, const ItemDataDescriptor* data) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    sessionOf(draft);
    if (!data || (data->data == nullptr) == (data->fileName == nullptr)) return kBadParam;
    std::string_view type = typeName ? typeName : "";
    std::string_view name = itemName ? itemName : "";
    if (type.size() > kMaxTypeNameBytes || name.size() > kMaxItemNameBytes) return kNameTooLong;
    DraftItem item;
    item.itemClass = itemClass;
    item.typeName = type;
    item.name = name;
    if (data->fileName) {
      // Checked and held open now; read when the draft is sent.
      item.source = DraftItem::Source::kFile;
      item.file = openAttachmentSource(data->fileName);
    } else {
      item.source = DraftItem::Source::kMemory;
      item.bytes.assign(static_cast<const char*>(data->data), data->size);
    }
    draft.items().push_back(std::move(item));
    return kSuccess;
  });
}

StatusCode PostOfficeService::SendMessage(Handle draftHandle, uint32_t /*zero1*/,
                                          uint32_t /*zero2*/) {
  return run([&] {
    auto& draft = handles_.get<DraftObject>(draftHandle);
    PostOffice& postOffice = handles_.get<SessionObject>(draft.session()).postOffice();
    if (draft.recipients().empty()) return kNoRecipients;

    // Large contents go to blob files first, fsynced before the transaction
    // that names them; the files are removed again unless it commits.
    BlobFiles files(postOffice.directory());
    std::vector<PreparedItem> prepared(draft.items().size());
    bool madeFiles = false;
    for (size_t i = 0; i < prepared.size(); ++i) {
      madeFiles |= prepare(draft.items()[i], files, prepared[i]);
    }
    if (madeFiles) files.syncFolder();

    Connection& db = postOffice.db();
    Transaction tx(db);
    sessionOf(draft);  // the sender may have been removed meanwhile
    MailStore store(db);
    DirectoryStore directory(db);
    auto sender = directory.findById(draft.senderId());
    if (!sender) return kUnknownUser;
    // Lists expand here, in the state of the directory this send commits in:
    // a member taken off before the commit is not reached, one put on is.
    // An entry or list removed since it was named fails the send whole.
    std::vector<Delivery> deliveries;
    std::set<int64_t> reached;
    for (const Recipient& recipient : draft.recipients()) {
      for (Delivery& delivery : deliveriesFor(db, recipient)) {
        if (reached.insert(delivery.entryId).second) deliveries.push_back(std::move(delivery));
      }
    }
    if (deliveries.empty()) return kNoRecipients;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t contentId = store.addContent({sender->id, sender->name, draft.subject(), now});
    for (size_t i = 0; i < prepared.size(); ++i) {
      const DraftItem& item = draft.items()[i];
      const int64_t seq = static_cast<int64_t>(i);
      if (item.source == DraftItem::Source::kShared) {
        // The forwarded message went meanwhile.
        if (!store.copyItem(contentId, seq, item.sharedContent, item.sharedSeq)) {
          return kInvalidMessage;
        }
        // A forward shares the original's blob file: one that no longer
        // holds what was recorded fails the send as a read of it would,
        // rather than passing the damage on as a whole message.
        if (auto blob = store.itemBlob(item.sharedContent, item.sharedSeq)) {
          files.verify(blob->file, blob->size);
        }
      } else if (prepared[i].file) {
        int64_t blobId = store.addBlob(prepared[i].size, prepared[i].file->name());
        store.addBlobItem(contentId, seq, item.itemClass, item.typeName, item.name,
                          prepared[i].size, blobId);
      } else {
        store.addInlineItem(contentId, seq, item.itemClass, item.typeName, item.name,
                            prepared[i].inlineBytes);
      }
    }
    for (const Delivery& delivery : deliveries) {
      if (delivery.local) {
        checkMessageId(store.deliver(delivery.entryId, kCategoryInbox, contentId, true));
      } else {
        store.queueOutbound(delivery.entryId, delivery.address, contentId, now);
      }
    }
    checkMessageId(store.deliver(sender->id, kCategoryLog, contentId, false));
    tx.commit();

    for (PreparedItem& item : prepared) {
      if (item.file) item.file->keep();
    }
    handles_.close(draftHandle);
    return kSuccess;
  });
}

}  // namespace postrix

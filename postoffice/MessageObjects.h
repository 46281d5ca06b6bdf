// The handle objects of mail: a received message opened from a mailbox, and
// a draft being composed. Both belong to the session they were opened in and
// close with it.
//
// A draft lives only here, in memory: nothing of it is stored until the one
// transaction of its send. Its attachment files are held open from the
// moment they are set, and streamed into the store when it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "postoffice/BlobStream.h"
#include "postoffice/HandleTable.h"
#include "postoffice/MailStore.h"
#include "postoffice/Recipients.h"

namespace postrix {

// What CloseMessage closes: a received message or a draft.
class MailObject : public HandleObject {
 public:
  using HandleObject::HandleObject;
};

// A received message: its mailbox row, and the header and item list read
// when it was opened.
class MessageObject : public MailObject {
 public:
  MessageObject(Handle session, int64_t ownerId, MailboxRow row, ContentHeader header,
                std::vector<StoredItem> items)
      : MailObject(session),
        ownerId_(ownerId),
        row_(row),
        header_(std::move(header)),
        items_(std::move(items)) {}

  int64_t ownerId() const { return ownerId_; }
  int64_t messageId() const { return row_.id; }
  int64_t contentId() const { return row_.contentId; }
  const ContentHeader& header() const { return header_; }
  const std::vector<StoredItem>& items() const { return items_; }

 private:
  int64_t ownerId_;
  MailboxRow row_;
  ContentHeader header_;
  std::vector<StoredItem> items_;
};

// One item of a draft, with where its bytes come from.
struct DraftItem {
  enum class Source {
    kMemory,  // bytes, copied when the item was set
    kFile,    // file, held open since the item was set
    kShared,  // item sharedSeq of the stored content sharedContent (a forward)
  };

  Source source = Source::kMemory;
  uint32_t itemClass = 0;
  std::string typeName;
  std::string name;
  std::string bytes;
  FileDescriptor file;
  int64_t sharedContent = 0;
  int64_t sharedSeq = 0;
};

// A new message, reply or forward being composed by the user senderId.
class DraftObject : public MailObject {
 public:
  DraftObject(Handle session, int64_t senderId) : MailObject(session), senderId_(senderId) {}

  int64_t senderId() const { return senderId_; }
  std::string& subject() { return subject_; }
  // Lists stay lists until the send expands them.
  std::vector<Recipient>& recipients() { return recipients_; }
  std::vector<DraftItem>& items() { return items_; }

 private:
  int64_t senderId_;
  std::string subject_;
  std::vector<Recipient> recipients_;
  std::vector<DraftItem> items_;
};

}  // namespace postrix

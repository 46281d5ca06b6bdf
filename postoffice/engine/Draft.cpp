// Composing drafts and sending them in one transaction.
#include "postoffice/engine/Draft.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <set>

#include "message/Address.h"
#include "message/Compose.h"
#include "message/TclText.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

constexpr std::string_view kReplyPrefix = "Re: ";
constexpr std::string_view kForwardPrefix = "Fw: ";

void checkMessageId(int64_t id) {
  if (id > kMaxMessageId) throw EngineError(Errc::kMaximumExceeded, "message ids are used up");
}

}  // namespace

// One item of a draft, with where its bytes come from.
struct Draft::Item {
  enum class Source {
    kMemory,    // bytes, copied when the item was added
    kFile,      // file, held open since the item was attached
    kShared,    // item sharedSeq of the stored content sharedContent (a forward)
    kStreamed,  // written in chunks: bytes while small, then blob
  };

  Source source = Source::kMemory;
  uint32_t itemClass = 0;
  std::string typeName;
  std::string name;
  std::string bytes;
  FileDescriptor file;
  int64_t sharedContent = 0;
  int64_t sharedSeq = 0;
  std::unique_ptr<store::NewBlob> blob;
  uint64_t written = 0;
  bool finished = false;
};

namespace {

// An item of a draft made ready for the send's transaction: its bytes in
// hand (small) or already in a finished blob (large); shared items need
// neither.
struct PreparedItem {
  std::string_view inlineBytes;
  std::string readBytes;
  std::unique_ptr<store::NewBlob> ownBlob;
  store::NewBlob* blob = nullptr;
};

// Streams the bytes of item into a blob or keeps them for the item's row.
void prepare(Draft::Item& item, store::MailStore& mail, PreparedItem& prepared);

}  // namespace

// --- Making drafts ----------------------------------------------------------

Draft::Draft(Session& sender) : sender_(&sender) {}
Draft::Draft(Draft&&) noexcept = default;
Draft& Draft::operator=(Draft&&) noexcept = default;
Draft::~Draft() = default;

namespace {

// The address of the sender of mail taken in (From, else Sender) as the
// outbound queue takes it; throws kRecipientNotFound when it names none.
std::string outsideSender(const TakenInMessage& original) {
  if (!original.map.envelopes.empty()) {
    const message::Envelope& envelope = original.map.envelopes[0];
    for (const auto* list : {&envelope.from, &envelope.sender}) {
      for (const message::MailAddress& address : *list) {
        if (message::isValidAddress(address.address)) return "SMTP:" + address.address;
      }
    }
  }
  throw EngineError(Errc::kRecipientNotFound, "the message names no sender to reply to");
}

}  // namespace

Draft Draft::replyTo(Message& original) {
  Session& session = original.session();
  session.checkUser();
  if (!original.exists()) throw EngineError(Errc::kInvalidMessage, "no such message");
  Draft draft(session);
  const TakenInMessage* takenIn = original.takenIn();
  if (takenIn && original.header().senderId == 0) {
    // Mail from outside: to its sender's address, through the outbound queue.
    draft.recipients_.push_back(Recipient{0, 0, Delivery{0, false, outsideSender(*takenIn)}});
  } else {
    // Addressed to the original's sender, who must still be a local user
    // (mail a local user submitted names that user, as composed mail does).
    auto sender = session.postOffice().store().directory().findById(original.header().senderId);
    if (!sender || sender->type != kEntryTypeLocalUser) {
      throw EngineError(Errc::kRecipientNotFound, "the sender is no local user any more");
    }
    draft.recipients_.push_back(Recipient{0, 0, Delivery{sender->id, true, {}}});
  }
  draft.foundAt_.emplace_back();
  draft.original_ =
      Original{original.id(), true, original.header().messageId, original.header().references};
  const std::string& subject = original.header().subject;
  draft.subject_ =
      subject.starts_with(kReplyPrefix) ? subject : std::string(kReplyPrefix).append(subject);
  return draft;
}

Draft Draft::forwardOf(Message& original) {
  Session& session = original.session();
  session.checkUser();
  if (!original.exists()) throw EngineError(Errc::kInvalidMessage, "no such message");
  Draft draft(session);
  draft.original_ =
      Original{original.id(), false, original.header().messageId, original.header().references};
  if (original.takenIn()) {
    // Mail from outside: its text and attachments as the commands see them,
    // decoded into the forward in chunks.
    std::string buffer(kChunkBytes, '\0');
    for (size_t i = 0; i < original.items().size(); ++i) {
      const StoredItem& stored = original.items()[i];
      ItemWriter writer = draft.writeItem(stored.itemClass, stored.typeName, stored.name);
      ItemReader reader = original.openItem(i);
      while (size_t got = reader.read(buffer.data(), buffer.size()))
        writer.write(buffer.data(), got);
    }
  } else {
    // The original's items, sharing their stored content.
    for (const StoredItem& stored : original.items()) {
      Item& item = draft.items_.emplace_back();
      item.source = Item::Source::kShared;
      item.itemClass = stored.itemClass;
      item.typeName = stored.typeName;
      item.name = stored.name;
      item.sharedContent = original.contentId();
      item.sharedSeq = stored.seq;
    }
  }
  draft.subject_ = std::string(kForwardPrefix).append(original.header().subject);
  return draft;
}

// --- Composing --------------------------------------------------------------

void Draft::addRecipient(const std::string& name) {
  // A name resolved before, with the directory and the lists unchanged
  // since (this connection's own sends leave them alone), resolves the
  // same; the user was found then, in the same snapshot.
  PostOffice& postOffice = sender_->postOffice();
  // A mark read a moment ago will do: the send finds a name again when the
  // directory moved since it was found.
  const ChangeMark before = postOffice.recentDirectoryMark();
  if (const Recipient* known = sender_->knownRecipient(name, before)) {
    sender_->checkUser(before);
    recipients_.push_back(*known);
    foundAt_.push_back(before);
    return;
  }
  // One snapshot for the session check and every lookup of the name.
  Recipient found;
  postOffice.read([&] {
    sender_->checkUser();
    found = findRecipient(postOffice.store(), sender_->userId(), name);
  });
  sender_->rememberRecipient(name, found, before);
  recipients_.push_back(std::move(found));
  foundAt_.push_back(before);
}

void Draft::addItem(uint32_t itemClass, std::string_view typeName, std::string_view name,
                    std::string_view bytes) {
  Item item;
  item.source = Item::Source::kMemory;
  item.itemClass = itemClass;
  item.typeName = typeName;
  item.name = name;
  item.bytes.assign(bytes);
  items_.push_back(std::move(item));
}

void Draft::attachFile(uint32_t itemClass, std::string_view typeName, std::string_view name,
                       const char* path) {
  Item item;
  item.source = Item::Source::kFile;
  item.itemClass = itemClass;
  item.typeName = typeName;
  item.name = name;
  // Checked and held open now; read when the draft is sent.
  item.file = openAttachmentSource(path);
  items_.push_back(std::move(item));
}

ItemWriter Draft::writeItem(uint32_t itemClass, std::string_view typeName, std::string_view name) {
  Item& item = items_.emplace_back();
  item.source = Item::Source::kStreamed;
  item.itemClass = itemClass;
  item.typeName = typeName;
  item.name = name;
  return ItemWriter(*this, items_.size() - 1);
}

void ItemWriter::write(const void* data, size_t size) { draft_->append(index_, data, size); }

void Draft::append(size_t index, const void* data, size_t size) {
  Item& item = items_.at(index);
  if (item.source != Item::Source::kStreamed || item.finished) {
    throw EngineError(Errc::kBadParam, "the item is written already");
  }
  if (size > kMaxItemBytes - item.written) {
    throw EngineError(Errc::kMaximumExceeded, "content of 4 GiB or more");
  }
  store::MailStore& mail = sender_->postOffice().store().mail();
  if (!item.blob && item.bytes.size() + size > mail.inlineLimit()) {
    // Outgrown what is kept with an item: from here on into a blob.
    item.blob = mail.newBlob();
    item.blob->write(item.bytes.data(), item.bytes.size());
    item.bytes = std::string();
  }
  if (item.blob) {
    item.blob->write(data, size);
  } else {
    item.bytes.append(static_cast<const char*>(data), size);
  }
  item.written += size;
}

// --- Sending ----------------------------------------------------------------

namespace {

void prepare(Draft::Item& item, store::MailStore& mail, PreparedItem& prepared) {
  using Source = Draft::Item::Source;
  const size_t inlineLimit = mail.inlineLimit();
  switch (item.source) {
    case Source::kShared:
      return;
    case Source::kMemory: {
      if (item.bytes.size() <= inlineLimit) {
        prepared.inlineBytes = item.bytes;
        return;
      }
      prepared.ownBlob = mail.newBlob();
      prepared.ownBlob->write(item.bytes.data(), item.bytes.size());
      prepared.ownBlob->finish();
      prepared.blob = prepared.ownBlob.get();
      return;
    }
    case Source::kFile: {
      const int source = item.file.get();
      if (fileSize(source) <= inlineLimit) {
        // One byte more than fits tells a file that grew since.
        prepared.readBytes.resize(inlineLimit + 1);
        prepared.readBytes.resize(
            readAt(source, 0, prepared.readBytes.data(), prepared.readBytes.size()));
        if (prepared.readBytes.size() <= inlineLimit) {
          prepared.inlineBytes = prepared.readBytes;
          return;
        }
        prepared.readBytes = std::string();
      }
      prepared.ownBlob = mail.newBlob();
      prepared.ownBlob->copyFrom(source, kMaxItemBytes);
      prepared.ownBlob->finish();
      prepared.blob = prepared.ownBlob.get();
      return;
    }
    case Source::kStreamed: {
      if (!item.blob) {
        prepared.inlineBytes = item.bytes;
        return;
      }
      if (!item.finished) {
        item.blob->finish();
        item.finished = true;
      }
      prepared.blob = item.blob.get();
      return;
    }
  }
}

// The primary address of holder on domain; one derived from name when it
// has none.
// The address a gateway entry was added with, without a type prefix such
// as "SMTP:"; empty when what remains is no address of the form local@domain.
std::string gatewayAddress(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::all_of(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(colon),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
    address.remove_prefix(colon + 1);
  }
  return message::isValidAddress(address) ? std::string(address) : std::string();
}

// A recipient as the sender addressed it, for the To field: a local user
// by name and address, a public list by its address, a gateway entry by
// its address, and what has no address (a private list, a gateway entry
// whose address is no address of the form local@domain) as an empty group
// of its name. Nullopt for a recipient gone (the send fails on it).
std::optional<message::NamedAddress> addressedAs(store::Store& store, const Recipient& recipient,
                                                 const std::string& domain) {
  if (recipient.listId != 0) {
    auto list = store.lists().findById(recipient.listOwner, recipient.listId);
    if (!list) return std::nullopt;
    if (recipient.listOwner == kPublicListOwner) {
      return message::NamedAddress{"", writtenAddress(store, {0, list->id}, list->name, domain),
                                   false};
    }
    return message::NamedAddress{message::utf8FromTcl(list->name), "", true};
  }
  if (recipient.entry.entryId == 0) {
    // An address from outside (a reply to mail taken in).
    if (std::string address = gatewayAddress(recipient.entry.address); !address.empty()) {
      return message::NamedAddress{"", address, false};
    }
    return std::nullopt;
  }
  auto entry = store.directory().findById(recipient.entry.entryId);
  if (!entry) return std::nullopt;
  const std::string name = message::utf8FromTcl(entry->name);
  if (recipient.entry.local) {
    return message::NamedAddress{name, writtenAddress(store, {entry->id, 0}, entry->name, domain),
                                 false};
  }
  if (std::string address = gatewayAddress(recipient.entry.address); !address.empty()) {
    return message::NamedAddress{"", address, false};
  }
  return message::NamedAddress{name, "", true};
}

// The To field's recipients, each as addressedAs writes it (kept in
// writing while the directory stands), the same recipient once.
std::vector<message::NamedAddress> addressed(store::Store& store,
                                             const std::vector<Recipient>& recipients,
                                             Session::Writing& writing) {
  std::vector<message::NamedAddress> to;
  for (const Recipient& recipient : recipients) {
    Session::Writing::RecipientKey key{recipient.listOwner, recipient.listId,
                                       recipient.entry.entryId, recipient.entry.local,
                                       recipient.entry.address};
    auto kept = writing.to.find(key);
    if (kept == writing.to.end()) {
      kept =
          writing.to.emplace(std::move(key), addressedAs(store, recipient, writing.domain)).first;
    }
    if (!kept->second) continue;
    const message::NamedAddress& who = *kept->second;
    const bool had = std::any_of(to.begin(), to.end(), [&](const message::NamedAddress& n) {
      return n.name == who.name && n.address == who.address && n.group == who.group;
    });
    if (!had) to.push_back(who);
  }
  return to;
}

std::vector<std::string> splitIds(std::string_view text) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) ids.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

// The parts of the standard form as the draft holds them, so that the
// form goes into the content's row as it is stored and nothing is read
// back. Nullopt when a part is held only by the store (a forwarded item, a
// text too long to keep with its item): the form is composed from what
// the content stores then.
struct DraftParts {
  std::string text;
  std::vector<message::AttachmentInfo> attachments;
};

std::optional<DraftParts> draftParts(const std::vector<Draft::Item>& items,
                                     const std::vector<PreparedItem>& prepared) {
  using Source = Draft::Item::Source;
  DraftParts parts;
  bool firstText = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const Draft::Item& item = items[i];
    if (item.source == Source::kShared) return std::nullopt;
    if (isTextItem(item.typeName)) {
      std::string_view bytes;
      if (item.source == Source::kMemory) {
        bytes = item.bytes;
      } else if (!prepared[i].blob) {
        bytes = prepared[i].inlineBytes;
      } else {
        return std::nullopt;
      }
      appendTextItem(parts.text, firstText, bytes);
      firstText = false;
      continue;
    }
    const uint64_t size =
        prepared[i].blob ? prepared[i].blob->size() : prepared[i].inlineBytes.size();
    parts.attachments.push_back({message::utf8FromTcl(item.name), size, {}});
  }
  return parts;
}

}  // namespace

int64_t Draft::send() {
  if (recipients_.empty()) throw EngineError(Errc::kNoRecipients, "the message has no recipients");
  store::Store& store = sender_->postOffice().store();
  store::MailStore& mail = store.mail();

  // Large contents go to blobs first, durable before the transaction that
  // names them; they are discarded again unless it commits.
  std::vector<PreparedItem> prepared(items_.size());
  for (size_t i = 0; i < prepared.size(); ++i) prepare(items_[i], mail, prepared[i]);
  mail.syncNewBlobs();
  const std::optional<DraftParts> parts = draftParts(items_, prepared);

  const int64_t logId = store.write([&] {
    // The sender may have been removed meanwhile (kUnknownUser).
    sender_->checkUser();
    const std::string senderName = sender_->userName();
    const int64_t senderId = sender_->userId();
    // Lists expand here, in the state of the directory this send commits in:
    // a member taken off before the commit is not reached, one put on is.
    // An entry or list removed since it was named fails the send whole.
    // What was found with the directory and the lists as they stand now
    // (the write lock holds them) is there still.
    const ChangeMark directoryNow = sender_->postOffice().directoryMark();
    std::vector<Delivery> deliveries;
    std::set<int64_t> reached;
    for (size_t r = 0; r < recipients_.size(); ++r) {
      const Recipient& recipient = recipients_[r];
      for (Delivery& delivery :
           deliveriesFor(store, recipient, foundAt_[r].matches(directoryNow))) {
        if (reached.insert(delivery.entryId).second) deliveries.push_back(std::move(delivery));
      }
    }
    if (deliveries.empty()) {
      throw EngineError(Errc::kNoRecipients, "the lists named reach no one");
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The directory's part of the header, found again only once the
    // directory changed.
    Session::Writing& writing = sender_->writing(directoryNow);
    if (!writing.found) {
      writing.domain = mailDomainOrFallback(store);
      writing.from = {message::utf8FromTcl(senderName),
                      writtenAddress(store, {senderId, 0}, senderName, writing.domain), false};
      writing.found = true;
    }
    message::HeaderFields fields;
    fields.messageId = message::makeMessageId(writing.domain);
    fields.date = now;
    fields.utcOffsetMinutes = localUtcOffsetMinutes(now);
    fields.from = writing.from;
    fields.to = addressed(store, recipients_, writing);
    fields.subject = message::utf8FromTcl(subject_);
    if (original_ && !original_->messageId.empty()) {
      fields.inReplyTo = original_->messageId;
      fields.references = splitIds(original_->references);
      fields.references.push_back(original_->messageId);
    }
    ContentHeader header{senderId, senderName, subject_, now};
    header.itemCount = static_cast<int64_t>(prepared.size());
    const int64_t contentId =
        parts
            ? mail.addContent(header, composeStandardForm(sender_->postOffice().composer(),
                                                          parts->text, parts->attachments, fields))
            : mail.addContent(header);
    for (size_t i = 0; i < prepared.size(); ++i) {
      const Item& item = items_[i];
      const int64_t seq = static_cast<int64_t>(i);
      if (item.source == Item::Source::kShared) {
        // The store checks that the shared bytes still hold what was
        // recorded, so that damage is not passed on as a whole message.
        if (!mail.copyItem(contentId, seq, item.sharedContent, item.sharedSeq)) {
          throw EngineError(Errc::kInvalidMessage, "the forwarded message is gone");
        }
      } else if (prepared[i].blob) {
        mail.addBlobItem(contentId, seq, item.itemClass, item.typeName, item.name,
                         *prepared[i].blob);
      } else {
        mail.addInlineItem(contentId, seq, item.itemClass, item.typeName, item.name,
                           prepared[i].inlineBytes);
      }
    }
    if (!parts) mail.setStandardForm(contentId, composeStandardForm(store, contentId, fields));
    if (original_ && original_->reply) mail.markAnswered(senderId, original_->id);
    // The mailbox rows in one call (the store writes them at once), the log's
    // last.
    std::vector<int64_t> inboxes;
    for (const Delivery& delivery : deliveries) {
      if (delivery.local) {
        inboxes.push_back(delivery.entryId);
      } else {
        store.queue().add(delivery.entryId, delivery.address, contentId, now);
      }
    }
    const std::vector<int64_t> ids = mail.deliverSend(contentId, inboxes, senderId);
    for (const int64_t id : ids) checkMessageId(id);
    return ids.back();
  });

  for (PreparedItem& item : prepared) {
    if (item.blob) item.blob->keep();
  }
  return logId;
}

}  // namespace postrix::engine

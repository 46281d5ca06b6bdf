// Operations on a mailbox and its received messages: the unread count,
// listings of messages, folders and items, reading items, marking read,
// moving and removing.
//
// A container sees only its owner's mailbox rows: any other message id,
// another user's included, is kInvalidMessage. A scan of an unknown folder
// lists nothing (a folder exists once something was moved into it). The
// drafts category (23) always lists nothing: drafts live only with their
// handles until sent.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "postoffice/MessageObjects.h"
#include "postoffice/PostOfficeService.h"
#include "postoffice/TextBuffers.h"
#include "postoffice/engine/Mailbox.h"
#include "service/Selectors.h"

namespace postrix {
namespace {

using engine::ListedMessage;

// Messages fetched by the first batch of a listing, and by each batch read
// ahead once a listing goes on past it (a whole scan: fewer reads).
constexpr int kBatchRows = 256;
constexpr int kReadAheadRows = 1024;
// How recent a change mark a listing's next call may be served on.
constexpr std::chrono::milliseconds kContinuedWithin{10};

// The mailbox row id a MessageRef names; kInvalidMessage when its high half
// is set or it is 0.
int64_t messageIdOf(MessageRef ref) {
  if (ref == 0 || ref > 0xFFFFFFFFull) throw ServiceError(kInvalidMessage, "no such message");
  return static_cast<int64_t>(ref);
}

// The last date converted: consecutive rows often share their second.
thread_local int64_t lastTime = -1;
thread_local MessageDate lastDate{};

// The date of a message in the reading process's local time.
MessageDate messageDate(int64_t sentAt) {
  if (sentAt == lastTime) return lastDate;
  std::time_t time = static_cast<std::time_t>(sentAt);
  std::tm local{};
  MessageDate date{0, kNoDate, 0};
  if (localtime_r(&time, &local)) {
    uint32_t year = static_cast<uint16_t>(local.tm_year + 1900);
    date.word1 = year << 16 | static_cast<uint32_t>(local.tm_mon + 1) << 8 |
                 static_cast<uint32_t>(local.tm_mday);
    date.word2 = static_cast<uint32_t>(local.tm_hour) << 24 |
                 static_cast<uint32_t>(local.tm_min) << 16 |
                 static_cast<uint32_t>(local.tm_sec) << 8;
  }
  lastTime = sentAt;
  lastDate = date;
  return date;
}

// Checks the descriptors of a scan before any row is written; answers the
// widest text row, which is how many characters a batch must keep.
StatusCode checkScanDescriptors(uint32_t count, const AttributeDescriptor* descriptors,
                                int& textChars) {
  textChars = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const AttributeDescriptor& descriptor = descriptors[i];
    size_t least = 0;
    switch (descriptor.selector) {
      case kSelectorRef:
        least = sizeof(MessageRef);
        break;
      case kSelectorDate:
        least = sizeof(MessageDate);
        break;
      case kSelectorReadState:
        least = sizeof(uint16_t);
        break;
      case kSelectorSender:
      case kSelectorSubject:
        least = 1;
        if (descriptor.size > static_cast<uint32_t>(textChars)) {
          textChars = static_cast<int>(std::min<uint32_t>(descriptor.size, 1u << 30));
        }
        break;
      default:
        return kInvalidSelector;
    }
    if (!descriptor.address || descriptor.size < least) return kBadParam;
  }
  return kSuccess;
}

void writeScanRow(uint32_t count, const AttributeDescriptor* descriptors, size_t row,
                  const ListedMessage& message) {
  for (uint32_t i = 0; i < count; ++i) {
    const AttributeDescriptor& descriptor = descriptors[i];
    char* at = static_cast<char*>(descriptor.address) + row * descriptor.size;
    switch (descriptor.selector) {
      case kSelectorRef: {
        MessageRef ref = static_cast<MessageRef>(message.id);
        std::memcpy(at, &ref, sizeof ref);
        break;
      }
      case kSelectorDate: {
        MessageDate date = messageDate(message.sentAt);
        std::memcpy(at, &date, sizeof date);
        break;
      }
      case kSelectorReadState: {
        uint16_t state = message.unread ? 1 : 0;
        std::memcpy(at, &state, sizeof state);
        break;
      }
      case kSelectorSender:
        copyText(at, descriptor.size, message.sender);
        break;
      case kSelectorSubject:
        copyText(at, descriptor.size, message.subject);
        break;
    }
  }
}

// The engine's place of a scan's category (inbox, log or folder).
engine::Place placeOf(uint32_t category) {
  switch (category) {
    case kCategoryLog:
      return engine::Place::kLog;
    case kCategoryFolder:
      return engine::Place::kFolder;
    default:
      return engine::Place::kInbox;
  }
}

// Fetches the batch that follows the id after into listing.
void fetchBatch(engine::Mailbox& mailbox, MessageListing& listing, int64_t after, int rows) {
  // The process's time zone may have changed since the last batch.
  tzset();
  lastTime = -1;
  listing.rows.clear();
  listing.next = 0;
  if (listing.category == kCategoryFolder && listing.folderId == 0) {
    listing.exhausted = true;
    return;
  }
  listing.rows = mailbox.list(placeOf(listing.category), listing.folderId, after, rows,
                              static_cast<size_t>(listing.textChars));
  listing.exhausted = listing.rows.size() < static_cast<size_t>(rows);
}

}  // namespace

StatusCode PostOfficeService::QueryUnreadCount(Handle containerHandle, int32_t* count) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    if (!count) return kBadParam;
    int64_t unread = container.mailbox().unreadCount();
    *count = static_cast<int32_t>(std::min<int64_t>(unread, INT32_MAX));
    return kSuccess;
  });
}

StatusCode PostOfficeService::EnumerateMessages(Handle containerHandle, Position* position,
                                                uint32_t /*one*/, uint32_t count,
                                                AttributeDescriptor* descriptors,
                                                uint16_t* rowCount, uint32_t filterSelector,
                                                const char* filterValue, uint32_t /*flag*/,
                                                uint16_t* more) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    if (!position || !rowCount || !more || (count > 0 && !descriptors)) return kBadParam;
    int textChars = 1;
    if (StatusCode status = checkScanDescriptors(count, descriptors, textChars)) return status;
    switch (filterSelector) {
      case kCategoryInbox:
      case kCategoryLog:
        break;
      case kCategoryDrafts:
        sessionOf(container);
        *rowCount = 0;
        *more = 0;
        return kSuccess;
      case kCategoryFolder:
        if (!filterValue) return kBadParam;
        break;
      default:
        return kInvalidSelector;
    }
    if (*rowCount == 0 || *position > static_cast<Position>(INT64_MAX)) return kBadParam;

    // Calls that continue a listing are served from its batch while it is
    // fresh: without a query (and the locks each takes) per call of a few
    // rows. Anything this connection changes ends the batch at once.
    MessageListing& listing = container.listing();
    engine::Mailbox& mailbox = container.mailbox();
    // A listing continued at once (the next call of one scan) takes the
    // mark it was last checked against when that was moments ago and this
    // connection has ended no writing transaction since: on a backend whose mark
    // is a query to the server, it is not asked again on every call.
    const bool continued = listing.valid && *position != 0 && listing.position == *position;
    const engine::ChangeMark now =
        continued ? mailbox.recentChangeMark(kContinuedWithin) : mailbox.changeMark();
    const bool current = continued && listing.owner == container.ownerId() &&
                         listing.category == filterSelector &&
                         (filterSelector != kCategoryFolder || listing.folder == filterValue) &&
                         listing.textChars >= textChars && listing.mark.matches(now);
    if (!current) {
      sessionOf(container);
      listing = MessageListing{};
      listing.owner = container.ownerId();
      listing.category = filterSelector;
      if (filterSelector == kCategoryFolder) {
        listing.folder = filterValue;
        listing.folderId = mailbox.findFolder(listing.folder).value_or(0);
      }
      listing.textChars = textChars;
      listing.mark = now;
      fetchBatch(mailbox, listing, static_cast<int64_t>(*position), kBatchRows);
      listing.valid = true;
    }

    size_t given = std::min<size_t>(*rowCount, listing.rows.size() - listing.next);
    for (size_t row = 0; row < given; ++row) {
      writeScanRow(count, descriptors, row, listing.rows[listing.next + row]);
    }
    if (given > 0) {
      listing.next += given;
      listing.position = static_cast<Position>(listing.rows[listing.next - 1].id);
    } else {
      listing.position = *position;
    }
    // Read ahead at the end of a batch, so "more" is set only when a row
    // follows. The batch is read after its mark, so a mark of moments ago
    // (as a continued call takes) holds for it too: a change since shows
    // at a later call's check, and the listing is read again from there.
    if (listing.next == listing.rows.size() && !listing.exhausted) {
      listing.mark = mailbox.recentChangeMark(kContinuedWithin);
      fetchBatch(mailbox, listing, static_cast<int64_t>(listing.position), kReadAheadRows);
    }
    *position = listing.position;
    *rowCount = static_cast<uint16_t>(given);
    *more = listing.next < listing.rows.size() ? 1 : 0;
    return kSuccess;
  });
}

StatusCode PostOfficeService::EnumerateFolderNames(Handle containerHandle, uint32_t selector,
                                                   Position* position, uint32_t /*one*/,
                                                   uint32_t nameSize, char* names,
                                                   uint16_t* rowCount, uint16_t* more) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    if (selector != kCategoryFolder) return kInvalidSelector;
    if (!position || !names || !rowCount || !more || nameSize == 0 || *rowCount == 0 ||
        *position > static_cast<Position>(INT64_MAX)) {
      return kBadParam;
    }
    // The position is the id of the last folder given; folders go only with
    // their owner, so the listing resumes after its name.
    auto folders = container.mailbox().folders(static_cast<int64_t>(*position), *rowCount + 1);
    size_t given = std::min<size_t>(*rowCount, folders.size());
    for (size_t row = 0; row < given; ++row) {
      copyText(names + row * nameSize, nameSize, folders[row].name);
    }
    if (given > 0) *position = static_cast<Position>(folders[given - 1].id);
    *rowCount = static_cast<uint16_t>(given);
    *more = folders.size() > given ? 1 : 0;
    return kSuccess;
  });
}

StatusCode PostOfficeService::MarkMessageRead(Handle containerHandle, MessageRef message) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    int64_t id = messageIdOf(message);
    container.mailbox().markRead(id);
    return kSuccess;
  });
}

StatusCode PostOfficeService::RemoveMessage(Handle containerHandle, MessageRef message) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    int64_t id = messageIdOf(message);
    container.mailbox().remove(id);
    return kSuccess;
  });
}

StatusCode PostOfficeService::MoveMessageToFolder(Handle containerHandle, MessageRef message,
                                                  const char* folder) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    int64_t id = messageIdOf(message);
    if (!folder) return kBadParam;
    container.mailbox().moveToFolder(id, folder);
    return kSuccess;
  });
}

StatusCode PostOfficeService::OpenMessage(Handle containerHandle, MessageRef ref, uint32_t /*zero*/,
                                          Handle* message) {
  return run([&] {
    auto& container = handles_.get<ContainerObject>(containerHandle);
    sessionOf(container);
    int64_t id = messageIdOf(ref);
    if (!message) return kBadParam;
    engine::Message opened = container.mailbox().open(id);
    *message =
        handles_.add(std::make_unique<MessageObject>(container.session(), std::move(opened)));
    return kSuccess;
  });
}

StatusCode PostOfficeService::CloseMessage(Handle message) {
  return run([&] {
    handles_.get<MailObject>(message);
    handles_.close(message);
    return kSuccess;
  });
}

StatusCode PostOfficeService::EnumerateMessageItems(Handle messageHandle, Position* position,
                                                    uint32_t /*one*/, uint16_t* rowCount,
                                                    ItemRecord* item, uint32_t /*selector*/,
                                                    uint32_t /*zero*/, uint16_t* more) {
  return run([&] {
    auto& message = handles_.get<MessageObject>(messageHandle);
    sessionOf(message);
    if (!position || !rowCount || !item || !more || *rowCount == 0) return kBadParam;
    // The position is the index of the next item; one item per call, since
    // the caller hands one record.
    const auto& items = message.message().items();
    if (*position >= items.size()) {
      *rowCount = 0;
      *more = 0;
      return kSuccess;
    }
    size_t index = static_cast<size_t>(*position);
    const engine::StoredItem& stored = items[index];
    item->itemClass = stored.itemClass;
    copyText(item->typeName, sizeof item->typeName, stored.typeName);
    copyText(item->itemName, sizeof item->itemName, stored.name);
    item->size = static_cast<uint32_t>(stored.size);
    item->itemRef = static_cast<ItemRef>(index + 1);
    *position = index + 1;
    *rowCount = 1;
    *more = index + 1 < items.size() ? 1 : 0;
    return kSuccess;
  });
}

StatusCode PostOfficeService::GetMessageItem(Handle messageHandle, ItemRef itemRef,
                                             const char* /*typeName*/, uint32_t /*flag*/,
                                             ItemDataDescriptor* data) {
  return run([&] {
    auto& object = handles_.get<MessageObject>(messageHandle);
    sessionOf(object);
    engine::Message& message = object.message();
    if (!data || (data->data == nullptr) == (data->fileName == nullptr)) return kBadParam;
    if (itemRef == 0 || itemRef > message.items().size()) return kBadParam;
    // Every type is answered as stored: text asked for as "PO_TEXT" too.
    const size_t index = static_cast<size_t>(itemRef - 1);
    if (data->fileName) {
      message.saveItem(index, data->fileName);
      return kSuccess;
    }
    engine::ItemReader reader = message.openItem(index);
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(data->size, reader.size()));
    reader.readAt(0, data->data, wanted);
    return kSuccess;
  });
}

}  // namespace postrix

// A user's mailbox and the messages opened from it.
#include "postoffice/engine/Mailbox.h"

#include <algorithm>
#include <exception>

#include "postoffice/engine/Files.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

[[noreturn]] void noSuchMessage() { throw EngineError(Errc::kInvalidMessage, "no such message"); }

store::Store& storeOf(Session& session) { return session.postOffice().store(); }

}  // namespace

// --- Mailbox ----------------------------------------------------------------

int64_t Mailbox::unreadCount() { return storeOf(*session_).mail().unreadCount(owner()); }

std::optional<int64_t> Mailbox::findFolder(std::string_view name) {
  return storeOf(*session_).mail().findFolder(owner(), name);
}

std::vector<ListedMessage> Mailbox::list(Place place, int64_t folderId, int64_t after, int limit,
                                         size_t textBytes) {
  // A folder that does not exist holds nothing.
  if (place == Place::kFolder && folderId == 0) return {};
  return storeOf(*session_).mail().listMessages(owner(), place, folderId, after, limit, textBytes);
}

std::vector<Folder> Mailbox::folders(int64_t afterId, int limit) {
  return storeOf(*session_).mail().listFolders(owner(), afterId, limit);
}

void Mailbox::markRead(int64_t id) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  store.write([&] {
    if (!store.mail().markRead(owner(), id)) noSuchMessage();
  });
}

void Mailbox::remove(int64_t id) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  // Deleting works on a full disk: the store's reserve makes the room.
  store::freeingSpace(store, [&] {
    store.write([&] {
      if (!store.mail().remove(owner(), id)) noSuchMessage();
    });
  });
  // The message is gone; what it released and the store keeps apart is
  // removed by a later sweep if this one fails.
  try {
    store.sweepReleased();
  } catch (const std::exception&) {
    // Short of memory too (std::bad_alloc): the delete stands all the same.
  }
  store.restoreReserve();
}

void Mailbox::moveToFolder(int64_t id, std::string_view folder) {
  session_->checkUser();
  if (folder.empty()) throw EngineError(Errc::kBadParam, "no folder named");
  if (folder.size() > kMaxFolderNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the folder name is longer than " +
                                              std::to_string(kMaxFolderNameBytes) + " bytes");
  }
  store::Store& store = storeOf(*session_);
  store.write([&] {
    if (!store.mail().findMessage(owner(), id)) noSuchMessage();
    int64_t folderId = store.mail().makeFolder(owner(), folder);
    store.mail().moveToFolder(owner(), id, folderId);
  });
}

Message Mailbox::open(int64_t id) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  // One snapshot: the row, its header and its items agree.
  return store.read([&] {
    auto row = store.mail().findMessage(owner(), id);
    if (!row) noSuchMessage();
    ContentHeader header = store.mail().header(row->contentId);
    // Mail taken in shows the items of its view, in place of its bytes.
    auto takenIn = loadTakenIn(store, row->contentId);
    std::vector<StoredItem> items;
    if (takenIn) {
      for (size_t i = 0; i < takenIn->items.size(); ++i) {
        const ViewItem& item = takenIn->items[i];
        items.push_back(
            {static_cast<int64_t>(i), item.itemClass, item.typeName, item.name, item.size, 0});
      }
    } else {
      items = store.mail().items(row->contentId);
    }
    return Message(*session_, *row, std::move(header), std::move(items), std::move(takenIn));
  });
}

// --- ItemReader -------------------------------------------------------------

ItemReader::ItemReader(std::unique_ptr<store::ContentSource> source, uint64_t size)
    : source_(std::move(source)), size_(size) {}
ItemReader::ItemReader(ItemReader&&) noexcept = default;
ItemReader& ItemReader::operator=(ItemReader&&) noexcept = default;
ItemReader::~ItemReader() = default;

namespace {

[[noreturn]] void storedShort(uint64_t held, uint64_t size) {
  throw EngineError(Errc::kReadFailure, "a stored content holds " + std::to_string(held) +
                                            " bytes, not " + std::to_string(size));
}

}  // namespace

size_t ItemReader::read(void* buffer, size_t capacity) {
  size_t n = readAt(position_, buffer, capacity);
  position_ += n;
  return n;
}

size_t ItemReader::readAt(uint64_t offset, void* buffer, size_t capacity) {
  if (offset >= size_) return 0;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity, size_ - offset));
  const size_t n = source_->read(offset, buffer, wanted);
  // Within the size the item records, every byte must be there.
  if (n != wanted) storedShort(offset + n, size_);
  return n;
}

void ItemReader::copyTo(int fd) {
  const uint64_t copied = source_->copyTo(fd);
  if (copied != size_) storedShort(copied, size_);
}

// --- Message ----------------------------------------------------------------

Message::Message(Session& session, MailboxRow row, ContentHeader header,
                 std::vector<StoredItem> items, std::shared_ptr<const TakenInMessage> takenIn)
    : session_(&session),
      row_(row),
      header_(std::move(header)),
      items_(std::move(items)),
      takenIn_(std::move(takenIn)) {}

void Message::writeStandardForm(message::ByteSink& sink) {
  session_->checkUser();
  if (!exists()) noSuchMessage();
  renderStandardForm(storeOf(*session_), row_.contentId, sink);
}

bool Message::exists() {
  return storeOf(*session_).mail().findMessage(session_->userId(), row_.id).has_value();
}

ItemReader Message::openItem(size_t index) {
  session_->checkUser();
  if (index >= items_.size()) throw EngineError(Errc::kBadParam, "no such item");
  const StoredItem& item = items_[index];
  store::Store& store = storeOf(*session_);
  // Find the bytes while the message is known to be there; once opened
  // they stay readable even if the message goes meanwhile.
  std::unique_ptr<store::ContentSource> source;
  store.read([&] {
    if (!store.mail().findMessage(session_->userId(), row_.id)) noSuchMessage();
    source = store.mail().openItem(row_.contentId, takenIn_ ? takenIn_->bytes : item);
    if (!source) noSuchMessage();
  });
  if (takenIn_) source = openViewItem(takenIn_, index, std::move(source));
  return ItemReader(std::move(source), item.size);
}

void Message::saveItem(size_t index, const char* path) {
  ItemReader reader = openItem(index);
  FileDescriptor target = openSaveTarget(path);
  reader.copyTo(target.get());
  syncFile(target.get());
}

}  // namespace postrix::engine

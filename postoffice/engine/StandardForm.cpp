// Composing and rendering the standard form of stored messages.
#include "postoffice/engine/StandardForm.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "message/Address.h"
#include "message/Error.h"
#include "message/Render.h"
#include "message/TclText.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// Joins the text items of a message: an empty line between two, whether
// the first ends its last line or not.
// Contents given their standard form per step of the upgrade's listing.
constexpr int kFormBatch = 500;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A stored content as message/ reads a part.
class ContentPartSource final : public message::PartSource {
 public:
  explicit ContentPartSource(std::unique_ptr<store::ContentSource> source)
      : source_(std::move(source)) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    return source_->read(offset, buffer, size);
  }

 private:
  std::unique_ptr<store::ContentSource> source_;
};

std::unique_ptr<store::ContentSource> openStored(store::Store& store, int64_t contentId,
                                                 const StoredItem& item) {
  auto source = store.mail().openItem(contentId, item);
  if (!source) throw EngineError(Errc::kInvalidMessage, "the message is gone");
  return source;
}

// The bytes of a stored item, read whole.
std::string readWhole(store::ContentSource& source, uint64_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const size_t n = source.read(got, bytes.data() + got, bytes.size() - got);
    if (n == 0) throw EngineError(Errc::kReadFailure, "a stored text ends early");
    got += n;
  }
  return bytes;
}

// The parts of a content as the standard form has them: the text, made of
// its text items, and the attachments.
struct Parts {
  std::string text;
  std::vector<StoredItem> attachments;
};

Parts partsOf(store::Store& store, int64_t contentId, const std::vector<StoredItem>& items) {
  Parts parts;
  bool firstText = true;
  for (const StoredItem& item : items) {
    if (!isTextItem(item.typeName)) {
      parts.attachments.push_back(item);
      continue;
    }
    appendTextItem(parts.text, firstText,
                   readWhole(*openStored(store, contentId, item), item.size));
    firstText = false;
  }
  return parts;
}

Parts partsOf(store::Store& store, int64_t contentId) {
  return partsOf(store, contentId, store.mail().items(contentId));
}

// What rendering takes besides the skeleton: the text and a source for
// each attachment, in order.
struct PreparedParts {
  std::string text;
  std::vector<std::unique_ptr<message::PartSource>> attachments;
};

message::MessageSkeleton decodeStoredSkeleton(std::string_view stored, std::string_view messageId) {
  try {
    return message::decodeSkeleton(stored, messageId);
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored standard form is damaged: ") + error.what());
  }
}

// The one way a standard form is written: its skeleton, then the text and
// the attachments encoded into it.
void renderPrepared(const message::MessageSkeleton& skeleton, const PreparedParts& parts,
                    message::ByteSink& sink) {
  message::StringSource textSource(parts.text);
  std::vector<message::PartSource*> sources{&textSource};
  sources.reserve(parts.attachments.size() + 1);
  for (const auto& source : parts.attachments) sources.push_back(source.get());
  try {
    message::renderMessage(skeleton, sources, sink);
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored message no longer renders: ") + error.what());
  } catch (const std::invalid_argument& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored message no longer renders: ") + error.what());
  }
}

int64_t offsetOf(const std::tm& local) { return local.tm_gmtoff; }

std::string joinIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) {
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  return joined;
}

}  // namespace

std::string mailDomainOrFallback(store::Store& store) {
  auto domain = store.directory().mailDomain();
  if (domain && message::isValidDomain(*domain)) return *domain;
  return std::string(kFallbackMailDomain);
}

int localUtcOffsetMinutes(int64_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return static_cast<int>(offsetOf(local) / 60);
}

bool isTextItem(std::string_view typeName) {
  return equalsIgnoringCase(typeName, "PO_TEXT") ||
         equalsIgnoringCase(typeName, "PO_UNWRAPPED_TEXT") ||
         equalsIgnoringCase(typeName, "PO_RTF");
}

void appendTextItem(std::string& text, bool first, std::string_view bytes) {
  if (!first) text += text.ends_with('\n') ? "\n" : "\n\n";
  text += message::utf8FromTcl(bytes);
}

namespace {

// The form of a skeleton composed for fields; compose throws what
// composeMessage throws.
template <typename Compose>
StandardForm standardFormOf(const message::HeaderFields& fields, Compose&& compose) {
  try {
    const message::MessageSkeleton skeleton = compose();
    return StandardForm{fields.messageId, joinIds(fields.references),
                        message::encodeSkeleton(skeleton, fields.messageId), skeleton.size()};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    throw EngineError(Errc::kBadParam,
                      std::string("the message cannot be written: ") + error.what());
  }
}

}  // namespace

StandardForm composeStandardForm(const std::string& text,
                                 const std::vector<message::AttachmentInfo>& attachments,
                                 const message::HeaderFields& fields) {
  return standardFormOf(fields, [&] {
    return message::composeMessage(fields, message::planText(text), attachments);
  });
}

StandardForm composeStandardForm(message::Composer& composer, const std::string& text,
                                 const std::vector<message::AttachmentInfo>& attachments,
                                 const message::HeaderFields& fields) {
  return standardFormOf(
      fields, [&] { return composer.compose(fields, message::planText(text), attachments); });
}

StandardForm composeStandardForm(store::Store& store, int64_t contentId,
                                 const message::HeaderFields& fields) {
  const Parts parts = partsOf(store, contentId);
  std::vector<message::AttachmentInfo> attachments;
  attachments.reserve(parts.attachments.size());
  for (const StoredItem& item : parts.attachments) {
    attachments.push_back({message::utf8FromTcl(item.name), item.size, {}});
  }
  return composeStandardForm(parts.text, attachments, fields);
}

StandardParts standardParts(store::Store& store, int64_t contentId) {
  auto form = store.mail().standardForm(contentId);
  if (!form) {
    if (store.mail().header(contentId).sentAt == 0 && store.mail().items(contentId).empty()) {
      throw EngineError(Errc::kInvalidMessage, "the message is gone");
    }
    throw EngineError(Errc::kReadFailure, "the message has no standard form");
  }
  message::MessageSkeleton skeleton;
  try {
    skeleton = message::decodeSkeleton(form->skeleton, form->messageId);
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored standard form is damaged: ") + error.what());
  }
  return standardParts(store, contentId, std::move(skeleton), store.mail().items(contentId));
}

StandardParts standardParts(store::Store& store, int64_t contentId,
                            message::MessageSkeleton skeleton,
                            const std::vector<StoredItem>& items) {
  StandardParts parts;
  parts.skeleton = std::move(skeleton);
  Parts stored = partsOf(store, contentId, items);
  parts.text = std::move(stored.text);
  for (const StoredItem& item : stored.attachments) {
    parts.attachments.push_back(
        std::make_unique<ContentPartSource>(openStored(store, contentId, item)));
    parts.attachmentSizes.push_back(item.size);
  }
  return parts;
}

namespace {

// Mail taken in: its bytes as they came, in chunks.
void writeTakenIn(std::unique_ptr<store::ContentSource> bytes, uint64_t size,
                  message::ByteSink& sink) {
  std::string buffer(message::kChunkBytes, '\0');
  uint64_t offset = 0;
  while (offset < size) {
    const size_t got =
        bytes->read(offset, buffer.data(),
                    static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset)));
    if (got == 0) {
      throw EngineError(Errc::kReadFailure, "the stored message holds " + std::to_string(offset) +
                                                " bytes, not " + std::to_string(size));
    }
    sink.write(buffer.data(), got);
    offset += got;
  }
}

}  // namespace

void renderStandardForm(store::Store& store, int64_t contentId, message::ByteSink& sink) {
  message::MessageSkeleton skeleton;
  PreparedParts prepared;
  std::unique_ptr<store::ContentSource> takenIn;
  uint64_t takenInSize = 0;
  store.read([&] {
    auto form = store.mail().standardForm(contentId);
    if (!form) {
      if (store.mail().header(contentId).sentAt == 0 && store.mail().items(contentId).empty()) {
        throw EngineError(Errc::kInvalidMessage, "the message is gone");
      }
      throw EngineError(Errc::kReadFailure, "the message has no standard form");
    }
    if (form->takenIn) {
      const std::vector<StoredItem> items = store.mail().items(contentId);
      if (items.size() != 1 || items[0].size != form->size) {
        throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
      }
      takenIn = openStored(store, contentId, items[0]);
      takenInSize = form->size;
      return;
    }
    skeleton = decodeStoredSkeleton(form->skeleton, form->messageId);
    Parts parts = partsOf(store, contentId);
    prepared.text = std::move(parts.text);
    prepared.attachments.clear();
    for (const StoredItem& item : parts.attachments) {
      prepared.attachments.push_back(
          std::make_unique<ContentPartSource>(openStored(store, contentId, item)));
    }
  });
  if (takenIn) {
    writeTakenIn(std::move(takenIn), takenInSize, sink);
    return;
  }
  renderPrepared(skeleton, prepared, sink);
}

void renderBatchedForm(store::Store& store, const BatchedMessage& message,
                       message::ByteSink& sink) {
  if (!message.hasForm) throw EngineError(Errc::kReadFailure, "the message has no standard form");
  // Mail taken in is its stored bytes, and a batch does not read them.
  if (message.takenIn || !message.itemsRead) {
    renderStandardForm(store, message.row.contentId, sink);
    return;
  }
  const message::MessageSkeleton skeleton =
      decodeStoredSkeleton(message.skeleton, message.messageId);
  PreparedParts prepared;
  bool firstText = true;
  for (size_t i = 0; i < message.items.size(); ++i) {
    const StoredItem& item = message.items[i];
    const bool apart = item.blobId != 0;
    if (isTextItem(item.typeName)) {
      appendTextItem(prepared.text, firstText,
                     apart ? readWhole(*openStored(store, message.row.contentId, item), item.size)
                           : message.bytes[i]);
      firstText = false;
    } else if (apart) {
      prepared.attachments.push_back(
          std::make_unique<ContentPartSource>(openStored(store, message.row.contentId, item)));
    } else {
      prepared.attachments.push_back(std::make_unique<message::StringSource>(message.bytes[i]));
    }
  }
  renderPrepared(skeleton, prepared, sink);
}

std::string writtenAddress(store::Store& store, const AddressHolder& holder, std::string_view name,
                           const std::string& domain) {
  if (holder.entryId != 0 || holder.listId != 0) {
    auto addresses = store.addresses().ofHolder(holder);
    if (!addresses.empty() && addresses.front().kind == AddressKind::kPrimary) {
      return addresses.front().localPart + "@" + domain;
    }
  }
  return message::deriveLocalPart(name) + "@" + domain;
}

size_t giveMissingStandardForms(store::Store& store) {
  return store.write([&]() -> size_t {
    const std::string domain = mailDomainOrFallback(store);
    const std::string postOfficeId = store.directory().postOfficeId();
    if (postOfficeId.empty()) {
      throw EngineError(Errc::kDatabaseInaccessible, "the post office has no id recorded");
    }
    size_t given = 0;
    for (;;) {
      const std::vector<int64_t> ids = store.mail().contentsWithoutStandardForm(kFormBatch);
      if (ids.empty()) return given;
      for (const int64_t contentId : ids) {
        const ContentHeader header = store.mail().header(contentId);
        message::HeaderFields fields;
        fields.messageId =
            message::makeMessageId(domain, std::to_string(contentId) + "." + postOfficeId);
        fields.date = header.sentAt;
        fields.utcOffsetMinutes = localUtcOffsetMinutes(header.sentAt);
        fields.from.name = message::utf8FromTcl(header.sender);
        fields.from.address = writtenAddress(store, {header.senderId, 0}, header.sender, domain);
        fields.subject = message::utf8FromTcl(header.subject);
        store.mail().setStandardForm(contentId, composeStandardForm(store, contentId, fields));
        ++given;
      }
    }
  });
}

std::vector<std::string> standardFormProblems(store::Store& store) {
  std::vector<std::string> problems;
  store.read([&] {
    int64_t after = 0;
    for (;;) {
      const std::vector<ContentForm> forms = store.mail().standardForms(after, kFormBatch);
      if (forms.empty()) return;
      for (const ContentForm& row : forms) {
        after = row.contentId;
        const std::string what = "content " + std::to_string(row.contentId);
        if (!row.form) {
          problems.push_back(what + " has no standard form");
          continue;
        }
        if (row.form->takenIn) {
          // Its bytes are its form: one item of the recorded size.
          const std::vector<StoredItem> items = store.mail().items(row.contentId);
          if (items.size() != 1 || items[0].size != row.form->size) {
            problems.push_back(what + " was taken in but does not hold its " +
                               std::to_string(row.form->size) + " bytes as one item");
            continue;
          }
          try {
            if (!loadTakenIn(store, row.contentId)) problems.push_back(what + " has no part map");
          } catch (const EngineError& error) {
            problems.push_back(what + ": " + error.what());
          }
          continue;
        }
        try {
          const uint64_t size =
              message::decodeSkeleton(row.form->skeleton, row.form->messageId).size();
          if (size != row.form->size) {
            problems.push_back(what + " records a standard size of " +
                               std::to_string(row.form->size) + " bytes but its skeleton makes " +
                               std::to_string(size));
          }
        } catch (const message::MessageError& error) {
          problems.push_back(what + " has a damaged skeleton: " + error.what());
        }
      }
    }
  });
  return problems;
}

}  // namespace postrix::engine

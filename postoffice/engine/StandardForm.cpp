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

// The parts of a content as the standard form has them: the text, made of
// its text items, and the attachments.
struct Parts {
  std::string text;
  std::vector<StoredItem> attachments;
};

Parts partsOf(store::Store& store, int64_t contentId) {
  Parts parts;
  bool firstText = true;
  for (const StoredItem& item : store.mail().items(contentId)) {
    if (!isTextItem(item.typeName)) {
      parts.attachments.push_back(item);
      continue;
    }
    std::string bytes(item.size, '\0');
    auto source = openStored(store, contentId, item);
    size_t got = 0;
    while (got < bytes.size()) {
      const size_t n = source->read(got, bytes.data() + got, bytes.size() - got);
      if (n == 0) throw EngineError(Errc::kReadFailure, "a stored text ends early");
      got += n;
    }
    appendTextItem(parts.text, firstText, bytes);
    firstText = false;
  }
  return parts;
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

void renderStandardForm(store::Store& store, int64_t contentId, message::ByteSink& sink) {
  message::MessageSkeleton skeleton;
  std::string text;
  std::vector<std::unique_ptr<message::PartSource>> owned;
  store.read([&] {
    auto form = store.mail().standardForm(contentId);
    if (!form) {
      if (store.mail().header(contentId).sentAt == 0 && store.mail().items(contentId).empty()) {
        throw EngineError(Errc::kInvalidMessage, "the message is gone");
      }
      throw EngineError(Errc::kReadFailure, "the message has no standard form");
    }
    try {
      skeleton = message::decodeSkeleton(form->skeleton, form->messageId);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored standard form is damaged: ") + error.what());
    }
    Parts parts = partsOf(store, contentId);
    text = std::move(parts.text);
    owned.clear();
    for (const StoredItem& item : parts.attachments) {
      owned.push_back(std::make_unique<ContentPartSource>(openStored(store, contentId, item)));
    }
  });
  message::StringSource textSource(text);
  std::vector<message::PartSource*> sources{&textSource};
  for (auto& source : owned) sources.push_back(source.get());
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

// Taking mail in: spooling, parsing once, storing (TakeIn.h).
#include "postoffice/engine/TakeIn.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <new>
#include <set>

#include "message/Error.h"
#include "message/Intake.h"
#include "message/TclText.h"
#include "message/View.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

using Digest = std::array<unsigned char, 32>;

// A SHA-256 over the bytes as they come. OpenSSL's uses the processor's
// SHA instructions where it has them: several times libsodium's speed, which
// a message of hundreds of MiB feels.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  Digest final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

uint64_t settingOr(store::Store& store, const char* key, uint64_t fallback) {
  const auto text = store.directory().setting(key);
  if (!text) return fallback;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value == 0) return fallback;
  return value;
}

// Where a batch puts its messages.
Place placeOf(const std::string& folder) { return folder.empty() ? Place::kInbox : Place::kFolder; }

void checkLocalUser(store::Store& store, int64_t owner) {
  const auto entry = store.directory().findById(owner);
  if (!entry || entry->type != kEntryTypeLocalUser) {
    throw EngineError(Errc::kUnknownUser, "the mail's owner is no local user");
  }
}

void checkMessageId(int64_t id) {
  if (id > kMaxMessageId) throw EngineError(Errc::kMaximumExceeded, "message ids are used up");
}

std::string withBrackets(const std::string& id) { return id.empty() ? id : "<" + id + ">"; }

}  // namespace

// --- Limits -------------------------------------------------------------------

TakeInLimits takeInLimits(PostOffice& postOffice) {
  TakeInLimits limits;
  store::Store& store = postOffice.store();
  postOffice.read([&] {
    const TakeInLimits defaults;
    limits.maxParts = static_cast<uint32_t>(std::min<uint64_t>(
        settingOr(store, kTakeInMaxPartsSetting, defaults.maxParts), UINT32_MAX));
    limits.maxDepth = static_cast<uint32_t>(std::min<uint64_t>(
        settingOr(store, kTakeInMaxDepthSetting, defaults.maxDepth), UINT32_MAX));
    limits.maxHeaderBytes = settingOr(store, kTakeInMaxHeaderBytesSetting, defaults.maxHeaderBytes);
    limits.maxMessageBytes = std::min(
        settingOr(store, kTakeInMaxMessageBytesSetting, defaults.maxMessageBytes), kMaxItemBytes);
  });
  return limits;
}

void setTakeInLimits(PostOffice& postOffice, const TakeInLimits& limits) {
  if (limits.maxParts == 0 || limits.maxDepth == 0 || limits.maxHeaderBytes == 0 ||
      limits.maxMessageBytes == 0 || limits.maxMessageBytes > kMaxItemBytes) {
    throw EngineError(Errc::kBadParam, "a limit of mail taken in must be above 0 and below 4 GiB");
  }
  store::Store& store = postOffice.store();
  store.write([&] {
    store.directory().setSetting(kTakeInMaxPartsSetting, std::to_string(limits.maxParts));
    store.directory().setSetting(kTakeInMaxDepthSetting, std::to_string(limits.maxDepth));
    store.directory().setSetting(kTakeInMaxHeaderBytesSetting,
                                 std::to_string(limits.maxHeaderBytes));
    store.directory().setSetting(kTakeInMaxMessageBytesSetting,
                                 std::to_string(limits.maxMessageBytes));
  });
}

// --- Spool ----------------------------------------------------------------------

struct Spool::State {
  store::Store* store = nullptr;
  TakeInLimits limits;
  std::string bytes;                     // while they fit an item's row
  std::unique_ptr<store::NewBlob> blob;  // once they do not
  uint64_t size = 0;
  Sha256 hash;
  bool finished = false;
};

struct SpooledMessage::State {
  store::Store* store = nullptr;
  uint64_t size = 0;
  Digest digest{};
  std::string bytes;
  std::unique_ptr<store::NewBlob> blob;
  bool parsed = false;
  std::string sender;
  std::string subject;
  int64_t date = 0;
  std::string messageId;
  std::string references;
  std::vector<std::string> warnings;
  std::string partMap;
  std::string view;
};

Spool::Spool(PostOffice& postOffice) : Spool(postOffice, takeInLimits(postOffice)) {}

Spool::Spool(PostOffice& postOffice, const TakeInLimits& limits)
    : state_(std::make_unique<State>()) {
  state_->store = &postOffice.store();
  state_->limits = limits;
}

Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

uint64_t Spool::size() const { return state_ ? state_->size : 0; }

void Spool::write(const void* data, size_t size) {
  if (!state_ || state_->finished) throw EngineError(Errc::kBadParam, "the spool is finished");
  State& s = *state_;
  if (size > s.limits.maxMessageBytes - s.size) {
    throw EngineError(Errc::kMaximumExceeded, "the message is larger than " +
                                                  std::to_string(s.limits.maxMessageBytes) +
                                                  " bytes, the most taken in");
  }
  s.hash.update(data, size);
  if (!s.blob && s.bytes.size() + size > s.store->mail().inlineLimit()) {
    s.blob = s.store->mail().newBlob();
    s.blob->write(s.bytes.data(), s.bytes.size());
    std::string().swap(s.bytes);
  }
  if (s.blob) {
    s.blob->write(data, size);
  } else {
    s.bytes.append(static_cast<const char*>(data), size);
  }
  s.size += size;
}

uint64_t Spool::copyFrom(int fd) {
  std::string buffer(kChunkBytes, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throwFileError(Errc::kReadFailure, "cannot read the message", errno);
    }
    if (got == 0) return total;
    write(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
}

SpooledMessage Spool::finish() {
  if (!state_ || state_->finished) throw EngineError(Errc::kBadParam, "the spool is finished");
  State& s = *state_;
  auto out = std::make_unique<SpooledMessage::State>();
  out->store = s.store;
  out->size = s.size;
  out->digest = s.hash.final();
  s.finished = true;

  std::unique_ptr<store::ContentSource> written;
  std::unique_ptr<message::PartSource> source;
  if (s.blob) {
    s.blob->finish();
    written = s.blob->openWritten();
    source = std::make_unique<StoredPartSource>(*written);
  } else {
    source = std::make_unique<message::StringSource>(s.bytes);
  }
  message::IntakeLimits limits;
  limits.maxParts = s.limits.maxParts;
  limits.maxDepth = s.limits.maxDepth;
  limits.maxHeaderBytes = s.limits.maxHeaderBytes;
  try {
    const message::PartMap map = message::parseMessage(*source, s.size, limits);
    const message::MessageView view = message::viewMessage(map);
    out->view = encodeView(makeView(map, view, *source));
    out->partMap = message::encodePartMap(map);
    out->parsed = map.parsed;
    // Kept in Tcl's form, as the texts of composed mail are.
    out->sender = message::tclFromUtf8(view.sender);
    out->subject = message::tclFromUtf8(view.subject);
    if (!map.envelopes.empty()) {
      const message::Envelope& envelope = map.envelopes[0];
      if (envelope.date) out->date = envelope.date->seconds;
      out->messageId = withBrackets(envelope.messageId);
      for (const std::string& id : envelope.references) {
        if (!out->references.empty()) out->references += ' ';
        out->references += withBrackets(id);
      }
    }
    for (const message::ParseWarning& warning : map.warnings) out->warnings.push_back(warning.code);
  } catch (const std::bad_alloc&) {
    throw EngineError(Errc::kInsufficientMemory, "out of memory parsing the message");
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the spooled message cannot be read: ") + error.what());
  }
  written.reset();
  out->bytes = std::move(s.bytes);
  out->blob = std::move(s.blob);
  return SpooledMessage(std::move(out));
}

// --- SpooledMessage -------------------------------------------------------------

SpooledMessage::SpooledMessage(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpooledMessage::SpooledMessage(SpooledMessage&&) noexcept = default;
SpooledMessage& SpooledMessage::operator=(SpooledMessage&&) noexcept = default;
SpooledMessage::~SpooledMessage() = default;

uint64_t SpooledMessage::size() const { return state_->size; }
const std::array<unsigned char, 32>& SpooledMessage::digest() const { return state_->digest; }
bool SpooledMessage::parsed() const { return state_->parsed; }
const std::string& SpooledMessage::sender() const { return state_->sender; }
const std::string& SpooledMessage::subject() const { return state_->subject; }
int64_t SpooledMessage::date() const { return state_->date; }
const std::string& SpooledMessage::messageId() const { return state_->messageId; }
std::vector<std::string> SpooledMessage::warnings() const { return state_->warnings; }

namespace {

// Stores message as a new content (its rows, its bytes as item 0); in the
// caller's transaction.
int64_t storeContent(store::MailStore& mail, SpooledMessage::State& message, int64_t receivedAt) {
  const ContentHeader header{0, message.sender, message.subject,
                             message.date != 0 ? message.date : receivedAt};
  StandardForm form{message.messageId, message.references, "", message.size, true};
  const int64_t contentId = mail.addTakenInContent(
      header, form, TakenInContent{message.partMap, message.view, receivedAt});
  if (message.blob) {
    mail.addBlobItem(contentId, 0, 0, kTakenInItemType, "", *message.blob);
  } else {
    mail.addInlineItem(contentId, 0, 0, kTakenInItemType, "", message.bytes);
  }
  return contentId;
}

std::string_view digestBytes(const Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

// --- TakeInBatch ----------------------------------------------------------------

struct TakeInBatch::State {
  PostOffice* postOffice = nullptr;
  int64_t owner = 0;
  std::string folder;
  Mode mode = Mode::kAppend;
  struct Entry {
    SpooledMessage message;
    bool read;
    int64_t receivedAt;
  };
  std::vector<Entry> entries;
};

TakeInBatch::TakeInBatch(PostOffice& postOffice, int64_t owner, std::string_view folder, Mode mode)
    : state_(std::make_unique<State>()) {
  if (folder.size() > kMaxFolderNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the folder name is longer than " +
                                              std::to_string(kMaxFolderNameBytes) + " bytes");
  }
  state_->postOffice = &postOffice;
  state_->owner = owner;
  state_->folder = folder;
  state_->mode = mode;
}

TakeInBatch::TakeInBatch(TakeInBatch&&) noexcept = default;
TakeInBatch& TakeInBatch::operator=(TakeInBatch&&) noexcept = default;
TakeInBatch::~TakeInBatch() = default;

void TakeInBatch::add(SpooledMessage message, bool read, int64_t receivedAt) {
  state_->entries.push_back({std::move(message), read, receivedAt});
}

size_t TakeInBatch::size() const { return state_->entries.size(); }

std::vector<TakenIn> TakeInBatch::commit() {
  State& s = *state_;
  store::Store& store = s.postOffice->store();
  store::MailStore& mail = store.mail();
  // Every blob is durable by name before the rows that name it.
  mail.syncNewBlobs();
  const Place place = placeOf(s.folder);
  std::vector<TakenIn> taken = store.write([&] {
    checkLocalUser(store, s.owner);
    const int64_t folderId = place == Place::kFolder ? mail.makeFolder(s.owner, s.folder) : 0;
    std::vector<TakenIn> answers;
    answers.reserve(s.entries.size());
    std::map<Digest, int64_t> inBatch;
    for (State::Entry& entry : s.entries) {
      SpooledMessage::State& message = entry.message.state();
      if (s.mode == Mode::kIdempotent) {
        std::optional<int64_t> there;
        if (auto found = inBatch.find(message.digest); found != inBatch.end()) {
          there = found->second;
        } else {
          there = mail.findByDigest(s.owner, place, folderId, digestBytes(message.digest));
        }
        if (there) {
          answers.push_back({TakenIn::Outcome::kAlreadyThere, *there});
          continue;
        }
      }
      const int64_t contentId = storeContent(mail, message, entry.receivedAt);
      const int64_t id = mail.deliverTakenIn(s.owner, place, folderId, contentId, !entry.read,
                                             digestBytes(message.digest));
      checkMessageId(id);
      inBatch.emplace(message.digest, id);
      answers.push_back({TakenIn::Outcome::kTaken, id});
    }
    return answers;
  });
  // Committed: the blobs are the messages' now. Skipped messages discard theirs.
  for (size_t i = 0; i < s.entries.size(); ++i) {
    SpooledMessage::State& message = s.entries[i].message.state();
    if (message.blob && taken[i].outcome == TakenIn::Outcome::kTaken) message.blob->keep();
  }
  s.entries.clear();
  return taken;
}

std::vector<int64_t> deliverTakenIn(PostOffice& postOffice, SpooledMessage message,
                                    const std::vector<int64_t>& owners, int64_t receivedAt,
                                    const std::function<void()>& alongside) {
  if (owners.empty()) throw EngineError(Errc::kNoRecipients, "the message has no recipients");
  store::Store& store = postOffice.store();
  store::MailStore& mail = store.mail();
  mail.syncNewBlobs();
  SpooledMessage::State& spooled = message.state();
  std::vector<int64_t> ids = store.write([&] {
    std::map<int64_t, int64_t> given;
    for (const int64_t owner : owners) checkLocalUser(store, owner);
    const int64_t contentId = storeContent(mail, spooled, receivedAt);
    std::vector<int64_t> answers;
    for (const int64_t owner : owners) {
      auto [at, fresh] = given.emplace(owner, 0);
      if (fresh) {
        at->second = mail.deliverTakenIn(owner, Place::kInbox, 0, contentId, true,
                                         digestBytes(spooled.digest));
        checkMessageId(at->second);
      }
      answers.push_back(at->second);
    }
    if (alongside) alongside();
    return answers;
  });
  if (spooled.blob) spooled.blob->keep();
  return ids;
}

}  // namespace postrix::engine

// Taking mail in: spooling, parsing once, storing (TakeIn.h).
#include "postoffice/engine/TakeIn.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>
#include <new>
#include <set>

#include "message/Address.h"
#include "message/Error.h"
#include "message/Intake.h"
#include "message/TclText.h"
#include "message/View.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Files.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"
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
  // The destructor does not run when a constructor throws, so a context whose setup failed is
  // freed here before bad_alloc leaves. EVP_MD_CTX_free accepts null, which covers the case where
  // the allocation itself failed.
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  // The object owns a raw OpenSSL context that its destructor frees, so a copy would free the same
  // context twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size) { EVP_DigestUpdate(context_, data, size); }
  // Ends the hash: OpenSSL takes no further updates on a finalized context, so this is called
  // once, after the last update. Spool keeps to that by setting finished in the same call and
  // refusing later writes.
  Digest final() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
  }

 private:
  EVP_MD_CTX* context_;
};

// Reads a setting as a positive decimal number and answers fallback for whatever does not parse
// completely. With a fallback of 50, "200" gives 200, while "0", "12x", "-5" and a number too
// large for 64 bits all give 50. Zero thus counts as not set, which is why setTakeInLimits refuses
// to store it.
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

// Throws unless owner is an existing directory entry of the local user type. The callers in this
// file run it inside their write transaction, so the check and the rows that depend on it see the
// same directory.
void checkLocalUser(store::Store& store, int64_t owner) {
  const auto entry = store.directory().findById(owner);
  if (!entry || entry->type != kEntryTypeLocalUser) {
    throw EngineError(Errc::kUnknownUser, "the mail's owner is no local user");
  }
}

// Called on an id just given out, still inside the write callback, so an id past the limit ends
// the whole write with an exception instead of being answered to the caller.
void checkMessageId(int64_t id) {
  if (id > kMaxMessageId) throw EngineError(Errc::kMaximumExceeded, "message ids are used up");
}

// An id that is missing stays empty instead of becoming "<>", so a message without a Message-ID is
// stored with none; "a@b" becomes "<a@b>".
std::string withBrackets(const std::string& id) { return id.empty() ? id : "<" + id + ">"; }

}  // namespace

// --- Limits -------------------------------------------------------------------

TakeInLimits takeInLimits(PostOffice& postOffice) {
  TakeInLimits limits;
  store::Store& store = postOffice.store();
  // All four limits are read in one read transaction, and setTakeInLimits writes them in one write
  // transaction, so a reader does not get a mix of old and new values.
  postOffice.read([&] {
    const TakeInLimits defaults;
    // The setting is parsed as 64 bits and capped before it is narrowed. Without the cap a stored
    // 4294967297 would wrap to a limit of 1; with it the limit becomes 4294967295.
    limits.maxParts = static_cast<uint32_t>(std::min<uint64_t>(
        settingOr(store, kTakeInMaxPartsSetting, defaults.maxParts), UINT32_MAX));
    limits.maxDepth = static_cast<uint32_t>(std::min<uint64_t>(
        settingOr(store, kTakeInMaxDepthSetting, defaults.maxDepth), UINT32_MAX));
    limits.maxHeaderBytes = settingOr(store, kTakeInMaxHeaderBytesSetting, defaults.maxHeaderBytes);
    // The stored value is capped at kMaxItemBytes because the whole message is later stored as a
    // single item, whatever the setting says.
    limits.maxMessageBytes = std::min(
        settingOr(store, kTakeInMaxMessageBytesSetting, defaults.maxMessageBytes), kMaxItemBytes);
  });
  return limits;
}

void setTakeInLimits(PostOffice& postOffice, const TakeInLimits& limits) {
  // Everything is checked before the first setting is written, so a refused call changes nothing.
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

// What remains of a spooled message once it is parsed: its bytes or blob, taken over from the
// spool, and the fields storeContent writes to the rows. A date of 0 means the message gave none.
// A blob still belongs to this object until keep() is called on it, which happens after the commit
// that stored its rows.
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
  std::vector<std::string> authors;  // the addresses of From and Sender
  std::vector<std::string> warnings;
  std::string partMap;
  std::string view;
};

Spool::Spool(PostOffice& postOffice) : Spool(postOffice, takeInLimits(postOffice)) {}

// Keeps a pointer to the post office's store, so the post office must outlive the spool and the
// SpooledMessage made from it.
Spool::Spool(PostOffice& postOffice, const TakeInLimits& limits)
    : state_(std::make_unique<State>()) {
  state_->store = &postOffice.store();
  state_->limits = limits;
}

Spool::Spool(Spool&&) noexcept = default;
Spool& Spool::operator=(Spool&&) noexcept = default;
Spool::~Spool() = default;

// A spool that was moved from has no state and answers 0; write and finish refuse it as they
// refuse a finished one.
uint64_t Spool::size() const { return state_ ? state_->size : 0; }

void Spool::write(const void* data, size_t size) {
  if (!state_ || state_->finished) throw EngineError(Errc::kBadParam, "the spool is finished");
  State& s = *state_;
  // Compared by subtraction so that a huge size cannot overflow a sum. size never exceeds the
  // limit, so the difference does not go below zero: with a limit of 100 and 90 bytes held, 10
  // more pass and 11 throw. The check comes before the hash and the storage are touched, so a
  // refused piece leaves no trace in either.
  if (size > s.limits.maxMessageBytes - s.size) {
    throw EngineError(Errc::kMaximumExceeded, "the message is larger than " +
                                                  std::to_string(s.limits.maxMessageBytes) +
                                                  " bytes, the most taken in");
  }
  s.hash.update(data, size);
  // A total exactly at the inline limit stays in memory; the first byte beyond it moves everything
  // to a blob. The bytes held so far are written to the blob first, to keep the message in order,
  // and there is no way back to memory.
  if (!s.blob && s.bytes.size() + size > s.store->mail().inlineLimit()) {
    s.blob = s.store->mail().newBlob();
    s.blob->write(s.bytes.data(), s.bytes.size());
    // Swapping with an empty string gives the memory back, where clear() could keep the capacity
    // for the rest of a large message.
    std::string().swap(s.bytes);
  }
  if (s.blob) {
    s.blob->write(data, size);
  } else {
    s.bytes.append(static_cast<const char*>(data), size);
  }
  s.size += size;
}

// Reads fd to its end through write(), one chunk at a time, and answers the count of this call
// only, not the size of the spool. The limit applies to each chunk, so an endless input stops soon
// after it is passed. When a read fails, the chunks already read stay in the spool.
uint64_t Spool::copyFrom(int fd) {
  std::string buffer(kChunkBytes, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any byte came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      throwFileError(Errc::kReadFailure, "cannot read the message", errno);
    }
    if (got == 0) return total;
    write(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
}

// Closes the spool, parses the message once from where it lies, and hands bytes, digest and parsed
// fields to a SpooledMessage. Nothing is stored in rows yet; that is left to TakeInBatch,
// deliverTakenIn, Submission or deliverEachTakenIn.
SpooledMessage Spool::finish() {
  if (!state_ || state_->finished) throw EngineError(Errc::kBadParam, "the spool is finished");
  State& s = *state_;
  auto out = std::make_unique<SpooledMessage::State>();
  out->store = s.store;
  out->size = s.size;
  out->digest = s.hash.final();
  // Set before parsing, so a spool whose parse throws stays finished: its hash is already
  // finalized and could not go on.
  s.finished = true;

  // Declared before source, which is built over it, so that when an exception unwinds, source is
  // destroyed first.
  std::unique_ptr<store::ContentSource> written;
  std::unique_ptr<message::PartSource> source;
  if (s.blob) {
    // The blob is finished before it is opened again for reading, so the parser sees the complete
    // message.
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
    // A message the parser could not make sense of is not an error here: the flag and the warnings
    // are carried along, and the message can still be stored. Only a failure thrown while reading
    // or running out of memory ends the call.
    out->parsed = map.parsed;
    // Kept in Tcl's form, as the texts of composed mail are.
    out->sender = message::tclFromUtf8(view.sender);
    out->subject = message::tclFromUtf8(view.subject);
    // Only the first envelope supplies the message's own date, ids and authors; those of further
    // envelopes are not used for them.
    if (!map.envelopes.empty()) {
      const message::Envelope& envelope = map.envelopes[0];
      if (envelope.date) out->date = envelope.date->seconds;
      out->messageId = withBrackets(envelope.messageId);
      // Joins the ids into one line, in order: x@h and y@h become "<x@h> <y@h>".
      for (const std::string& id : envelope.references) {
        if (!out->references.empty()) out->references += ' ';
        out->references += withBrackets(id);
      }
      // From and Sender go into one list because Submission::send requires every address in it to
      // be the submitting user's.
      for (const auto* list : {&envelope.from, &envelope.sender}) {
        for (const message::MailAddress& address : *list) out->authors.push_back(address.address);
      }
    }
    for (const message::ParseWarning& warning : map.warnings) out->warnings.push_back(warning.code);
  } catch (const std::bad_alloc&) {
    throw EngineError(Errc::kInsufficientMemory, "out of memory parsing the message");
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the spooled message cannot be read: ") + error.what());
  }
  // Parsing is over, so the reader is closed before the blob changes hands. The bytes are moved
  // only now as well, because source was built over them; it must not be read from here on.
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

// This and the accessors after it read through state_ without a check, so they may not be called
// on an object that was moved from. The references they return last only as long as that state.
uint64_t SpooledMessage::size() const { return state_->size; }
const std::array<unsigned char, 32>& SpooledMessage::digest() const { return state_->digest; }
bool SpooledMessage::parsed() const { return state_->parsed; }
const std::string& SpooledMessage::sender() const { return state_->sender; }
const std::string& SpooledMessage::subject() const { return state_->subject; }
int64_t SpooledMessage::date() const { return state_->date; }
const std::string& SpooledMessage::messageId() const { return state_->messageId; }
const std::vector<std::string>& SpooledMessage::authors() const { return state_->authors; }
std::vector<std::string> SpooledMessage::warnings() const { return state_->warnings; }

namespace {

// Stores message as a new content (its rows, its bytes as item 0); in the
// caller's transaction. Mail a local user submitted names that user as its
// sender (senderId, senderName); other mail shows its From.
int64_t storeContent(store::MailStore& mail, SpooledMessage::State& message, int64_t receivedAt,
                     int64_t senderId = 0, const std::string* senderName = nullptr) {
  // A message without a date of its own takes the time it was received, so the header stored does
  // not show a date of 0.
  const ContentHeader header{senderId, senderName ? *senderName : message.sender, message.subject,
                             message.date != 0 ? message.date : receivedAt};
  StandardForm form{message.messageId, message.references, "", message.size, true};
  const int64_t contentId = mail.addTakenInContent(
      header, form, TakenInContent{message.partMap, message.view, receivedAt});
  // Either way the message becomes one item holding its raw bytes. The rows name the blob here,
  // but the caller still has to call keep() on it once the transaction has committed.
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
  // One message waiting for commit, with its flags. The order of the entries is the order of
  // commit's answers.
  struct Entry {
    SpooledMessage message;
    bool read;
    int64_t receivedAt;
  };
  std::vector<Entry> entries;
};

TakeInBatch::TakeInBatch(PostOffice& postOffice, int64_t owner, std::string_view folder, Mode mode)
    : state_(std::make_unique<State>()) {
  // Checked when the batch is made, before any message is added, so an unusable folder name does
  // not surface only at commit.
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

// Only queues the message; nothing is written to the mailbox until commit.
void TakeInBatch::add(SpooledMessage message, bool read, int64_t receivedAt) {
  state_->entries.push_back({std::move(message), read, receivedAt});
}

size_t TakeInBatch::size() const { return state_->entries.size(); }

// Stores the queued messages in one write transaction and answers one result per entry, in order.
// If the transaction throws, the entries stay queued and no blob is kept, because both the keep()
// calls and the clearing come after it.
std::vector<TakenIn> TakeInBatch::commit() {
  State& s = *state_;
  store::Store& store = s.postOffice->store();
  store::MailStore& mail = store.mail();
  // Every blob is durable by name before the rows that name it.
  mail.syncNewBlobs();
  const Place place = placeOf(s.folder);
  std::vector<TakenIn> taken = store.write([&] {
    checkLocalUser(store, s.owner);
    // Folder id 0 stands for no folder, as for mail going to the inbox.
    const int64_t folderId = place == Place::kFolder ? mail.makeFolder(s.owner, s.folder) : 0;
    std::vector<TakenIn> answers;
    answers.reserve(s.entries.size());
    // The messages this batch has stored so far, by digest. In idempotent mode two equal messages
    // in one batch give kTaken with id 41, say, then kAlreadyThere with 41 too.
    std::map<Digest, int64_t> inBatch;
    for (State::Entry& entry : s.entries) {
      SpooledMessage::State& message = entry.message.state();
      // A message counts as there when its digest is found for the same owner, place and folder;
      // the same mail in another folder does not stop it. In append mode each entry is stored,
      // repeated or not.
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
      // The mailbox row takes an unread flag, the opposite of the entry's read flag.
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
    // taken[i] belongs to entries[i], since the loop above answers exactly once per entry. keep()
    // waits for the commit because before it the rows naming the blob could still be given up.
    if (message.blob && taken[i].outcome == TakenIn::Outcome::kTaken) message.blob->keep();
  }
  s.entries.clear();
  return taken;
}

namespace {

// The rows of one delivery: its content once, a mailbox row for each owner
// (one owner named twice gets one, and its id twice); in the caller's
// write transaction.
std::vector<int64_t> storeDelivery(store::Store& store, SpooledMessage::State& spooled,
                                   const std::vector<int64_t>& owners, int64_t receivedAt) {
  if (owners.empty()) throw EngineError(Errc::kNoRecipients, "the message has no recipients");
  store::MailStore& mail = store.mail();
  std::map<int64_t, int64_t> given;
  // All owners are checked before the content is stored, so one unknown owner fails the whole
  // delivery. deliverEachTakenIn differs: it passes over such owners.
  for (const int64_t owner : owners) checkLocalUser(store, owner);
  const int64_t contentId = storeContent(mail, spooled, receivedAt);
  std::vector<int64_t> answers;
  for (const int64_t owner : owners) {
    // For owners 7, 9 and 7 the first two emplace calls are fresh and store rows, say 41 and 42.
    // The third finds 41 in the map, so the answer is 41, 42, 41 with two rows stored.
    auto [at, fresh] = given.emplace(owner, 0);
    if (fresh) {
      at->second = mail.deliverTakenIn(owner, Place::kInbox, 0, contentId, true,
                                       digestBytes(spooled.digest));
      checkMessageId(at->second);
    }
    answers.push_back(at->second);
  }
  return answers;
}

}  // namespace

std::vector<int64_t> deliverTakenIn(PostOffice& postOffice, SpooledMessage message,
                                    const std::vector<int64_t>& owners, int64_t receivedAt,
                                    const std::function<void()>& alongside) {
  // Refused here already, before blobs are synced and a write transaction is opened.
  if (owners.empty()) throw EngineError(Errc::kNoRecipients, "the message has no recipients");
  store::Store& store = postOffice.store();
  store.mail().syncNewBlobs();
  SpooledMessage::State& spooled = message.state();
  std::vector<int64_t> ids = store.write([&] {
    std::vector<int64_t> answers = storeDelivery(store, spooled, owners, receivedAt);
    // Runs the caller's own work in the same write transaction, after the mail's rows. An
    // exception from it leaves the write callback, and the blob is then not kept.
    if (alongside) alongside();
    return answers;
  });
  if (spooled.blob) spooled.blob->keep();
  return ids;
}

// --- Submission ---------------------------------------------------------------

bool isAddressOf(Session& user, std::string_view address) {
  const std::optional<LocalAddress> local = Addresses(user.postOffice()).resolve(address);
  return local && local->holder.listId == 0 && local->holder.entryId == user.userId();
}

namespace {

// Takes the Bcc fields out of a message's header block as its bytes pass,
// line by line (a field's continuation lines go with it), holding at most
// the start of one line; the body passes as it is.
class BccFilter {
 public:
  // Feeds bytes; what is kept goes to out(data, size).
  template <typename Out>
  void feed(std::string_view bytes, const Out& out) {
    size_t i = 0;
    while (i < bytes.size() && inHeader_) {
      if (collecting_) {
        // The start of a line, up to the field's colon: enough to decide.
        const char c = bytes[i++];
        start_ += c;
        if (c == ':' || c == '\n' || start_.size() >= kStartBytes) decide(out);
        continue;
      }
      // The fate of this line is decided already, so its rest is passed or skipped up to and
      // including the line feed, without being held. If the piece ends first, the next call goes
      // on in the same line.
      const size_t end = bytes.find('\n', i);
      const size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
      if (!dropping_) out(bytes.data() + i, stop - i);
      i = stop;
      if (end != std::string_view::npos) collecting_ = true;
    }
    if (i < bytes.size()) out(bytes.data() + i, bytes.size() - i);
  }
  // The message ended: what is held is decided.
  template <typename Out>
  void finish(const Out& out) {
    // A message can end inside its header, with the start of an unfinished line such as "To" still
    // held; without this those bytes would be missing from the copy.
    if (inHeader_ && collecting_ && !start_.empty()) decide(out);
  }
  bool sawBcc() const { return sawBcc_; }
  bool inHeader() const { return inHeader_; }

 private:
  static constexpr size_t kStartBytes = 1000;  // RFC 5322's longest line

  template <typename Out>
  void decide(const Out& out) {
    // If the held start already ends in a line feed, the line is complete and the next one begins;
    // otherwise feed passes or skips the remainder by dropping_.
    collecting_ = start_.back() == '\n';
    if (start_ == "\r\n" || start_ == "\n") {
      inHeader_ = false;  // the blank line: the body follows
      dropping_ = false;
    } else if (start_[0] == ' ' || start_[0] == '\t') {
      // A continuation belongs to the field before it.
    } else {
      // A new line that is no continuation ends any dropping, even when it has no colon and so
      // names no field; such a line is kept.
      dropping_ = false;
      const size_t colon = start_.find(':');
      if (colon != std::string::npos) {
        // Blanks between the name and the colon are cut off, so "Bcc :" is recognized like "Bcc:".
        std::string_view name(start_.data(), colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        dropping_ = message::addressKey(name) == "bcc";
        sawBcc_ = sawBcc_ || dropping_;
      }
    }
    if (!dropping_) out(start_.data(), start_.size());
    start_.clear();
  }

  bool inHeader_ = true;
  bool collecting_ = true;
  bool dropping_ = false;
  bool sawBcc_ = false;
  std::string start_;
};

}  // namespace

// Two copies of one submission: logged takes every byte as sent, for the sender's log, while
// delivered is the recipients' copy without Bcc. While the header lasts, the second copy is
// gathered in held, because only the header's end tells whether it is needed.
struct Submission::State {
  Session* sender = nullptr;
  TakeInLimits limits;
  Spool logged;
  // The copy without Bcc, once one is needed; until then what it would
  // hold, while that is small.
  std::optional<Spool> delivered;
  std::string held;
  BccFilter filter;
  bool sent = false;

  State(Session& session, const TakeInLimits& l)
      : sender(&session), limits(l), logged(session.postOffice(), l) {}

  // The bytes the copy for the recipients holds.
  void keep(const char* data, size_t size) {
    if (delivered) {
      delivered->write(data, size);
      return;
    }
    held.append(data, size);
    // A header block this long is spooled as it goes, Bcc or not.
    if (held.size() > kHeldBytes) openDelivered();
  }
  // Starts the recipients' copy with what was held so far. It has the same limits as logged and
  // holds no more bytes than that one, which is written first, so the size limit is met there
  // first.
  void openDelivered() {
    delivered.emplace(sender->postOffice(), limits);
    delivered->write(held.data(), held.size());
    std::string().swap(held);
  }

  static constexpr size_t kHeldBytes = 256 * 1024;
};

Submission::Submission(Session& sender)
    : state_(std::make_unique<State>(sender, takeInLimits(sender.postOffice()))) {}
Submission::Submission(Submission&&) noexcept = default;
Submission& Submission::operator=(Submission&&) noexcept = default;
Submission::~Submission() = default;

uint64_t Submission::size() const { return state_->logged.size(); }

// Writes to the log copy first, then feeds the filter as long as a second copy may be needed. Once
// the header has ended without Bcc and no copy was opened, later pieces go to the log copy alone.
void Submission::write(const void* data, size_t size) {
  State& s = *state_;
  if (s.sent) throw EngineError(Errc::kBadParam, "the submission is sent");
  s.logged.write(data, size);
  if (!s.filter.inHeader() && !s.delivered) return;  // no Bcc: one copy
  const auto keep = [&s](const char* bytes, size_t n) { s.keep(bytes, n); };
  s.filter.feed(std::string_view(static_cast<const char*>(data), size), keep);
  // The header ended within this piece. held already contains the filtered header and any body
  // bytes that came with it, so it either begins the second copy or is thrown away.
  if (!s.filter.inHeader() && !s.delivered) {
    if (s.filter.sawBcc()) {
      s.openDelivered();
    } else {
      std::string().swap(s.held);
    }
  }
}

// Finishes the copies, then in one write transaction checks the sender, sorts the recipients, logs
// the message, fills the mailboxes and queues outside mail. A refused author or recipient throws
// before any row is written.
Submitted Submission::send(const std::vector<std::string>& recipients, int64_t receivedAt) {
  State& s = *state_;
  if (s.sent) throw EngineError(Errc::kBadParam, "the submission is sent");
  // Set before anything can fail: the spools are finished below, so a submission whose send throws
  // cannot be sent again.
  s.sent = true;
  const auto keep = [&s](const char* bytes, size_t n) { s.keep(bytes, n); };
  s.filter.finish(keep);
  // Needed when the message ended before its header did, since write() opens the copy only at the
  // end of the header or when held grows too large.
  if (s.filter.sawBcc() && !s.delivered) s.openDelivered();
  SpooledMessage logged = s.logged.finish();
  std::optional<SpooledMessage> delivered;
  // A copy can exist without any Bcc, when a long header was spooled as it came. It then equals
  // the logged message and is dropped, so that one content serves log and recipients.
  if (s.delivered && s.filter.sawBcc()) delivered = s.delivered->finish();
  s.delivered.reset();  // a copy not needed is discarded

  Session& sender = *s.sender;
  PostOffice& postOffice = sender.postOffice();
  store::Store& store = postOffice.store();
  store::MailStore& mail = store.mail();
  mail.syncNewBlobs();
  SpooledMessage::State& log = logged.state();
  SpooledMessage::State& copy = delivered ? delivered->state() : log;
  Submitted sent = store.write([&] {
    sender.checkUser();
    const int64_t senderId = sender.userId();
    const std::string senderName = sender.userName();
    // The message is the user's own: every author it names is the user.
    if (log.authors.empty()) {
      throw EngineError(Errc::kPermissionDenied, "the message names no sender (From)");
    }
    for (const std::string& author : log.authors) {
      if (!isAddressOf(sender, author)) {
        throw EngineError(Errc::kPermissionDenied, "the message's From is not the sender's");
      }
    }
    const std::optional<std::string> domain = Addresses(postOffice).domain();
    std::vector<int64_t> owners;
    // Recipients often overlap, directly or through lists. reached gives each local user one row,
    // and queuedFor gives each outside address one queue entry, compared by addressKey while the
    // first spelling is the one queued.
    std::set<int64_t> reached;
    std::vector<std::string> outside;
    std::set<std::string> queuedFor;
    for (const std::string& recipient : recipients) {
      const std::optional<message::AddressParts> parts = message::splitAddress(recipient);
      if (!parts) throw EngineError(Errc::kBadParam, "a recipient is no address");
      // A result, even one without users, settles the recipient as local. Without a result, an
      // address on the post office's own domain is an error, since queueing it would send it out
      // only to come back; any other address goes outside.
      if (auto users = Addresses(postOffice).localUsersReached(recipient)) {
        for (const int64_t user : *users) {
          if (reached.insert(user).second) owners.push_back(user);
        }
      } else if (domain && message::addressKey(parts->domain) == *domain) {
        throw EngineError(Errc::kRecipientNotFound, "no such address here");
      } else if (queuedFor.insert(message::addressKey(recipient)).second) {
        outside.push_back(recipient);
      }
    }
    Submitted answer;
    // The log gets the full message, Bcc included, under the sender's name, and its row is not
    // marked unread.
    const int64_t logContent = storeContent(mail, log, receivedAt, senderId, &senderName);
    answer.logId =
        mail.deliverTakenIn(senderId, Place::kLog, 0, logContent, false, digestBytes(log.digest));
    checkMessageId(answer.logId);
    // With nobody to reach, only the log row is stored; mailboxes and queued stay 0, which the
    // keep() rule after the transaction relies on.
    if (owners.empty() && outside.empty()) return answer;
    const int64_t contentId =
        delivered ? storeContent(mail, copy, receivedAt, senderId, &senderName) : logContent;
    for (const int64_t owner : owners) {
      checkLocalUser(store, owner);
      // The digest stored is that of the copy delivered, not of the logged message, so it matches
      // the bytes this row's content holds.
      checkMessageId(
          mail.deliverTakenIn(owner, Place::kInbox, 0, contentId, true, digestBytes(copy.digest)));
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const std::string& address : outside) {
      store.queue().add(0, "SMTP:" + address, contentId, now);
    }
    answer.mailboxes = owners.size();
    answer.queued = outside.size();
    return answer;
  });
  if (log.blob) log.blob->keep();
  // The second blob has rows only if someone was reached. Without a second copy, copy is log
  // itself, whose blob was kept above, hence the test of delivered.
  if (delivered && copy.blob && (sent.mailboxes + sent.queued) > 0) copy.blob->keep();
  return sent;
}

// Makes a blob durable without storing rows or calling keep(), so the message still owns it. A
// message held in memory has nothing to sync.
void handOver(PostOffice& postOffice, SpooledMessage& message) {
  if (message.state().blob) postOffice.store().mail().syncNewBlobs();
}

// Stores many deliveries in one write transaction, each with its own content and owners. An owner
// who is no local user gets id 0 instead of failing the rest: owners 7, 99 and 7, with 99 unknown,
// answer 41, 0, 41.
void deliverEachTakenIn(PostOffice& postOffice, std::vector<TakenInDelivery>& deliveries,
                        int64_t receivedAt) {
  store::Store& store = postOffice.store();
  store::MailStore& mail = store.mail();
  mail.syncNewBlobs();
  std::vector<std::vector<int64_t>> ids = store.write([&] {
    std::vector<std::vector<int64_t>> answers;
    // Remembers across all the deliveries whether an owner is a local user, so each owner is
    // looked up once.
    std::map<int64_t, bool> present;
    for (TakenInDelivery& delivery : deliveries) {
      SpooledMessage::State& spooled = delivery.message.state();
      std::vector<int64_t> given(delivery.owners.size(), 0);
      std::map<int64_t, int64_t> byOwner;
      int64_t contentId = 0;
      for (size_t i = 0; i < delivery.owners.size(); ++i) {
        const int64_t owner = delivery.owners[i];
        auto [known, fresh] = present.emplace(owner, false);
        if (fresh) {
          const auto entry = store.directory().findById(owner);
          known->second = entry && entry->type == kEntryTypeLocalUser;
        }
        if (!known->second) continue;
        auto [at, first] = byOwner.emplace(owner, 0);
        if (first) {
          // The content is stored when the first valid owner turns up, so a delivery with none
          // leaves no content without a mailbox row.
          if (contentId == 0) contentId = storeContent(mail, spooled, receivedAt);
          at->second = mail.deliverTakenIn(owner, Place::kInbox, 0, contentId, true,
                                           digestBytes(spooled.digest));
          checkMessageId(at->second);
        }
        given[i] = at->second;
      }
      answers.push_back(std::move(given));
    }
    return answers;
  });
  for (size_t i = 0; i < deliveries.size(); ++i) {
    deliveries[i].ids = std::move(ids[i]);
    SpooledMessage::State& spooled = deliveries[i].message.state();
    // An id other than 0 means that the content was stored, so the blob is kept; without one no
    // rows name it and it stays with the message.
    const bool stored = std::any_of(deliveries[i].ids.begin(), deliveries[i].ids.end(),
                                    [](int64_t id) { return id != 0; });
    if (spooled.blob && stored) spooled.blob->keep();
  }
}

}  // namespace postrix::engine

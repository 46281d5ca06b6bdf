// The mailbox as IMAP folders, and the sign-in of mail clients (FolderView.h).
#include "postoffice/engine/FolderView.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "message/Error.h"
#include "message/RenderedReader.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/FolderReads.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/Password.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {

namespace {

constexpr std::string_view kInboxName = "INBOX";
constexpr std::string_view kSentName = "Sent";

// The folders made with their special-use attribute the first time a
// client asks.
struct SpecialFolder {
  std::string_view name;
  uint32_t attribute;
};
constexpr SpecialFolder kSpecialFolders[] = {
    {"Drafts", kFolderDrafts}, {"Trash", kFolderTrash}, {"Junk", kFolderJunk}};

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool lessAsciiNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

store::Store& storeOf(Session& session) { return session.postOffice().store(); }

[[noreturn]] void noSuchFolder() { throw EngineError(Errc::kNameNotFound, "no such folder"); }
[[noreturn]] void noSuchMessage() { throw EngineError(Errc::kInvalidMessage, "no such message"); }

// --- Passwords --------------------------------------------------------------

// The form the 27 commands hand a password over in: Tcl's, where NUL is
// C0 80 and (in Tcl 8.6) a character beyond the BMP a surrogate pair, each
// half three bytes. Anything that is not well-formed UTF-8 passes as it is.
std::string tclFormOf(std::string_view utf8, bool pairs) {
  std::string out;
  out.reserve(utf8.size() + 8);
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0) {
      out += "\xC0\x80";
      ++i;
      continue;
    }
    if (pairs && c >= 0xF0 && c <= 0xF4 && i + 3 < utf8.size() &&
        (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(utf8[i + 2]) & 0xC0) == 0x80 &&
        (static_cast<unsigned char>(utf8[i + 3]) & 0xC0) == 0x80) {
      const uint32_t code = ((c & 0x07u) << 18) |
                            ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12) |
                            ((static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6) |
                            (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
      if (code >= 0x10000 && code <= 0x10FFFF) {
        const uint32_t v = code - 0x10000;
        for (const uint32_t half : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
          out += static_cast<char>(0xE0 | (half >> 12));
          out += static_cast<char>(0x80 | ((half >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (half & 0x3F));
        }
        i += 4;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// A hash no password matches, made once, so that a sign-in to a name that
// signs nobody in takes as long as a wrong password.
const std::string& unmatchableHash() {
  static const std::string hash = hashPassword("\x01 no password matches this \x02");
  return hash;
}

// --- Folder names -----------------------------------------------------------

bool isUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '~';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// The length of the well-formed UTF-8 sequence at text[at], 0 when the byte
// there starts none.
size_t utf8Length(std::string_view text, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) return 1;
  size_t need;
  uint32_t code;
  uint32_t least;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, code = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, code = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, code = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (at + need >= text.size()) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const auto d = static_cast<unsigned char>(text[at + k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return need + 1;
}

// Whether an IMAP name's first level (up to the first '/') is INBOX or
// Sent, letter case aside.
bool firstLevelIsReserved(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  return equalsAsciiNoCase(first, kInboxName) || equalsAsciiNoCase(first, kSentName);
}

}  // namespace

// --- Folder names -----------------------------------------------------------
//
// The one mapping of docs/imap-folders.md, which the IMAP protocol side
// (imap/FolderNames.h) writes the same way.

uint64_t vanishedSpan(PostOffice& postOffice) {
  std::optional<std::string> text;
  postOffice.read(
      [&] { text = postOffice.store().directory().setting(store::kVanishedSpanSetting); });
  // As the stores read it: digits alone, at most 18, above 0.
  uint64_t span = 0;
  if (!text || text->empty() || text->size() > 18 ||
      !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return store::kDefaultVanishedSpan;
  }
  std::from_chars(text->data(), text->data() + text->size(), span);
  return span == 0 ? store::kDefaultVanishedSpan : span;
}

void setVanishedSpan(PostOffice& postOffice, uint64_t span) {
  if (span == 0 || span > kMaxVanishedSpan) {
    throw EngineError(Errc::kBadParam, "the span of changes kept is a whole number from 1 to " +
                                           std::to_string(kMaxVanishedSpan));
  }
  store::Store& store = postOffice.store();
  store.write(
      [&] { store.directory().setSetting(store::kVanishedSpanSetting, std::to_string(span)); });
}

std::string imapFolderName(std::string_view folder) {
  std::string out;
  out.reserve(folder.size() + 4);
  for (size_t i = 0; i < folder.size();) {
    const auto c = static_cast<unsigned char>(folder[i]);
    if (c >= 0x80) {
      const size_t length = utf8Length(folder, i);
      if (length == 0) {
        escape(out, c);
        ++i;
      } else {
        out.append(folder.substr(i, length));
        i += length;
      }
      continue;
    }
    bool escaped = c < 0x20 || c == 0x7F || c == '*' || c == '%';
    if (c == '~') {
      escaped = i + 2 < folder.size() && isUpperHex(folder[i + 1]) && isUpperHex(folder[i + 2]);
    } else if (c == '/') {
      escaped = i == 0 || i + 1 == folder.size() || folder[i + 1] == '/';
    }
    if (escaped) {
      escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (firstLevelIsReserved(out)) {
    std::string first;
    escape(first, static_cast<unsigned char>(out[0]));
    out.replace(0, 1, first);
  }
  return out;
}

std::optional<std::string> postrixFolderName(std::string_view imapName) {
  std::string_view name = imapName;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || equalsAsciiNoCase(name, kInboxName) || name == kSentName) {
    return std::nullopt;
  }
  std::string folder;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '~' && i + 2 < name.size() && isUpperHex(name[i + 1]) &&
        isUpperHex(name[i + 2])) {
      const auto digit = [](char h) { return h <= '9' ? h - '0' : h - 'A' + 10; };
      folder += static_cast<char>(digit(name[i + 1]) * 16 + digit(name[i + 2]));
      i += 2;
    } else {
      folder += name[i];
    }
  }
  // Only the name the mapping gives is the folder's: any other spelling
  // would make two names of one folder.
  if (imapFolderName(folder) != name) return std::nullopt;
  return folder;
}

namespace {

// --- Flags ------------------------------------------------------------------

// \Seen is the read state; the other system flags have the values the rows
// store them with.
static_assert(kFlagAnswered == kStoredAnswered && kFlagFlagged == kStoredFlagged &&
              kFlagDeleted == kStoredDeleted && kFlagDraft == kStoredDraft);
constexpr uint32_t kStoredSystemFlags =
    kStoredAnswered | kStoredFlagged | kStoredDeleted | kStoredDraft;
constexpr uint32_t kAllSystemFlags = kFlagSeen | kStoredSystemFlags;

std::vector<std::string> splitKeywords(const std::string& stored) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < stored.size()) {
    size_t end = stored.find(' ', at);
    if (end == std::string::npos) end = stored.size();
    if (end > at) words.push_back(stored.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string joinKeywords(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// An IMAP atom (RFC 3501 flag-keyword): no specials, no controls, no
// blanks, not a system flag.
void checkKeyword(const std::string& keyword) {
  if (keyword.empty() || keyword.size() > 255 || keyword[0] == '\\') {
    throw EngineError(Errc::kBadParam, "not a keyword");
  }
  for (const char ch : keyword) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::string_view("(){%*\"\\]").find(ch) != std::string::npos) {
      throw EngineError(Errc::kBadParam, "not a keyword");
    }
  }
}

bool hasKeyword(const std::vector<std::string>& words, const std::string& keyword) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return equalsAsciiNoCase(w, keyword); });
}

MessageFlags flagsOf(const UidRow& row, const std::string& keywords) {
  MessageFlags flags;
  flags.system = (row.flags & kStoredSystemFlags) | (row.unread ? 0u : uint32_t{kFlagSeen});
  if (row.flags & kStoredKeywords) flags.keywords = splitKeywords(keywords);
  return flags;
}

bool inSet(const UidSet& set, uint32_t uid) {
  return std::any_of(set.begin(), set.end(), [&](const UidRange& r) {
    return uid >= std::min(r.first, r.last) && uid <= std::max(r.first, r.last);
  });
}

}  // namespace

// --- Signing in -------------------------------------------------------------

MailSignIn findMailUser(PostOffice& postOffice, std::string_view login) {
  store::Store& store = postOffice.store();
  std::optional<DirectoryEntry> entry = store.read([&] {
    std::optional<DirectoryEntry> found = store.directory().findByName(login);
    if (!found && login.find('@') != std::string_view::npos) {
      if (auto address = Addresses(postOffice).resolve(login); address && address->holder.entryId) {
        found = store.directory().findById(address->holder.entryId);
      }
    }
    return found;
  });
  MailSignIn found;
  if (entry && entry->type == kEntryTypeLocalUser && entry->passwordHash) {
    found.entryId = entry->id;
    found.hash = *entry->passwordHash;
  } else {
    found.hash = unmatchableHash();
  }
  return found;
}

bool passwordMatches(const MailSignIn& found, std::string_view password) {
  // Tcl 8.6 hands characters beyond the BMP over as surrogate pairs, later
  // versions as they are: a password holding one is tried in both forms.
  const std::string paired = tclFormOf(password, true);
  if (verifyPassword(found.hash, paired)) return true;
  const std::string plain = tclFormOf(password, false);
  return plain != paired && verifyPassword(found.hash, plain);
}

Session openMailUser(PostOffice& postOffice, const MailSignIn& found, bool matches) {
  if (!found.entryId || !matches) throw EngineError(Errc::kIncorrectPassword, "sign-in refused");
  Session session(postOffice, *found.entryId);
  // The administrator has no mailbox to read.
  if (session.isAdministrator()) throw EngineError(Errc::kIncorrectPassword, "sign-in refused");
  return session;
}

Session signInMailUser(PostOffice& postOffice, std::string_view login, std::string_view password) {
  const MailSignIn found = findMailUser(postOffice, login);
  return openMailUser(postOffice, found, passwordMatches(found, password));
}

// --- StandardFormReader -----------------------------------------------------

class StandardFormReader::Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  virtual size_t readAt(uint64_t offset, void* buffer, size_t capacity) = 0;
  virtual message::PartSource* decodedBody(uint64_t, uint64_t, uint64_t&) { return nullptr; }
};

namespace {

// A composed message: its parts, read and encoded on demand.
class ComposedSource final : public StandardFormReader::Source {
 public:
  explicit ComposedSource(StandardParts parts) : parts_(std::move(parts)), text_(parts_.text) {
    std::vector<message::PartSource*> sources{&text_};
    std::vector<uint64_t> sizes{parts_.text.size()};
    for (size_t i = 0; i < parts_.attachments.size(); ++i) {
      sources.push_back(parts_.attachments[i].get());
      sizes.push_back(parts_.attachmentSizes[i]);
    }
    try {
      reader_.emplace(parts_.skeleton, std::move(sources), std::move(sizes));
    } catch (const std::invalid_argument& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored message no longer renders: ") + error.what());
    }
  }
  uint64_t size() const override { return reader_->size(); }
  size_t readAt(uint64_t offset, void* buffer, size_t capacity) override {
    try {
      return reader_->readAt(offset, buffer, capacity);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored message no longer renders: ") + error.what());
    }
  }
  message::PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size) override {
    return reader_->decodedBody(begin, end, size);
  }
  const StandardParts& parts() const { return parts_; }
  message::PartMap partMap() {
    try {
      return reader_->partMap();
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored message no longer renders: ") + error.what());
    }
  }

 private:
  StandardParts parts_;
  message::StringSource text_;
  std::optional<message::RenderedReader> reader_;
};

// A message taken in: its stored bytes as they are.
class TakenInSource final : public StandardFormReader::Source {
 public:
  TakenInSource(std::unique_ptr<store::ContentSource> bytes, uint64_t size)
      : bytes_(std::move(bytes)), size_(size) {}
  uint64_t size() const override { return size_; }
  size_t readAt(uint64_t offset, void* buffer, size_t capacity) override {
    if (offset >= size_) return 0;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity, size_ - offset));
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < wanted) {
      const size_t n = bytes_->read(offset + got, out + got, wanted - got);
      if (n == 0) throw EngineError(Errc::kReadFailure, "a stored message ends early");
      got += n;
    }
    return got;
  }

 private:
  std::unique_ptr<store::ContentSource> bytes_;
  uint64_t size_;
};

}  // namespace

StandardFormReader::StandardFormReader(std::unique_ptr<Source> source)
    : source_(std::move(source)) {}
StandardFormReader::StandardFormReader(StandardFormReader&&) noexcept = default;
StandardFormReader& StandardFormReader::operator=(StandardFormReader&&) noexcept = default;
StandardFormReader::~StandardFormReader() = default;

uint64_t StandardFormReader::size() const { return source_->size(); }

size_t StandardFormReader::readAt(uint64_t offset, void* buffer, size_t capacity) {
  return source_->readAt(offset, buffer, capacity);
}

message::PartSource* StandardFormReader::decodedBody(uint64_t begin, uint64_t end, uint64_t& size) {
  return source_->decodedBody(begin, end, size);
}

// --- The view ---------------------------------------------------------------

namespace {

PlaceKey placeOf(int64_t owner, const FolderRef& folder) {
  return PlaceKey{owner, folder.place, folder.place == Place::kFolder ? folder.folderId : 0};
}

// The place an IMAP name names, if it names one (no transaction of its own).
std::optional<PlaceKey> findPlace(store::Store& store, int64_t owner, std::string_view imapName) {
  if (equalsAsciiNoCase(imapName, kInboxName)) return PlaceKey{owner, Place::kInbox, 0};
  if (imapName == kSentName) return PlaceKey{owner, Place::kLog, 0};
  auto stored = postrixFolderName(imapName);
  if (!stored) return std::nullopt;
  auto id = store.mail().findFolder(owner, *stored);
  if (!id) return std::nullopt;
  return PlaceKey{owner, Place::kFolder, *id};
}

bool specialFoldersMissing(store::Store& store, int64_t owner) {
  return std::any_of(
      std::begin(kSpecialFolders), std::end(kSpecialFolders),
      [&](const SpecialFolder& special) { return !store.mail().findFolder(owner, special.name); });
}

bool readOnly(const store::Store& store) { return !store.location().readOnlyWhy.empty(); }

void makeSpecialFolders(store::Store& store, int64_t owner) {
  // A post office opened for reading only shows those it has.
  if (readOnly(store)) return;
  if (!store.read([&] { return specialFoldersMissing(store, owner); })) return;
  store.write([&] {
    for (const SpecialFolder& special : kSpecialFolders) {
      if (!store.mail().findFolder(owner, special.name))
        store.mail().makeFolder(owner, special.name);
    }
  });
}

uint32_t specialAttribute(std::string_view imapName) {
  for (const SpecialFolder& special : kSpecialFolders) {
    if (equalsAsciiNoCase(imapName, special.name)) return special.attribute;
  }
  return 0;
}

// The place's UIDVALIDITY. A post office opened for reading only cannot
// give one to a place that has none yet: it is shown one made from the
// place's key, the same at every opening, with the top bit set, which no
// UIDVALIDITY given from the post office's clock before 2038 has. A
// process that may write gives the place its own (a new UIDVALIDITY, after
// which a client reads the folder afresh, as RFC 3501 2.3.1.1 has it).
std::optional<uint32_t> placeValidity(store::Store& store, const PlaceKey& place) {
  std::optional<uint32_t> validity = store.imap().uidValidity(place);
  if (validity || !readOnly(store)) return validity;
  uint32_t hash = 2166136261u;  // FNV-1a of the key
  for (const int64_t part :
       {place.owner, static_cast<int64_t>(place.place), static_cast<int64_t>(place.folderId)}) {
    for (int byte = 0; byte < 8; ++byte) {
      hash = (hash ^ static_cast<uint8_t>(static_cast<uint64_t>(part) >> (8 * byte))) * 16777619u;
    }
  }
  return hash | 0x80000000u;
}

// The folder ref must still name what it named: the place holds the same
// UIDVALIDITY (a folder removed, or removed and made again, does not).
void checkRef(store::Store& store, const PlaceKey& place, const FolderRef& folder) {
  if (placeValidity(store, place) != folder.uidValidity) noSuchFolder();
}

std::vector<FolderEntry> entriesOf(store::Store& store, const PlaceKey& place) {
  std::vector<UidRow> rows = store.imap().rows(place);
  std::sort(rows.begin(), rows.end(),
            [](const UidRow& a, const UidRow& b) { return a.uid < b.uid; });
  std::vector<FolderEntry> entries;
  entries.reserve(rows.size());
  for (const UidRow& row : rows) {
    const std::string keywords =
        (row.flags & kStoredKeywords) ? store.imap().keywords(place.owner, row.id) : std::string();
    entries.push_back(FolderEntry{row.uid, row.id, flagsOf(row, keywords), row.modseq});
  }
  return entries;
}

}  // namespace

ChangeMark FolderView::changeMark() const { return session_->postOffice().changeMark(); }

std::vector<FolderInfo> FolderView::folders(bool withGoneSubscriptions) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const int64_t owner = session_->userId();
  makeSpecialFolders(store, owner);
  std::vector<std::string> stored;
  std::vector<std::string> subscribed;
  store.read([&] {
    stored.clear();
    int64_t after = 0;
    for (;;) {
      std::vector<Folder> page = store.mail().listFolders(owner, after, 500);
      for (const Folder& folder : page) stored.push_back(imapFolderName(folder.name));
      if (page.size() < 500) break;
      after = page.back().id;
    }
    subscribed = store.imap().subscriptions(owner);
  });
  // Every folder, and every level above one that has no folder of its own.
  std::map<std::string, bool> names;  // name -> has a folder of its own
  for (const std::string& name : stored) names[name] = true;
  for (const std::string& name : stored) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      names.emplace(name.substr(0, slash), false);
    }
  }
  std::vector<std::string> ordered;
  for (const auto& [name, own] : names) ordered.push_back(name);
  std::stable_sort(ordered.begin(), ordered.end(), lessAsciiNoCase);
  const std::set<std::string> subscriptions(subscribed.begin(), subscribed.end());
  // Names below name sort right after name + "/".
  auto hasChildren = [&](const std::string& name) {
    const std::string prefix = name + "/";
    auto at = names.lower_bound(prefix);
    return at != names.end() && at->first.compare(0, prefix.size(), prefix) == 0;
  };
  std::vector<FolderInfo> infos;
  auto add = [&](const std::string& name, uint32_t attributes) {
    if (subscriptions.count(name) ||
        (name == kInboxName && std::any_of(subscribed.begin(), subscribed.end(), [](auto& s) {
           return equalsAsciiNoCase(s, kInboxName);
         }))) {
      attributes |= kFolderSubscribed;
    }
    infos.push_back(FolderInfo{name, attributes});
  };
  add(std::string(kInboxName), kFolderHasNoChildren);
  add(std::string(kSentName), kFolderHasNoChildren | kFolderSent);
  for (const std::string& name : ordered) {
    uint32_t attributes = hasChildren(name) ? kFolderHasChildren : kFolderHasNoChildren;
    if (!names[name]) attributes |= kFolderNoSelect;
    attributes |= specialAttribute(name);
    add(name, attributes);
  }
  if (withGoneSubscriptions) {
    // Names are found letter case aside (INBOX by ASCII alone, as find()
    // does); a subscription no name has is one whose folder is gone, or
    // was never made.
    std::map<std::string, size_t> byKey;
    std::set<std::string> listed;
    for (size_t i = 0; i < infos.size(); ++i) {
      byKey.emplace(i == 0 ? std::string(kInboxName) : foldName(infos[i].name), i);
      listed.insert(infos[i].name);
    }
    for (const std::string& name : subscribed) {
      if (listed.count(name)) continue;  // flagged above
      const auto found = byKey.find(equalsAsciiNoCase(name, kInboxName) ? std::string(kInboxName)
                                                                        : foldName(name));
      if (found != byKey.end()) {
        infos[found->second].attributes |= kFolderSubscribed;
        continue;
      }
      infos.push_back(FolderInfo{name, kFolderNonExistent | kFolderNoSelect | kFolderSubscribed});
    }
    // The levels above a gone subscription that no name has: not folders
    // and not subscribed, but LIST (SUBSCRIBED RECURSIVEMATCH) lists them
    // for the subscription below (RFC 5258 3.5, \NonExistent).
    const auto keyOf = [](const std::string& name) {
      return equalsAsciiNoCase(name, kInboxName) ? std::string(kInboxName) : foldName(name);
    };
    std::set<std::string> known;
    for (const FolderInfo& info : infos) known.insert(keyOf(info.name));
    const size_t listedCount = infos.size();
    for (size_t i = 0; i < listedCount; ++i) {
      if (!(infos[i].attributes & kFolderNonExistent)) continue;
      const std::string name = infos[i].name;
      for (size_t slash = name.find('/'); slash != std::string::npos;
           slash = name.find('/', slash + 1)) {
        const std::string level = name.substr(0, slash);
        if (!known.insert(keyOf(level)).second) continue;
        infos.push_back(FolderInfo{level, kFolderNonExistent | kFolderNoSelect});
      }
    }
  }
  return infos;
}

std::optional<FolderRef> FolderView::find(std::string_view imapName) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const int64_t owner = session_->userId();
  if (specialAttribute(imapName) != 0) makeSpecialFolders(store, owner);
  auto place = store.read([&] { return findPlace(store, owner, imapName); });
  if (!place) return std::nullopt;
  auto validity = store.read([&] { return placeValidity(store, *place); });
  if (!validity) {
    validity = store.write([&]() -> std::optional<uint32_t> {
      // Found again under the write lock: it may have gone meanwhile.
      auto again = findPlace(store, owner, imapName);
      if (!again) return std::nullopt;
      place = again;
      return store.imap().giveUidValidity(*again);
    });
    if (!validity) return std::nullopt;
  }
  return FolderRef{place->place, place->folderId, *validity};
}

void FolderView::create(std::string_view imapName) {
  session_->checkUser();
  auto stored = postrixFolderName(imapName);
  if (!stored) {
    std::string_view name = imapName;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (equalsAsciiNoCase(name, kInboxName) || name == kSentName) {
      throw EngineError(Errc::kNameAlreadyPresent, "the folder exists");
    }
    throw EngineError(Errc::kBadParam, "not a name a folder can have");
  }
  if (stored->size() > kMaxFolderNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the folder name is longer than " +
                                              std::to_string(kMaxFolderNameBytes) + " bytes");
  }
  store::Store& store = storeOf(*session_);
  const int64_t owner = session_->userId();
  store.write([&] {
    if (store.mail().findFolder(owner, *stored)) {
      throw EngineError(Errc::kNameAlreadyPresent, "the folder exists");
    }
    const int64_t id = store.mail().makeFolder(owner, *stored);
    store.imap().giveUidValidity(PlaceKey{owner, Place::kFolder, id});
  });
}

void FolderView::remove(std::string_view imapName) {
  session_->checkUser();
  if (equalsAsciiNoCase(imapName, kInboxName) || imapName == kSentName) {
    throw EngineError(Errc::kPermissionDenied, "INBOX and Sent cannot be removed");
  }
  store::Store& store = storeOf(*session_);
  const int64_t owner = session_->userId();
  store::freeingSpace(store, [&] {
    store.write([&] {
      auto place = findPlace(store, owner, imapName);
      if (!place) noSuchFolder();
      store.imap().removeFolder(owner, place->folderId);
    });
  });
  try {
    store.sweepReleased();
  } catch (const std::exception&) {
    // The removal stands; a later sweep takes what it released.
  }
  store.restoreReserve();
}

void FolderView::rename(std::string_view from, std::string_view to) {
  session_->checkUser();
  if (from == kSentName) throw EngineError(Errc::kPermissionDenied, "Sent cannot be renamed");
  auto target = postrixFolderName(to);
  if (!target) {
    if (equalsAsciiNoCase(to, kInboxName) || to == kSentName) {
      throw EngineError(Errc::kNameAlreadyPresent, "the folder exists");
    }
    throw EngineError(Errc::kBadParam, "not a name a folder can have");
  }
  if (target->size() > kMaxFolderNameBytes) {
    throw EngineError(Errc::kNameTooLong, "the folder name is longer than " +
                                              std::to_string(kMaxFolderNameBytes) + " bytes");
  }
  store::Store& store = storeOf(*session_);
  const int64_t owner = session_->userId();
  store.write([&] {
    if (store.mail().findFolder(owner, *target)) {
      throw EngineError(Errc::kNameAlreadyPresent, "the folder exists");
    }
    if (equalsAsciiNoCase(from, kInboxName)) {
      // RFC 3501: INBOX's messages move to the new folder; INBOX stays.
      const int64_t id = store.mail().makeFolder(owner, *target);
      const PlaceKey folder{owner, Place::kFolder, id};
      store.imap().giveUidValidity(folder);
      for (const UidRow& row : store.imap().rows(PlaceKey{owner, Place::kInbox, 0})) {
        store.imap().move(owner, row.id, folder);
      }
      return;
    }
    auto source = postrixFolderName(from);
    auto place = source ? findPlace(store, owner, from) : std::nullopt;
    if (!place) noSuchFolder();
    // The folder and every folder below it, by their IMAP names.
    const std::string fromName = imapFolderName(*source);
    std::vector<std::pair<int64_t, std::string>> renames{{place->folderId, *target}};
    int64_t after = 0;
    for (;;) {
      std::vector<Folder> page = store.mail().listFolders(owner, after, 500);
      for (const Folder& folder : page) {
        const std::string name = imapFolderName(folder.name);
        if (name.size() > fromName.size() && name[fromName.size()] == '/' &&
            equalsAsciiNoCase(std::string_view(name).substr(0, fromName.size()), fromName)) {
          auto below = postrixFolderName(std::string(to) + name.substr(fromName.size()));
          if (!below) throw EngineError(Errc::kBadParam, "not a name a folder can have");
          if (below->size() > kMaxFolderNameBytes) {
            throw EngineError(Errc::kNameTooLong, "a folder name would be too long");
          }
          if (store.mail().findFolder(owner, *below)) {
            throw EngineError(Errc::kNameAlreadyPresent, "a folder below exists");
          }
          renames.emplace_back(folder.id, *below);
        }
      }
      if (page.size() < 500) break;
      after = page.back().id;
    }
    for (const auto& [id, name] : renames) store.imap().renameFolder(owner, id, name);
  });
}

void FolderView::subscribe(std::string_view imapName) {
  session_->checkUser();
  if (imapName.empty()) throw EngineError(Errc::kBadParam, "no folder named");
  store::Store& store = storeOf(*session_);
  const std::string name =
      equalsAsciiNoCase(imapName, kInboxName) ? std::string(kInboxName) : std::string(imapName);
  store.write([&] { store.imap().subscribe(session_->userId(), name); });
}

void FolderView::unsubscribe(std::string_view imapName) {
  session_->checkUser();
  if (imapName.empty()) throw EngineError(Errc::kBadParam, "no folder named");
  store::Store& store = storeOf(*session_);
  const std::string name =
      equalsAsciiNoCase(imapName, kInboxName) ? std::string(kInboxName) : std::string(imapName);
  store.write([&] { store.imap().unsubscribe(session_->userId(), name); });
}

std::vector<std::string> FolderView::subscriptions() {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  return store.read([&] { return store.imap().subscriptions(session_->userId()); });
}

FolderStatus FolderView::status(std::string_view imapName, bool withSize) {
  auto folder = find(imapName);
  if (!folder) noSuchFolder();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), *folder);
  return store.read([&] {
    checkRef(store, place, *folder);
    FolderStatus status;
    status.uidValidity = folder->uidValidity;
    status.uidNext = store.imap().uidNext(place);
    status.highestModseq = store.imap().highestModseq(place);
    if (withSize) status.size = store.imap().totalSize(place);
    for (const UidRow& row : store.imap().rows(place)) {
      ++status.messages;
      if (row.unread) ++status.unseen;
    }
    return status;
  });
}

FolderSnapshot FolderView::snapshot(const FolderRef& folder) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  FolderSnapshot snapshot;
  snapshot.folder = folder;
  snapshot.mark = changeMark();
  FolderReads& reads = session_->postOffice().folderReads();
  if (const FolderReads::Read* read = reads.find(place, snapshot.mark)) {
    if (read->uidValidity != folder.uidValidity) noSuchFolder();
    snapshot.uidNext = read->uidNext;
    snapshot.highestModseq = read->highestModseq;
    snapshot.lastId = read->lastId;
    snapshot.messages = read->messages;
    return snapshot;
  }
  store.read([&] {
    checkRef(store, place, folder);
    snapshot.uidNext = store.imap().uidNext(place);
    snapshot.highestModseq = store.imap().highestModseq(place);
    snapshot.lastId = store.imap().lastId(place);
    snapshot.messages = entriesOf(store, place);
  });
  reads.keep(snapshot.mark, place, snapshot);
  return snapshot;
}

bool FolderView::changedSince(FolderSnapshot& old) {
  const ChangeMark now = changeMark();
  if (old.mark.matches(now)) return false;
  const PlaceKey place = placeOf(session_->userId(), old.folder);
  const FolderReads::Read* read = session_->postOffice().folderReads().find(place, now);
  std::optional<FolderSnapshot> fresh;
  if (!read) {
    try {
      fresh = snapshot(old.folder);
    } catch (const EngineError&) {
      return true;
    }
  }
  const FolderEntries& messages = read ? read->messages : fresh->messages;
  if (read && read->uidValidity != old.folder.uidValidity) return true;
  if (!(messages == old.messages)) return true;
  old.messages = messages;  // the same, shared with the others who read it
  old.uidNext = read ? read->uidNext : fresh->uidNext;
  old.mark = read ? now : fresh->mark;
  return false;
}

FolderChanges FolderView::changesSince(FolderSnapshot& old) {
  FolderChanges changes;
  const ChangeMark mark = changeMark();
  if (old.mark.matches(mark)) return changes;
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), old.folder);
  FolderReads& reads = session_->postOffice().folderReads();
  // Another session of this connection read the folder at this mark: the
  // changes are the difference, and the snapshot shares that read.
  if (const FolderReads::Read* read = reads.find(place, mark)) {
    if (read->uidValidity != old.folder.uidValidity) noSuchFolder();
    auto a = old.messages.begin();
    auto b = read->messages.begin();
    while (a != old.messages.end() || b != read->messages.end()) {
      if (b == read->messages.end() || (a != old.messages.end() && a->uid < b->uid)) {
        changes.expunged.push_back(a->uid);
        ++a;
      } else if (a == old.messages.end() || b->uid < a->uid) {
        changes.added.push_back(*b);
        ++b;
      } else {
        if (!(*a == *b)) changes.flagChanges.push_back(*b);
        ++a;
        ++b;
      }
    }
    old.messages = read->messages;
    old.uidNext = read->uidNext;
    old.highestModseq = std::max(old.highestModseq, read->highestModseq);
    old.lastId = std::max(old.lastId, read->lastId);
    old.mark = mark;
    return changes;
  }
  // Else only what changed since the snapshot's modseq is read.
  std::vector<UidRow> rows;
  std::vector<uint32_t> gone;
  uint32_t uidNext = 0;
  uint64_t highest = 0;
  int64_t lastId = 0;
  std::map<int64_t, std::string> keywords;
  bool whole = false;  // rows holds every row of the place
  store.read([&] {
    checkRef(store, place, old.folder);
    uidNext = store.imap().uidNext(place);
    highest = store.imap().highestModseq(place);
    lastId = store.imap().lastId(place);
    // Without modseqs, or when the place forgot UIDs that left after the
    // snapshot, the whole place is compared with it.
    whole = !store.imap().keepsModseqs() || store.imap().vanishedFloor(place) > old.highestModseq;
    rows = whole ? store.imap().rows(place)
                 : store.imap().changedRows(place, old.lastId, old.highestModseq);
    gone = whole ? std::vector<uint32_t>() : store.imap().vanished(place, old.highestModseq);
    keywords.clear();
    for (const UidRow& row : rows) {
      if (row.flags & kStoredKeywords)
        keywords[row.id] = store.imap().keywords(place.owner, row.id);
    }
  });
  if (whole) {
    // What is no longer there is gone.
    std::set<uint32_t> present;
    for (const UidRow& row : rows) present.insert(row.uid);
    for (const FolderEntry& entry : old.messages) {
      if (!present.count(entry.uid)) gone.push_back(entry.uid);
    }
  }
  if (!gone.empty() || !rows.empty()) {
    // Copied here only if other snapshots share the entries.
    std::vector<FolderEntry>& messages = old.messages.edit();
    const auto at = [&](uint32_t uid) {
      return std::lower_bound(messages.begin(), messages.end(), uid,
                              [](const FolderEntry& e, uint32_t u) { return e.uid < u; });
    };
    for (const uint32_t uid : gone) {
      auto it = at(uid);
      if (it == messages.end() || it->uid != uid) continue;  // came and went since
      changes.expunged.push_back(uid);
      messages.erase(it);
    }
    std::sort(rows.begin(), rows.end(),
              [](const UidRow& a, const UidRow& b) { return a.uid < b.uid; });
    for (const UidRow& row : rows) {
      auto found = keywords.find(row.id);
      FolderEntry entry{row.uid, row.id,
                        flagsOf(row, found == keywords.end() ? std::string() : found->second),
                        row.modseq};
      auto it = at(row.uid);
      if (it != messages.end() && it->uid == row.uid) {
        if (!(*it == entry)) {
          *it = entry;
          changes.flagChanges.push_back(std::move(entry));
        }
      } else {
        changes.added.push_back(entry);
        messages.insert(it, std::move(entry));
      }
    }
  }
  old.uidNext = uidNext;
  old.highestModseq = std::max(old.highestModseq, highest);
  old.lastId = std::max(old.lastId, lastId);
  old.mark = mark;
  // The other sessions of this connection on the folder share the result.
  reads.keep(mark, place, old);
  return changes;
}

std::vector<uint32_t> FolderView::vanishedSince(const FolderRef& folder, uint64_t modseq) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  return store.read([&] {
    checkRef(store, place, folder);
    return store.imap().vanished(place, modseq);
  });
}

std::optional<std::vector<uint32_t>> FolderView::allVanishedSince(const FolderRef& folder,
                                                                  uint64_t modseq) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  return store.read([&]() -> std::optional<std::vector<uint32_t>> {
    checkRef(store, place, folder);
    if (modseq < store.imap().vanishedFloor(place)) return std::nullopt;
    return store.imap().vanished(place, modseq);
  });
}

std::vector<FolderEntry> FolderView::storeFlags(const FolderRef& folder, const UidSet& uids,
                                                FlagChange change, const MessageFlags& flags,
                                                std::optional<uint64_t> unchangedSince,
                                                std::vector<uint32_t>* modified) {
  session_->checkUser();
  for (const std::string& keyword : flags.keywords) checkKeyword(keyword);
  const uint32_t system = flags.system & kAllSystemFlags;
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  return store.write([&] {
    checkRef(store, place, folder);
    std::vector<FolderEntry> changed;
    if (modified) modified->clear();
    for (FolderEntry& entry : entriesOf(store, place)) {
      if (!inSet(uids, entry.uid)) continue;
      if (unchangedSince && entry.modseq > *unchangedSince) {
        if (modified) modified->push_back(entry.uid);
        continue;
      }
      MessageFlags next = entry.flags;
      switch (change) {
        case FlagChange::kAdd:
          next.system |= system;
          for (const std::string& k : flags.keywords) {
            if (!hasKeyword(next.keywords, k)) next.keywords.push_back(k);
          }
          break;
        case FlagChange::kRemove:
          next.system &= ~system;
          std::erase_if(next.keywords,
                        [&](const std::string& k) { return hasKeyword(flags.keywords, k); });
          break;
        case FlagChange::kReplace:
          next.system = system;
          next.keywords.clear();
          for (const std::string& k : flags.keywords) {
            if (!hasKeyword(next.keywords, k)) next.keywords.push_back(k);
          }
          break;
      }
      if (!(next == entry.flags)) {
        UidRow row{entry.id, entry.uid, (next.system & kFlagSeen) == 0,
                   next.system & kStoredSystemFlags};
        store.imap().setFlags(place.owner, entry.id, row, joinKeywords(next.keywords));
        entry.flags = std::move(next);
        if (auto now = store.imap().row(place, entry.id)) entry.modseq = now->modseq;
      }
      changed.push_back(std::move(entry));
    }
    return changed;
  });
}

std::vector<uint32_t> FolderView::expunge(const FolderRef& folder, const UidSet& uids) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  std::vector<uint32_t> removed = store::freeingSpace(store, [&] {
    return store.write([&] {
      checkRef(store, place, folder);
      std::vector<UidRow> rows = store.imap().rows(place);
      std::sort(rows.begin(), rows.end(),
                [](const UidRow& a, const UidRow& b) { return a.uid < b.uid; });
      std::vector<uint32_t> gone;
      for (const UidRow& row : rows) {
        if (!(row.flags & kStoredDeleted) || (!uids.empty() && !inSet(uids, row.uid))) continue;
        if (store.mail().remove(place.owner, row.id)) gone.push_back(row.uid);
      }
      return gone;
    });
  });
  if (!removed.empty()) {
    try {
      store.sweepReleased();
    } catch (const std::exception&) {
      // The removal stands; a later sweep takes what it released.
    }
    store.restoreReserve();
  }
  return removed;
}

namespace {

enum class Transfer { kCopy, kMove };

CopiedUids transfer(Session& session, FolderView& view, const FolderRef& folder, const UidSet& uids,
                    std::string_view destination, Transfer how) {
  session.checkUser();
  auto target = view.find(destination);
  if (!target) noSuchFolder();
  if (how == Transfer::kMove && *target == folder) {
    throw EngineError(Errc::kBadParam, "a message cannot move into the folder it is in");
  }
  store::Store& store = storeOf(session);
  const PlaceKey from = placeOf(session.userId(), folder);
  const PlaceKey to = placeOf(session.userId(), *target);
  return store.write([&] {
    checkRef(store, from, folder);
    checkRef(store, to, *target);
    std::vector<UidRow> rows = store.imap().rows(from);
    std::sort(rows.begin(), rows.end(),
              [](const UidRow& a, const UidRow& b) { return a.uid < b.uid; });
    CopiedUids copied;
    copied.uidValidity = target->uidValidity;
    for (const UidRow& row : rows) {
      if (!inSet(uids, row.uid)) continue;
      if (how == Transfer::kCopy) {
        if (auto made = store.imap().copy(from.owner, row.id, to)) {
          copied.uids.emplace_back(row.uid, made->second);
        }
      } else if (auto uid = store.imap().move(from.owner, row.id, to)) {
        copied.uids.emplace_back(row.uid, *uid);
      }
    }
    return copied;
  });
}

}  // namespace

CopiedUids FolderView::copy(const FolderRef& folder, const UidSet& uids,
                            std::string_view destination) {
  return transfer(*session_, *this, folder, uids, destination, Transfer::kCopy);
}

CopiedUids FolderView::move(const FolderRef& folder, const UidSet& uids,
                            std::string_view destination) {
  return transfer(*session_, *this, folder, uids, destination, Transfer::kMove);
}

std::pair<uint32_t, uint32_t> FolderView::append(std::string_view destination,
                                                 message::PartSource& source, uint64_t size,
                                                 const MessageFlags& flags,
                                                 std::optional<int64_t> internalDate) {
  session_->checkUser();
  for (const std::string& keyword : flags.keywords) checkKeyword(keyword);
  auto target = find(destination);
  if (!target) noSuchFolder();
  PostOffice& postOffice = session_->postOffice();
  store::Store& store = postOffice.store();
  const int64_t owner = session_->userId();
  const PlaceKey place = placeOf(owner, *target);
  // The bytes go to the store as they come, then are parsed once.
  Spool spool(postOffice);
  std::string buffer(message::kChunkBytes, '\0');
  for (uint64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
    const size_t got = source.read(offset, buffer.data(), want);
    if (got == 0) throw EngineError(Errc::kReadFailure, "the message ends before its size");
    spool.write(buffer.data(), got);
    offset += got;
  }
  SpooledMessage spooled = spool.finish();
  // A message submission logged already is that log entry (the same
  // Message-ID, in this user's log).
  if (target->place == Place::kLog && !spooled.messageId().empty()) {
    auto logged = store.read([&]() -> std::optional<uint32_t> {
      auto id = store.imap().findByMessageId(place, spooled.messageId());
      if (!id) return std::nullopt;
      auto row = store.imap().row(place, *id);
      return row ? std::optional<uint32_t>(row->uid) : std::nullopt;
    });
    if (logged) return {target->uidValidity, *logged};
  }
  std::string folderName;
  if (target->place == Place::kFolder) {
    folderName = store.read([&] {
      for (int64_t after = 0;;) {
        std::vector<Folder> page = store.mail().listFolders(owner, after, 500);
        for (const Folder& folder : page) {
          if (folder.id == target->folderId) return folder.name;
        }
        if (page.size() < 500) noSuchFolder();
        after = page.back().id;
      }
    });
  }
  const int64_t arrival = internalDate.value_or(static_cast<int64_t>(std::time(nullptr)));
  // Into the inbox or the folder; a log entry arrives in the log from the
  // inbox. The batch's commit joins this transaction, so the message, its
  // place and its flags commit together. Should the transaction be rolled
  // back and run again, the ids of the first run are gone, and the APPEND
  // fails rather than store the message twice (its blob, kept already, is
  // an orphan that the check collects).
  TakeInBatch batch(postOffice, owner, folderName, TakeInBatch::Mode::kAppend);
  batch.add(std::move(spooled), (flags.system & kFlagSeen) != 0, arrival);
  std::optional<std::vector<TakenIn>> taken;
  return store.write([&]() -> std::pair<uint32_t, uint32_t> {
    if (!taken) taken = batch.commit();
    if (taken->size() != 1) {
      throw EngineError(Errc::kDatabaseInaccessible, "the message was not taken in");
    }
    const int64_t id = (*taken)[0].id;
    if (target->place == Place::kLog) store.imap().move(owner, id, place);
    auto row = store.imap().row(place, id);
    if (!row) noSuchMessage();
    UidRow next = *row;
    next.unread = (flags.system & kFlagSeen) == 0;
    next.flags = flags.system & kStoredSystemFlags;
    std::vector<std::string> keywords;
    for (const std::string& k : flags.keywords) {
      if (!hasKeyword(keywords, k)) keywords.push_back(k);
    }
    store.imap().setFlags(owner, id, next, joinKeywords(keywords));
    return {target->uidValidity, row->uid};
  });
}

namespace {

struct Located {
  int64_t contentId = 0;
  ContentHeader header;
  // A composed message's parts, or a taken-in message's bytes.
  std::optional<StandardParts> composed;
  std::unique_ptr<store::ContentSource> bytes;
  uint64_t size = 0;
  std::optional<TakenInContent> takenIn;
};

// The message entry of folder, with what its standard form is read from,
// in one read transaction.
Located locate(Session& session, const FolderRef& folder, const FolderEntry& entry) {
  session.checkUser();
  store::Store& store = storeOf(session);
  const PlaceKey place = placeOf(session.userId(), folder);
  return store.read([&] {
    checkRef(store, place, folder);
    auto row = store.imap().row(place, entry.id);
    if (!row || row->uid != entry.uid) noSuchMessage();
    auto mailboxRow = store.mail().findMessage(place.owner, entry.id);
    if (!mailboxRow) noSuchMessage();
    Located located;
    located.contentId = mailboxRow->contentId;
    located.header = store.mail().header(mailboxRow->contentId);
    located.takenIn = store.mail().takenIn(mailboxRow->contentId);
    if (!located.takenIn) {
      located.composed = standardParts(store, mailboxRow->contentId);
      return located;
    }
    const std::vector<StoredItem> items = store.mail().items(mailboxRow->contentId);
    if (items.size() != 1 || items[0].size != located.header.standardSize) {
      throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
    }
    located.bytes = store.mail().openItem(mailboxRow->contentId, items[0]);
    if (!located.bytes) noSuchMessage();
    located.size = items[0].size;
    return located;
  });
}

}  // namespace

namespace {

size_t addressBytes(const std::vector<message::MailAddress>& addresses) {
  size_t bytes = addresses.capacity() * sizeof(message::MailAddress);
  for (const message::MailAddress& a : addresses) {
    bytes += a.name.capacity() + a.address.capacity();
  }
  return bytes;
}

// What an envelope's strings and lists hold, beyond the envelope itself.
size_t envelopeBytes(const message::Envelope& e) {
  size_t bytes = e.subject.capacity() + e.messageId.capacity() + e.inReplyTo.capacity();
  for (const auto* list : {&e.from, &e.sender, &e.replyTo, &e.to, &e.cc, &e.bcc}) {
    bytes += addressBytes(*list);
  }
  for (const std::string& id : e.references) bytes += sizeof id + id.capacity();
  return bytes;
}

// What this process worked out from stored contents, by content id, for
// all worker threads: its lock is held for a lookup or an insert, never
// while an entry is worked out. Each Entry carries its size (bytes); up to
// limit bytes are kept, and when full, entries picked at random make room,
// so a mailbox larger than the memo still finds most of its contents, and
// mail that is gone leaves in time.
template <typename Entry>
class ContentMemo {
 public:
  explicit ContentMemo(size_t limit) : limit_(limit) {}

  // Runs use(entry), under the lock, on what is kept for contentId when
  // matches(entry); answers whether it did.
  template <typename Matches, typename Use>
  bool lookUp(int64_t contentId, Matches&& matches, Use&& use) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = memo_.find(contentId);
    if (it == memo_.end() || !matches(it->second)) return false;
    use(it->second);
    return true;
  }

  // Keeps entry for contentId in place of what was kept for it, unless it
  // alone is larger than the limit.
  void keep(int64_t contentId, Entry entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (entry.bytes > limit_) return;
    if (auto it = memo_.find(contentId); it != memo_.end()) {
      bytes_ -= it->second.bytes;
      memo_.erase(it);
    }
    while (bytes_ + entry.bytes > limit_ && !memo_.empty()) evictOne();
    bytes_ += entry.bytes;
    memo_.emplace(contentId, std::move(entry));
  }

 private:
  void evictOne() {
    std::uniform_int_distribution<size_t> pick(0, memo_.bucket_count() - 1);
    for (;;) {
      const size_t bucket = pick(random_);
      if (memo_.bucket_size(bucket) == 0) continue;
      auto it = memo_.find(memo_.begin(bucket)->first);
      bytes_ -= it->second.bytes;
      memo_.erase(it);
      return;
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::unordered_map<int64_t, Entry> memo_;
  size_t bytes_ = 0;
  std::minstd_rand random_;
};

// The part maps of composed messages computed in this process. A composed
// message's map is a function of its skeleton, its text and the sizes of
// its attachments, so an entry answers only when all three are those it
// was computed from, byte for byte. One for all worker threads, as
// HeaderMemo below (its lock never held while a map is computed), up to
// kPartMapMemoBytes, entries picked at random making room when full.
constexpr size_t kPartMapMemoBytes = 64u << 20;

bool sameSkeleton(const message::MessageSkeleton& a, const message::MessageSkeleton& b) {
  if (a.header != b.header || a.boundary != b.boundary || a.parts.size() != b.parts.size()) {
    return false;
  }
  for (size_t i = 0; i < a.parts.size(); ++i) {
    if (a.parts[i].header != b.parts[i].header || a.parts[i].encoding != b.parts[i].encoding ||
        a.parts[i].encodedSize != b.parts[i].encodedSize) {
      return false;
    }
  }
  return true;
}

class PartMapMemo {
 public:
  // The part map of composed content contentId, whose parts are parts:
  // from the memo when it holds that content made of those very parts,
  // else compute() (outside the lock), kept.
  template <typename Compute>
  message::PartMap partMap(int64_t contentId, const StandardParts& parts, Compute&& compute) {
    message::PartMap map;
    if (memo_.lookUp(
            contentId, [&](const Entry& entry) { return matches(entry, parts); },
            [&](const Entry& entry) { map = *entry.map; })) {
      return map;
    }
    map = compute();
    Entry entry{parts.skeleton, parts.text, parts.attachmentSizes,
                std::make_shared<const message::PartMap>(map), 0};
    entry.bytes = bytesOf(entry);
    memo_.keep(contentId, std::move(entry));
    return map;
  }

 private:
  struct Entry {
    message::MessageSkeleton skeleton;
    std::string text;
    std::vector<uint64_t> sizes;
    std::shared_ptr<const message::PartMap> map;
    size_t bytes = 0;
  };

  static bool matches(const Entry& entry, const StandardParts& parts) {
    return entry.text == parts.text && entry.sizes == parts.attachmentSizes &&
           sameSkeleton(entry.skeleton, parts.skeleton);
  }

  static size_t bytesOf(const Entry& entry) {
    size_t bytes = sizeof(Entry) + 64 + entry.text.capacity() + entry.skeleton.header.capacity() +
                   entry.skeleton.boundary.capacity() + entry.sizes.capacity() * sizeof(uint64_t) +
                   sizeof(message::PartMap);
    for (const message::PartSkeleton& part : entry.skeleton.parts) {
      bytes += sizeof part + part.header.capacity();
    }
    for (const message::PartInfo& part : entry.map->parts) {
      bytes += sizeof part + part.type.capacity() + part.subtype.capacity() +
               part.transferEncoding.capacity() + part.charset.capacity() +
               part.disposition.capacity() + part.fileName.capacity() + part.contentId.capacity() +
               part.description.capacity();
      for (const message::Parameter& parameter : part.parameters) {
        bytes += sizeof parameter + parameter.name.capacity() + parameter.value.capacity();
      }
    }
    for (const message::Envelope& e : entry.map->envelopes) bytes += sizeof e + envelopeBytes(e);
    return bytes;
  }

  ContentMemo<Entry> memo_{kPartMapMemoBytes};
};

PartMapMemo& partMapMemo() {
  static PartMapMemo memo;
  return memo;
}

// The facts of a located message; for a composed one, with the source its
// part map was computed by (its text encoded once), for a reader to take.
MessageFacts factsOf(Located& located, const FolderEntry& message,
                     std::unique_ptr<ComposedSource>* composed) {
  MessageFacts facts;
  facts.uid = message.uid;
  facts.id = message.id;
  if (located.takenIn) {
    facts.size = located.size;
    facts.internalDate = located.takenIn->receivedAt;
    facts.internalDateZone = localUtcOffsetMinutes(facts.internalDate);
    try {
      facts.partMap = message::decodePartMap(located.takenIn->partMap);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored part map is damaged: ") + error.what());
    }
    return facts;
  }
  facts.internalDate = located.header.sentAt;
  facts.internalDateZone = localUtcOffsetMinutes(located.header.sentAt);
  auto source = std::make_unique<ComposedSource>(std::move(*located.composed));
  facts.size = source->size();
  facts.partMap =
      partMapMemo().partMap(located.contentId, source->parts(), [&] { return source->partMap(); });
  if (composed) *composed = std::move(source);
  return facts;
}

}  // namespace

MessageFacts FolderView::facts(const FolderRef& folder, const FolderEntry& message) {
  Located located = locate(*session_, folder, message);
  return factsOf(located, message, nullptr);
}

namespace {

// The envelope and header block of a composed message, from its header
// block alone: the top part of what parsing the whole message gives, since
// an envelope and parts[0].header come from nothing after the header.
struct HeaderFacts {
  message::Envelope envelope;
  std::optional<message::ByteRange> header;
};

HeaderFacts parseHeader(const std::string& header) {
  message::StringSource source(header);
  message::PartMap map = message::parseMessage(source, header.size());
  HeaderFacts facts;
  if (!map.envelopes.empty()) facts.envelope = std::move(map.envelopes[0]);
  if (!map.parts.empty()) facts.header = map.parts[0].header;
  return facts;
}

// The header blocks of composed messages parsed in this process, by their
// bytes: what parsing gives is a function of those bytes alone, so a block
// found here answers exactly what parsing it again would. One for all
// worker threads (its lock held for a lookup or an insert, never for a
// parse), up to kHeaderMemoBytes; when full, entries picked at random make
// room, so a mailbox larger than it still finds most of its headers, and
// mail that is gone leaves in time.
constexpr size_t kHeaderMemoBytes = 64u << 20;

class HeaderMemo {
 public:
  // The envelope and header block of content contentId, whose header block
  // is header: from the memo when it holds that content with that very
  // block, else parsed (outside the lock) and kept.
  void summarize(int64_t contentId, std::string header, MessageSummary& summary) {
    if (memo_.lookUp(
            contentId, [&](const Entry& entry) { return entry.header == header; },
            [&](const Entry& entry) {
              summary.envelope = entry.envelope;
              fill(std::move(header), entry.range, summary);
            })) {
      return;
    }
    HeaderFacts facts = parseHeader(header);
    Entry entry{header, std::make_shared<const message::Envelope>(std::move(facts.envelope)),
                facts.header, 0};
    entry.bytes = bytesOf(entry);
    summary.envelope = entry.envelope;
    fill(std::move(header), entry.range, summary);
    memo_.keep(contentId, std::move(entry));
  }

 private:
  struct Entry {
    std::string header;
    std::shared_ptr<const message::Envelope> envelope;
    std::optional<message::ByteRange> range;
    size_t bytes = 0;
  };

  // The header block, taken whole when the range is all of it (as it is
  // for a composed message's block).
  static void fill(std::string header, const std::optional<message::ByteRange>& range,
                   MessageSummary& summary) {
    if (!range) return;
    if (range->begin == 0 && range->end == header.size()) {
      summary.header = std::move(header);
    } else {
      summary.header =
          header.substr(static_cast<size_t>(range->begin), static_cast<size_t>(range->size()));
    }
  }

  // What an entry holds: its header, its envelope and the map's node.
  static size_t bytesOf(const Entry& entry) {
    return entry.header.capacity() + sizeof(Entry) + sizeof(message::Envelope) + 64 +
           envelopeBytes(*entry.envelope);
  }

  ContentMemo<Entry> memo_{kHeaderMemoBytes};
};

HeaderMemo& headerMemo() {
  static HeaderMemo memo;
  return memo;
}

std::optional<MessageSummary> summaryOf(store::Store& store, const std::optional<SummaryRow>& row,
                                        const FolderEntry& entry) {
  if (!row || row->uid != entry.uid) return std::nullopt;
  if (!row->hasForm) throw EngineError(Errc::kReadFailure, "the message has no standard form");
  MessageSummary summary;
  summary.uid = entry.uid;
  summary.id = entry.id;
  if (row->takenIn) {
    auto takenIn = store.mail().takenIn(row->contentId);
    const std::vector<StoredItem> items = store.mail().items(row->contentId);
    if (!takenIn || items.size() != 1 || items[0].size != row->standardSize) {
      throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
    }
    message::PartMap map;
    try {
      map = message::decodePartMap(takenIn->partMap);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored part map is damaged: ") + error.what());
    }
    summary.size = items[0].size;
    summary.internalDate = takenIn->receivedAt;
    summary.envelope = std::make_shared<const message::Envelope>(
        map.envelopes.empty() ? message::Envelope{} : std::move(map.envelopes[0]));
    if (!map.parts.empty()) {
      auto bytes = store.mail().openItem(row->contentId, items[0]);
      if (!bytes) return std::nullopt;
      TakenInSource source(std::move(bytes), items[0].size);
      const message::ByteRange range = map.parts[0].header;
      std::string block(static_cast<size_t>(range.size()), '\0');
      if (!block.empty() &&
          source.readAt(range.begin, block.data(), block.size()) != block.size()) {
        throw EngineError(Errc::kReadFailure, "a stored message ends early");
      }
      summary.header = std::move(block);
    }
  } else {
    message::MessageSkeleton skeleton;
    try {
      skeleton = message::decodeSkeleton(row->skeleton, row->messageId);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored standard form is damaged: ") + error.what());
    }
    summary.size = skeleton.size();
    summary.internalDate = row->sentAt;
    try {
      headerMemo().summarize(row->contentId, std::move(skeleton.header), summary);
    } catch (const message::MessageError& error) {
      throw EngineError(Errc::kReadFailure,
                        std::string("the stored message no longer renders: ") + error.what());
    }
  }
  summary.internalDateZone = localUtcOffsetMinutes(summary.internalDate);
  return summary;
}

}  // namespace

std::vector<std::optional<MessageSummary>> FolderView::summaries(
    const FolderRef& folder, const std::vector<FolderEntry>& messages) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  return store.read([&] {
    checkRef(store, place, folder);
    std::vector<std::optional<MessageSummary>> out;
    out.reserve(messages.size());
    if (messages.empty()) return out;
    // Ids that lie close (a folder's messages mostly arrived in id order)
    // are read in one walk; scattered ones one by one.
    const auto [low, high] =
        std::minmax_element(messages.begin(), messages.end(),
                            [](const FolderEntry& a, const FolderEntry& b) { return a.id < b.id; });
    if (high->id - low->id < static_cast<int64_t>(4 * messages.size() + 64)) {
      const std::vector<SummaryRow> rows = store.imap().summaryRows(place, low->id, high->id);
      for (const FolderEntry& entry : messages) {
        auto it = std::lower_bound(rows.begin(), rows.end(), entry.id,
                                   [](const SummaryRow& row, int64_t id) { return row.id < id; });
        out.push_back(summaryOf(
            store,
            it != rows.end() && it->id == entry.id ? std::optional<SummaryRow>(*it) : std::nullopt,
            entry));
      }
      return out;
    }
    for (const FolderEntry& entry : messages) {
      out.push_back(summaryOf(store, store.imap().summaryRow(place, entry.id), entry));
    }
    return out;
  });
}

namespace {

// The summary rows of messages, in their order (nullopt for one not
// there): ids that lie close in one walk of the place's rows, scattered
// ones one by one. In a read transaction.
std::vector<std::optional<SummaryRow>> rowsOf(store::Store& store, const PlaceKey& place,
                                              const std::vector<FolderEntry>& messages) {
  std::vector<std::optional<SummaryRow>> out;
  out.reserve(messages.size());
  if (messages.empty()) return out;
  const auto [low, high] =
      std::minmax_element(messages.begin(), messages.end(),
                          [](const FolderEntry& a, const FolderEntry& b) { return a.id < b.id; });
  if (high->id - low->id >= static_cast<int64_t>(4 * messages.size() + 64)) {
    for (const FolderEntry& entry : messages)
      out.push_back(store.imap().summaryRow(place, entry.id));
    return out;
  }
  std::vector<SummaryRow> rows = store.imap().summaryRows(place, low->id, high->id);
  for (const FolderEntry& entry : messages) {
    auto it = std::lower_bound(rows.begin(), rows.end(), entry.id,
                               [](const SummaryRow& row, int64_t id) { return row.id < id; });
    if (it != rows.end() && it->id == entry.id) {
      out.emplace_back(std::move(*it));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// A message of openMany from its summary row, in the read transaction.
std::optional<OpenedMessage> openRow(store::Store& store, const std::optional<SummaryRow>& row,
                                     const FolderEntry& entry, bool withFacts,
                                     const std::vector<StoredItem>& items) {
  if (!row || row->uid != entry.uid) return std::nullopt;
  if (!row->hasForm) throw EngineError(Errc::kReadFailure, "the message has no standard form");
  MessageFacts facts;
  facts.uid = entry.uid;
  facts.id = entry.id;
  if (row->takenIn) {
    if (items.size() != 1 || items[0].size != row->standardSize) {
      throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
    }
    auto bytes = store.mail().openItem(row->contentId, items[0]);
    if (!bytes) return std::nullopt;
    facts.size = items[0].size;
    if (withFacts) {
      auto takenIn = store.mail().takenIn(row->contentId);
      if (!takenIn)
        throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
      facts.internalDate = takenIn->receivedAt;
      facts.internalDateZone = localUtcOffsetMinutes(facts.internalDate);
      try {
        facts.partMap = message::decodePartMap(takenIn->partMap);
      } catch (const message::MessageError& error) {
        throw EngineError(Errc::kReadFailure,
                          std::string("the stored part map is damaged: ") + error.what());
      }
    }
    return OpenedMessage{std::move(facts), StandardFormReader(std::make_unique<TakenInSource>(
                                               std::move(bytes), items[0].size))};
  }
  message::MessageSkeleton skeleton;
  try {
    skeleton = message::decodeSkeleton(row->skeleton, row->messageId);
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored standard form is damaged: ") + error.what());
  }
  StandardParts parts;
  try {
    parts = standardParts(store, row->contentId, std::move(skeleton), items);
  } catch (const EngineError& error) {
    if (error.code() == Errc::kInvalidMessage) return std::nullopt;
    throw;
  }
  auto source = std::make_unique<ComposedSource>(std::move(parts));
  facts.size = source->size();
  if (withFacts) {
    facts.internalDate = row->sentAt;
    facts.internalDateZone = localUtcOffsetMinutes(row->sentAt);
    facts.partMap =
        partMapMemo().partMap(row->contentId, source->parts(), [&] { return source->partMap(); });
  }
  return OpenedMessage{std::move(facts), StandardFormReader(std::move(source))};
}

}  // namespace

std::vector<std::optional<OpenedMessage>> FolderView::openMany(
    const FolderRef& folder, const std::vector<FolderEntry>& messages, bool withFacts) {
  session_->checkUser();
  store::Store& store = storeOf(*session_);
  const PlaceKey place = placeOf(session_->userId(), folder);
  return store.read([&] {
    checkRef(store, place, folder);
    const std::vector<std::optional<SummaryRow>> rows = rowsOf(store, place, messages);
    // The items of all their contents, in one go, with the counts their
    // rows record.
    std::vector<std::pair<int64_t, int64_t>> counted;
    for (const std::optional<SummaryRow>& row : rows) {
      if (row && row->hasForm) counted.emplace_back(row->contentId, row->itemCount);
    }
    std::sort(counted.begin(), counted.end());
    counted.erase(std::unique(counted.begin(), counted.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  counted.end());
    std::vector<int64_t> contents;
    std::vector<int64_t> itemCounts;
    contents.reserve(counted.size());
    itemCounts.reserve(counted.size());
    for (const auto& [content, count] : counted) {
      contents.push_back(content);
      itemCounts.push_back(count);
    }
    const std::vector<std::vector<StoredItem>> items = store.mail().itemsOf(contents, itemCounts);
    static const std::vector<StoredItem> kNone;
    std::vector<std::optional<OpenedMessage>> out;
    out.reserve(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::vector<StoredItem>* its = &kNone;
      if (rows[i]) {
        auto at = std::lower_bound(contents.begin(), contents.end(), rows[i]->contentId);
        if (at != contents.end() && *at == rows[i]->contentId) its = &items[at - contents.begin()];
      }
      out.push_back(openRow(store, rows[i], messages[i], withFacts, *its));
    }
    return out;
  });
}

StandardFormReader FolderView::openStandardForm(const FolderRef& folder,
                                                const FolderEntry& message) {
  Located located = locate(*session_, folder, message);
  if (located.takenIn) {
    return StandardFormReader(
        std::make_unique<TakenInSource>(std::move(located.bytes), located.size));
  }
  return StandardFormReader(std::make_unique<ComposedSource>(std::move(*located.composed)));
}

}  // namespace postrix::engine

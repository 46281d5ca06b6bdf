// FolderView: a user's mailbox as IMAP folders, and the sign-in of mail
// clients. What an IMAP server needs of the engine, in the engine's own
// types; the server formats it (docs/imap-mailbox.md gives the mapping).
//
// One post office, two views: the 27 commands list a mailbox by message id,
// IMAP by UID, and both see the same messages and the same read state.
//
//   INBOX             the inbox (Place::kInbox)
//   Sent              the sender's log (Place::kLog), \Sent
//   every folder      a folder (Place::kFolder), hierarchy delimiter '/'
//   Drafts Trash Junk ordinary folders with their special-use attribute,
//                     made the first time a client lists, opens or files
//                     into them
//
// Folder names here are UTF-8 IMAP names (the protocol side writes them as
// modified UTF-7 or UTF-8); imapFolderName and postrixFolderName map them to
// and from the names the post office stores, reversibly.
//
// UIDs: each folder numbers its messages from 1 in the order they arrive
// there (a delivery, a send's log entry, a move by either view, a COPY or
// an APPEND), never reusing one under its UIDVALIDITY; every path that adds
// a message gives it its UID in the same transaction. UIDVALIDITY never
// repeats for a name: a folder removed and made again, or renamed, gets a
// new one. UIDNEXT changes exactly when a message is added.
//
// Modification sequences (RFC 7162): each folder counts its changes, and
// every message carries the value of its latest (its arrival, a change of
// its flags, keywords or read state, by IMAP or by the 27 commands); a
// message that leaves the folder leaves its UID with the next value, for
// QRESYNC's VANISHED, kept while the folder has changed fewer than a span
// of times since (store::kVanishedSpanSetting). HIGHESTMODSEQ is the
// folder's latest value.
//
// Flags: \Seen is the read state of the 27 commands (both ways), \Answered
// the answered flag (a reply sent by prx_MsgReply sets it), \Flagged,
// \Deleted, \Draft and keywords are kept per message; \Recent is never set.
//
// Every operation checks that the session's user is still there (throws
// kUnknownUser) and commits before it returns; a folder that another
// connection removed (or removed and made again) since a FolderRef was
// taken throws kNameNotFound. Used on its PostOffice's thread (Engine.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message/Intake.h"
#include "message/Streams.h"
#include "postoffice/engine/Session.h"
#include "postoffice/engine/Types.h"

namespace postrix::engine {

// --- Signing in -------------------------------------------------------------

// Signs a mail client in as the local user named login (a directory name,
// letter case aside) or holding login as one of its addresses (local@domain
// on the post office's domain, letter case aside), with password as UTF-8
// from the wire; it is converted to the form the 27 commands hash (Tcl's:
// NUL as C0 80) before it is checked, so both sign-ins accept the same
// password. Throws EngineError(kIncorrectPassword) alike for an unknown
// login, a wrong password, an entry without a password, an entry that is no
// local user and the administrator (who has no mailbox to read), taking
// about as long for each; and the store's errors.
Session signInMailUser(PostOffice& postOffice, std::string_view login, std::string_view password);

// signInMailUser in three steps, so that a server can check the password's
// hash (Argon2id: tens of milliseconds) off the PostOffice's thread while
// that thread serves others: findMailUser looks login up (on the
// PostOffice's thread), passwordMatches checks password against what it
// found (on any thread; an unknown login is checked against a hash that
// matches nothing, so it takes as long), and openMailUser answers the
// session or throws as signInMailUser does (on the PostOffice's thread).
struct MailSignIn {
  std::optional<int64_t> entryId;  // none: no local user with a password
  std::string hash;
};
MailSignIn findMailUser(PostOffice& postOffice, std::string_view login);
bool passwordMatches(const MailSignIn& found, std::string_view password);
Session openMailUser(PostOffice& postOffice, const MailSignIn& found, bool matches);

// --- What a folder keeps of its removals -----------------------------------

// The span of modseqs each folder keeps the UIDs that left it for, for
// QRESYNC (store::kVanishedSpanSetting): the post office's setting, or
// store::kDefaultVanishedSpan while it has none (or one that is no whole
// number from 1 to kMaxVanishedSpan). setVanishedSpan sets it, for every
// folder and every connection at once: the next removal from a folder
// forgets what left it span or more modseqs before. Throws kBadParam for
// 0 or above kMaxVanishedSpan, and the store's errors.
inline constexpr uint64_t kMaxVanishedSpan = 999999999999999999u;  // 18 digits
uint64_t vanishedSpan(PostOffice& postOffice);
void setVanishedSpan(PostOffice& postOffice, uint64_t span);

// --- Folder names -----------------------------------------------------------

// The IMAP name of the folder the post office stores as folder (the bytes
// the commands stored), by the one mapping of docs/imap-folders.md: a name
// IMAP cannot show as it is has the characters in the way written as '~'
// and two upper-case hex digits ('*', '%', control characters, bytes that
// are not UTF-8, a '/' that makes an empty level, the first letter of a
// first level that is INBOX or Sent in any letter case, a '~' that would
// read as an escape). One-to-one: postrixFolderName of the answer is
// folder.
std::string imapFolderName(std::string_view folder);
// The stored name of the folder IMAP name imapName (UTF-8) stands for, or
// nullopt when it is INBOX or Sent, or no folder name maps to it (INBOX/x,
// Sent/x, "~41", "a//b"), so no two IMAP names reach one folder. One
// trailing '/' is dropped first (RFC 3501 CREATE).
std::optional<std::string> postrixFolderName(std::string_view imapName);

// --- Folders ----------------------------------------------------------------

// One IMAP folder as a selected folder is held: where its messages lie and
// the UIDVALIDITY it was opened under.
struct FolderRef {
  Place place = Place::kInbox;
  int64_t folderId = 0;  // Place::kFolder only
  uint32_t uidValidity = 0;
  bool operator==(const FolderRef&) const = default;
};

// LIST attributes (RFC 3501, RFC 3348 children, RFC 6154 special use).
enum FolderAttribute : uint32_t {
  kFolderNoSelect = 1u << 0,       // a level with no folder of its own ("a" of "a/b")
  kFolderHasChildren = 1u << 1,    // \HasChildren
  kFolderHasNoChildren = 1u << 2,  // \HasNoChildren
  kFolderSent = 1u << 3,           // \Sent
  kFolderDrafts = 1u << 4,         // \Drafts
  kFolderTrash = 1u << 5,          // \Trash
  kFolderJunk = 1u << 6,           // \Junk
  kFolderSubscribed = 1u << 7,     // \Subscribed (LSUB answers these)
  kFolderNonExistent = 1u << 8,    // \NonExistent (RFC 5258): a name subscribed to, no folder
};

struct FolderInfo {
  std::string name;  // the IMAP name, UTF-8
  uint32_t attributes = 0;
};

// STATUS. RECENT is always 0.
struct FolderStatus {
  uint32_t messages = 0;
  uint32_t unseen = 0;
  uint32_t uidNext = 1;
  uint32_t uidValidity = 0;
  uint64_t highestModseq = 0;
  uint64_t size = 0;  // RFC 8438: the RFC822.SIZEs of its messages, summed
};

// --- Messages and flags -----------------------------------------------------

enum SystemFlag : uint32_t {
  kFlagSeen = 1u << 0,
  kFlagAnswered = 1u << 1,
  kFlagFlagged = 1u << 2,
  kFlagDeleted = 1u << 3,
  kFlagDraft = 1u << 4,
};

// A message's flags: the system flags and its keywords (atoms as the client
// gave them, compared without regard to ASCII case, kept in the order
// first set).
struct MessageFlags {
  uint32_t system = 0;
  std::vector<std::string> keywords;
  bool operator==(const MessageFlags&) const = default;
};

// One message of a selected folder.
struct FolderEntry {
  uint32_t uid = 0;
  int64_t id = 0;  // the message id the 27 commands show
  MessageFlags flags;
  uint64_t modseq = 0;  // its latest change's modification sequence
  bool operator==(const FolderEntry&) const = default;
};

// The messages of a folder, read as a vector and shared by the copies made
// of it: the snapshots of one read (every session of a server worker that
// selected one folder, FolderReads.h) hold one vector between them, and
// edit() copies it first when others hold it too. Used on one thread.
class FolderEntries {
 public:
  using const_iterator = std::vector<FolderEntry>::const_iterator;

  FolderEntries() = default;
  FolderEntries(std::vector<FolderEntry> entries)  // NOLINT: a vector is one
      : entries_(std::make_shared<std::vector<FolderEntry>>(std::move(entries))) {}

  const std::vector<FolderEntry>& get() const { return entries_ ? *entries_ : none(); }
  operator const std::vector<FolderEntry>&() const { return get(); }  // NOLINT
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const FolderEntry& operator[](size_t i) const { return get()[i]; }
  const FolderEntry& at(size_t i) const { return get().at(i); }
  const FolderEntry& back() const { return get().back(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  bool operator==(const FolderEntries& other) const {
    return entries_ == other.entries_ || get() == other.get();
  }

  // The vector to change, this copy's alone.
  std::vector<FolderEntry>& edit() {
    if (!entries_) {
      entries_ = std::make_shared<std::vector<FolderEntry>>();
    } else if (entries_.use_count() > 1) {
      entries_ = std::make_shared<std::vector<FolderEntry>>(*entries_);
    }
    return *entries_;
  }
  void clear() { entries_.reset(); }

 private:
  static const std::vector<FolderEntry>& none() {
    static const std::vector<FolderEntry> none;
    return none;
  }
  std::shared_ptr<std::vector<FolderEntry>> entries_;
};

// A folder as SELECT or EXAMINE sees it: its messages in UID order
// (sequence number i is messages[i - 1]).
struct FolderSnapshot {
  FolderRef folder;
  uint32_t uidNext = 1;
  uint64_t highestModseq = 0;  // HIGHESTMODSEQ when it was read
  int64_t lastId = 0;          // the highest message id it held then
  FolderEntries messages;
  ChangeMark mark;  // taken before it was read
};

// What changed in a folder since a snapshot, for the untagged EXPUNGE,
// EXISTS and FETCH responses.
struct FolderChanges {
  std::vector<uint32_t> expunged;        // UIDs gone, ascending
  std::vector<FolderEntry> added;        // new messages, UID order
  std::vector<FolderEntry> flagChanges;  // messages still there whose flags (modseq) changed
  bool any() const { return !expunged.empty() || !added.empty() || !flagChanges.empty(); }
};

// A UID set: inclusive ranges, in any order, possibly overlapping; the
// server resolves '*' against its snapshot before it asks.
struct UidRange {
  uint32_t first = 0;
  uint32_t last = 0;
};
using UidSet = std::vector<UidRange>;

enum class FlagChange { kAdd, kRemove, kReplace };

// COPYUID and MOVE: the destination's UIDVALIDITY and each message's UID in
// the source with its new one, in source UID order.
struct CopiedUids {
  uint32_t uidValidity = 0;
  std::vector<std::pair<uint32_t, uint32_t>> uids;  // (source, destination)
};

// What FETCH answers of a message without reading its content.
struct MessageFacts {
  uint32_t uid = 0;
  int64_t id = 0;
  uint64_t size = 0;         // RFC822.SIZE: the bytes of its standard form
  int64_t internalDate = 0;  // seconds since 1970-01-01 UTC
  int internalDateZone = 0;  // minutes east of UTC it is shown in
  message::PartMap partMap;  // parts, offsets in the standard form, envelopes
};

// What FETCH and SEARCH answer of a message from its header block alone:
// its facts but for the body structure, its envelope (never null; shared,
// since many answers may hold the same), and the bytes of its header block
// (the part map's parts[0].header; nullopt for a message whose map has no
// parts).
struct MessageSummary {
  uint32_t uid = 0;
  int64_t id = 0;
  uint64_t size = 0;
  int64_t internalDate = 0;
  int internalDateZone = 0;
  std::shared_ptr<const message::Envelope> envelope;
  std::optional<std::string> header;
};

// Random access to a message's standard form (BODY[section]<partial>):
// the exact bytes RFC822.SIZE counts, the same on every read. A composed
// message's parts are encoded on demand, so a read costs what it reads (and
// the base64 lines it starts in), not the whole message.
class StandardFormReader {
 public:
  class Source;  // the backend of a reader (FolderView.cpp)
  explicit StandardFormReader(std::unique_ptr<Source> source);
  StandardFormReader(StandardFormReader&&) noexcept;
  StandardFormReader& operator=(StandardFormReader&&) noexcept;
  ~StandardFormReader();

  uint64_t size() const;
  // Reads up to capacity bytes from offset into buffer; answers how many (0
  // at or past the end). Throws kReadFailure when the stored bytes are
  // damaged. The content stays readable when the message is removed after
  // the reader was opened.
  size_t readAt(uint64_t offset, void* buffer, size_t capacity);
  // message::PartSource::decodedBody of the standard form: a composed
  // message's attachment at [begin, end) as it is stored, so a reader of
  // it decodes no base64. nullptr for anything else.
  message::PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size);

 private:
  std::unique_ptr<Source> source_;
};

// A message opened for reading: its facts (when asked for) and its
// standard form.
struct OpenedMessage {
  MessageFacts facts;
  StandardFormReader reader;
};

// --- The view ---------------------------------------------------------------

class FolderView {
 public:
  explicit FolderView(Session& session) : session_(&session) {}

  Session& session() const { return *session_; }

  // A cheap mark (Mailbox::changeMark): when it matches a snapshot's mark,
  // changesSince would find nothing.
  ChangeMark changeMark() const;

  // -- Folders (LIST, LSUB, CREATE, DELETE, RENAME, SUBSCRIBE, STATUS) --

  // Every folder: INBOX, Sent, Drafts, Trash and Junk (made here if
  // missing), then the others in name order, each level of a hierarchical
  // name that has no folder of its own included with kFolderNoSelect;
  // children and subscription attributes set. The server matches LIST
  // patterns against the names. withGoneSubscriptions: after them, each
  // name subscribed to that no folder or level has (letter case aside),
  // kFolderNonExistent | kFolderNoSelect | kFolderSubscribed, in byte
  // order; a name subscribed to in another case than its folder's marks
  // that folder subscribed; then each level above one of those that no
  // folder, level or subscription has, kFolderNonExistent | kFolderNoSelect
  // (for LIST's RECURSIVEMATCH).
  std::vector<FolderInfo> folders(bool withGoneSubscriptions = false);
  // The folder named imapName (INBOX in any case), with the UIDVALIDITY it
  // has now (given here if it had none, committed); nullopt when there is
  // none. Drafts, Trash and Junk are made if missing.
  std::optional<FolderRef> find(std::string_view imapName);
  // Makes the folder imapName (its missing parents are levels, not folders).
  // Throws kNameAlreadyPresent when it exists (INBOX and Sent included),
  // kBadParam for a name postrixFolderName refuses, kNameTooLong past
  // kMaxFolderNameBytes stored.
  void create(std::string_view imapName);
  // Removes the folder imapName and its messages (RFC 3501: its children
  // stay). Throws kPermissionDenied for INBOX and Sent, kNameNotFound.
  void remove(std::string_view imapName);
  // Renames folder from (and every folder below it) to to; they keep their
  // UIDs and UIDVALIDITYs (no UIDVALIDITY is ever given twice, so none
  // repeats for a name). RENAME of INBOX moves its messages into a
  // new folder to, leaving INBOX empty (RFC 3501). Throws kNameNotFound,
  // kNameAlreadyPresent, kPermissionDenied for Sent, kBadParam, kNameTooLong.
  void rename(std::string_view from, std::string_view to);
  // Subscriptions, kept by name (a name that has no folder may be
  // subscribed, RFC 3501). Throws kBadParam for an empty name.
  void subscribe(std::string_view imapName);
  void unsubscribe(std::string_view imapName);
  // LSUB: the names subscribed to, in byte order, whether or not a folder
  // has them (folders() flags those that exist kFolderSubscribed).
  std::vector<std::string> subscriptions();
  // STATUS of the folder imapName; its size (which reads each message's
  // record) only withSize. Throws kNameNotFound.
  FolderStatus status(std::string_view imapName, bool withSize = false);

  // -- A selected folder --

  // SELECT and EXAMINE: the folder's UIDs and flags, one read of its index
  // (cheap for 20,000 messages). Throws kNameNotFound.
  FolderSnapshot snapshot(const FolderRef& folder);
  // What changed since snapshot was taken; snapshot becomes the folder as
  // it is now. Reads nothing while the change mark still matches, and then
  // only what changed (by modseq), never the whole folder. Throws
  // kNameNotFound when the folder is gone.
  FolderChanges changesSince(FolderSnapshot& snapshot);
  // Whether changesSince would find anything: cheap for the many sessions
  // of one engine connection that wait on one folder (IDLE), which read it
  // once per change of the mark between them (FolderReads.h). When the
  // folder's messages and flags are as in snapshot, its mark moves to now,
  // so the next call reads nothing until the mark moves again. A folder
  // gone, or one that cannot be read, counts as changed (changesSince then
  // says how).
  bool changedSince(FolderSnapshot& snapshot);
  // QRESYNC: the UIDs that left folder with a modseq above modseq and are
  // still kept, ascending. Throws kNameNotFound.
  std::vector<uint32_t> vanishedSince(const FolderRef& folder, uint64_t modseq);
  // The same, all of them; nullopt when the folder no longer keeps every
  // UID that left it since modseq (it forgot some that left after it).
  std::optional<std::vector<uint32_t>> allVanishedSince(const FolderRef& folder, uint64_t modseq);

  // STORE: changes the flags of the messages of uids that are in folder and
  // answers their flags after the change, UID order (also those the change
  // left as they were: RFC 3501 answers FETCH for each). Setting \Seen marks
  // read, removing it marks unread. Keywords must be IMAP atoms (kBadParam).
  // Each entry answered has its modseq after the change. With
  // unchangedSince (CONDSTORE's UNCHANGEDSINCE), a message whose modseq is
  // above it is left as it is and its UID put in modified (ascending), in
  // the same transaction, so no change made meanwhile is overwritten.
  std::vector<FolderEntry> storeFlags(const FolderRef& folder, const UidSet& uids,
                                      FlagChange change, const MessageFlags& flags,
                                      std::optional<uint64_t> unchangedSince = std::nullopt,
                                      std::vector<uint32_t>* modified = nullptr);
  // EXPUNGE (uids empty) or UID EXPUNGE (uids): removes the messages of the
  // folder flagged \Deleted (of uids only, for UID EXPUNGE) as the 27
  // commands' delete does; answers their UIDs, ascending.
  std::vector<uint32_t> expunge(const FolderRef& folder, const UidSet& uids = {});
  // COPY: a new message in the folder destination for each message of uids
  // in folder (a new id, sharing the content, the same flags). Throws
  // kNameNotFound for destination (the server answers [TRYCREATE]).
  CopiedUids copy(const FolderRef& folder, const UidSet& uids, std::string_view destination);
  // MOVE: each message of uids in folder arrives in destination keeping its
  // message id and flags, with a new UID there. As copy otherwise; moving
  // into the folder it is in is kBadParam.
  CopiedUids move(const FolderRef& folder, const UidSet& uids, std::string_view destination);

  // APPEND: stores the size bytes of source, exactly, as a new message of
  // destination with flags and the internal date internalDate (now when
  // none), parsed once into its part map; answers the destination's
  // UIDVALIDITY and the new UID. Throws kNameNotFound for destination,
  // kBadParam for bad keywords, kMaximumExceeded past kMaxItemBytes, and
  // what source throws (nothing is stored then).
  std::pair<uint32_t, uint32_t> append(std::string_view destination, message::PartSource& source,
                                       uint64_t size, const MessageFlags& flags,
                                       std::optional<int64_t> internalDate);

  // FETCH: what the message of folder that the snapshot lists as message
  // (its uid and id) is, without its content: one lookup by id, however
  // large the folder. Throws kInvalidMessage when it is no longer there
  // under that uid.
  MessageFacts facts(const FolderRef& folder, const FolderEntry& message);
  // FETCH and SEARCH over many messages: the summary of each of messages
  // (as the snapshot of folder lists them), in their order, in one read
  // transaction; nullopt for one no longer there under its uid. Reads no
  // body and no attachment: the header block of mail taken in, the stored
  // skeleton of mail composed here. What it answers is what facts and the
  // standard form answer. Throws kNameNotFound, kReadFailure as facts.
  std::vector<std::optional<MessageSummary>> summaries(const FolderRef& folder,
                                                       const std::vector<FolderEntry>& messages);
  // FETCH of whole messages and SEARCH on text over many messages: the
  // facts (withFacts) and the openStandardForm of each of messages (as the
  // snapshot of folder lists them), in their order, from one read
  // transaction and one walk of the place's rows; nullopt for one no
  // longer there under its uid. Without withFacts, facts holds only the
  // uid, the id and the size. Throws kNameNotFound, kReadFailure as facts.
  std::vector<std::optional<OpenedMessage>> openMany(const FolderRef& folder,
                                                     const std::vector<FolderEntry>& messages,
                                                     bool withFacts);
  // FETCH BODY[...]: the message's standard form, to read at offsets.
  // Throws as facts; kReadFailure for a message without a standard form.
  StandardFormReader openStandardForm(const FolderRef& folder, const FolderEntry& message);

 private:
  Session* session_;
};

}  // namespace postrix::engine

// The engine's value types: what its operations take and answer, and what
// the storage interface (postoffice/store) hands back in rows. Plain data,
// no behaviour beyond comparing change marks.
//
// Texts are bytes as the caller handed them (UTF-8 in practice); ids are
// the store's row ids, positive and never reused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::engine {

// --- Limits ---------------------------------------------------------------

// An entry's name fits the 1024-byte name field of the seam's records.
inline constexpr size_t kMaxEntryNameBytes = 1023;
// The administrator's name fits session attribute 302, a 256-byte text.
inline constexpr size_t kMaxAdministratorNameBytes = 255;
// The post office setting that names, by entry id in decimal, the local
// user who receives postmaster@ and abuse@ (Addresses::postmaster).
inline constexpr const char* kPostmasterSetting = "postmaster_entry";
// The longest comment of an entry, which is read back into 256 bytes.
inline constexpr size_t kMaxCommentBytes = 255;
// The longest address text of an entry.
inline constexpr size_t kMaxTagTextBytes = 1023;
// The longest password accepted.
inline constexpr size_t kMaxPasswordBytes = 4096;
// A folder name fits the 64-byte rows of a folder listing.
inline constexpr size_t kMaxFolderNameBytes = 63;
// Message ids are 32-bit: past this, sending fails with kMaximumExceeded.
inline constexpr int64_t kMaxMessageId = 0xFFFFFFFFll;
// Item sizes are 32-bit: a content must stay below 4 GiB.
inline constexpr uint64_t kMaxItemBytes = 0xFFFFFFFFull;

// --- Directory and mailing lists ------------------------------------------

// Directory entry type code of a local user, who has a mailbox and may sign on.
inline constexpr int32_t kEntryTypeLocalUser = 45;
// Type codes of post offices, which cannot be mailing-list members.
inline constexpr int32_t kEntryTypePostOffice = 273;
inline constexpr int32_t kEntryTypeRemotePostOffice = 274;

struct DirectoryEntry {
  int64_t id = 0;
  std::string name;  // as stored
  int32_t type = kEntryTypeLocalUser;
  int64_t tagNumber = 0;
  std::string tagText;  // the address of an entry that is not a local user
  std::string comment;
  std::optional<std::string> passwordHash;  // Argon2id, crypto_pwhash_str form
};

// A directory entry to be made. Texts point into the caller's memory and
// are read only during the call; the password is hashed before anything is
// stored, and only its hash is kept.
struct NewEntry {
  std::string_view name;
  int32_t type = kEntryTypeLocalUser;
  int64_t tagNumber = 0;
  std::string_view tagText;
  std::string_view comment;
  std::optional<std::string_view> password;
};

// The owner of the post office's public mailing lists; a user's private
// lists are owned by the user's entry id.
inline constexpr int64_t kPublicListOwner = 0;

struct MailingList {
  int64_t id = 0;
  int64_t owner = 0;
  std::string name;
};

// Who may post to a public list from outside (mail taken in, as over LMTP).
enum class ListPosting {
  kMembers = 0,  // the post office's own addresses and the list's members
  kOpen = 1,     // anyone
};

// A member of a mailing list: a directory entry or another list of the same
// address book, exactly one of the two.
struct ListMember {
  int64_t id = 0;  // orders members of equal names
  std::string name;
  int64_t entryId = 0;    // the directory entry, or 0
  int64_t sublistId = 0;  // the list, or 0
};

// One member as delivery needs it: a list to expand, or an entry with its
// type and address.
struct ExpandedMember {
  int64_t sublistId = 0;
  int64_t entryId = 0;
  int32_t type = 0;
  std::string address;
};

// What holds a name (one name belongs to one thing, engine/Names.h): the
// name as stored, and which kind of thing it names.
struct NameHolder {
  enum class Kind { kEntry, kPublicList, kPrivateList };
  Kind kind = Kind::kEntry;
  std::string name;
  int64_t owner = 0;  // the user whose private list it is
};

// Names a directory entry or a mailing list: by id when id is not 0, else
// by name. Naming neither is kBadParam.
struct EntryKey {
  int64_t id = 0;
  std::optional<std::string_view> name;
};

// --- Mail addresses ---------------------------------------------------------

// Every local user and every public mailing list has one primary address on
// the post office's mail domain and may have more as aliases; an address is
// stored as its local part alone, so a new domain reaches them all at once.
// A private list has none, and an entry that is not a local user keeps the
// address it was added with (DirectoryEntry::tagText).
enum class AddressKind { kPrimary, kAlias };

// What holds a local address: a local user's entry or a public list,
// exactly one of the two ids.
struct AddressHolder {
  int64_t entryId = 0;
  int64_t listId = 0;
};

struct LocalAddress {
  int64_t id = 0;         // ascends as addresses are made, never reused
  std::string localPart;  // as it was set
  AddressKind kind = AddressKind::kPrimary;
  AddressHolder holder;
  std::string holderName;  // the entry's or the list's name as stored
};

// --- Mailboxes and messages -----------------------------------------------

// Where a message lies in its mailbox.
enum class Place {
  kInbox,   // delivered, not yet filed
  kLog,     // the sender's copy of what it sent
  kFolder,  // filed in a named folder
};

// One message of a listing. Texts may be cut (on a character boundary) to
// the width a listing asked for.
struct ListedMessage {
  int64_t id = 0;
  int64_t sentAt = 0;  // seconds since 1970-01-01 UTC
  bool unread = false;
  std::string sender;
  std::string subject;
};

struct Folder {
  int64_t id = 0;
  std::string name;
};

// A message's row in its mailbox: its id and the stored content it shows.
struct MailboxRow {
  int64_t id = 0;
  int64_t contentId = 0;
  bool answered = false;  // a reply to it was sent (IMAP's \Answered)
};

// The header of a stored content. messageId and standardSize come from its
// standard form (StandardForm), empty and 0 while it has none.
struct ContentHeader {
  int64_t senderId = 0;  // the sender's entry id when sent (0: unknown)
  std::string sender;
  std::string subject;
  int64_t sentAt = 0;  // seconds since 1970-01-01 UTC
  std::string messageId = {};
  std::string references = {};  // message ids, blank separated, oldest first
  uint64_t standardSize = 0;
  // How many items the content is stored with, given by the one who adds
  // it (and then adds exactly that many); -1 where not told or not kept.
  int64_t itemCount = -1;
};

// A content's standard RFC 5322 form, fixed when it is stored and never
// changed: its Message-ID ("<unique@domain>"), the message ids of its
// References field (blank separated, oldest first), its skeleton as
// message::encodeSkeleton writes it, and the bytes the whole message
// renders to.
// A message taken in from outside has no skeleton: its standard form is its
// exact bytes, the one item of its content (takenIn).
struct StandardForm {
  std::string messageId = {};
  std::string references;
  std::string skeleton;
  uint64_t size = 0;
  bool takenIn = false;
};

// What a content taken in from outside keeps beside its bytes: the part
// map parsed once at intake (message::encodePartMap), what the commands
// show of it (engine-encoded, TakeIn.cpp) and its arrival (IMAP's internal
// date), seconds since 1970-01-01 UTC.
struct TakenInContent {
  std::string partMap;
  std::string view;
  int64_t receivedAt = 0;
};

// A content and its standard form, if it has one (a listing for the check).
struct ContentForm {
  int64_t contentId = 0;
  std::optional<StandardForm> form;
};

// One item of a stored content, without its bytes.
struct StoredItem {
  int64_t seq = 0;
  uint32_t itemClass = 0;
  std::string typeName;
  std::string name;
  uint64_t size = 0;
  // The store's own reference to bytes it keeps apart from the item (a
  // blob); 0 when they are kept with the item.
  int64_t blobId = 0;
};

// One message of a batch read for writing out (MailStore::messageBatch):
// its mailbox row, what its content records, its standard form's skeleton,
// and its items with the bytes of those kept with the item.
struct BatchedMessage {
  MailboxRow row;
  bool unread = false;
  int64_t senderId = 0;   // the sender's entry id when sent (0: unknown)
  int64_t sentAt = 0;     // seconds since 1970-01-01 UTC
  bool hasForm = false;   // false: no standard form (an earlier layout)
  std::string skeleton;   // as message::encodeSkeleton wrote it
  std::string messageId;  // which the skeleton may leave for its reader to put back
  uint64_t standardSize = 0;
  // Mail taken in: its standard form is its stored bytes, which a batch does
  // not read (open the message for them and for what was taken in).
  bool takenIn = false;
  // Whether items and bytes were read with the batch; false when the
  // batch's budget of bytes ran out first (read them one by one).
  bool itemsRead = false;
  std::vector<StoredItem> items;
  // The bytes of each item in items kept with it; empty for one whose bytes
  // are apart (blobId != 0).
  std::vector<std::string> bytes;
};

// --- The IMAP view of a mailbox ---------------------------------------------

// One place of a mailbox as the IMAP view numbers it: the inbox, the log,
// or a folder (folderId, Place::kFolder only).
struct PlaceKey {
  int64_t owner = 0;
  Place place = Place::kInbox;
  int64_t folderId = 0;
  bool operator==(const PlaceKey&) const = default;
};

// The IMAP flags a mailbox row stores beside its read state (\Seen is
// unread == false): kStoredAnswered is MailboxRow::answered again;
// kStoredKeywords is set while the row holds keywords.
inline constexpr uint32_t kStoredAnswered = 2;
inline constexpr uint32_t kStoredFlagged = 4;
inline constexpr uint32_t kStoredDeleted = 8;
inline constexpr uint32_t kStoredDraft = 16;
inline constexpr uint32_t kStoredKeywords = 256;
inline constexpr uint32_t kStoredFlagBits =
    kStoredAnswered | kStoredFlagged | kStoredDeleted | kStoredDraft | kStoredKeywords;

// One mailbox row as the IMAP view reads it.
struct UidRow {
  int64_t id = 0;
  uint32_t uid = 0;
  bool unread = false;
  uint32_t flags = 0;   // kStored* bits
  uint64_t modseq = 0;  // its modification sequence (RFC 7162) in its place
  bool operator==(const UidRow&) const = default;
};

// What FETCH's summaries read of one mailbox row, in one lookup: its UID,
// its content, and what the content keeps of its standard form.
struct SummaryRow {
  int64_t id = 0;
  uint32_t uid = 0;
  int64_t contentId = 0;
  int64_t sentAt = 0;
  bool hasForm = false;  // false: no standard form (an earlier layout)
  bool takenIn = false;  // its standard form is its stored bytes
  uint64_t standardSize = 0;
  std::string skeleton;   // composed mail: as message::encodeSkeleton wrote it
  std::string messageId;  // which the skeleton may leave for its reader to put back
  int64_t itemCount = -1;  // the content's items as recorded when stored; -1: not recorded
};

// A message held in the outbound queue for an entry that is not a local user.
struct QueuedMessage {
  int64_t id = 0;
  int64_t queuedAt = 0;   // seconds since 1970-01-01 UTC
  std::string recipient;  // the entry's name as stored when the mail was queued
  std::string address;    // where the message is to go
  std::string sender;
  std::string subject;
  bool entryRemoved = false;  // the entry has left the directory since
  bool outside = false;  // an address from outside, which has no entry (a reply to mail taken in)
  // The relay's state of it: the content it sends, its sender's entry id
  // (0: unknown), how often it was tried, when it was last tried and is
  // next due (0: never and at once, seconds since 1970-01-01 UTC), and the
  // reply or fault of the last attempt.
  int64_t contentId = 0;
  int64_t senderId = 0;
  int64_t attempts = 0;
  int64_t lastAttemptAt = 0;
  int64_t nextAttemptAt = 0;
  std::string lastError;
};

// --- The post office ------------------------------------------------------

// What a connection is opened for.
enum class Access {
  kWrite,  // sessions: the post office must be writable
  kRead,   // tools that may only read: read-only where it cannot be written
};

// Where a post office is, as the backend that serves it resolved a path:
// key names the post office (two paths of one post office have one key);
// identity tells a post office made anew under the same key from the old
// one. Opening the same key with the same identity reaches the same post
// office.
struct Location {
  std::string path;  // as the caller gave it
  std::string key;
  std::string identity;
  // Why the account may read but not write the post office ("its file
  // system is mounted read-only"); empty when it may write it.
  std::string readOnlyWhy;
};

// What a backup copied.
struct BackupSummary {
  size_t blobFiles = 0;    // attachment files copied
  uint64_t blobBytes = 0;  // their bytes
};

// What a connection has seen of its post office at one moment. Two marks
// that match mean nothing was committed in between by anyone, nor changed
// through this connection; marks that differ mean something may have been.
// A mark that could not be read matches nothing, so a stale answer is
// never taken for a current one.
struct ChangeMark {
  int64_t local = -1;                      // changes made through this connection
  std::array<unsigned char, 48> shared{};  // the backend's stamp of the last commit
  bool known = false;

  bool matches(const ChangeMark& now) const {
    return known && now.known && local == now.local && shared == now.shared;
  }
};

// The findings of a consistency check: problems (empty when sound) and
// notes on what the check tidied (files it removed).
struct CheckReport {
  std::vector<std::string> findings;
  std::vector<std::string> notes;
};

}  // namespace postrix::engine

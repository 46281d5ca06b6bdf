// DirectoryStore: the SQL of the post office directory's entries and of the
// post office's settings.
//
// Names are unique without regard to letter case (by their keys, Names.h),
// across entries and mailing lists, and looked up the same way; every answer
// carries the name as it was stored. Listings go in name order with ASCII
// letters compared as lower case (the column collates NOCASE) and every other
// byte as it is, so other letters sort after ASCII ones by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix {

class Connection;

// An entry's name fits the 1024-byte name field of an EntityRecord.
inline constexpr size_t kMaxEntryNameBytes = 1023;
// The administrator's name fits session attribute 302, a 256-byte text.
inline constexpr size_t kMaxAdministratorNameBytes = 255;

// Directory entry type code of a local user, who has a mailbox and may sign on.
inline constexpr int32_t kEntryTypeLocalUser = 45;
// Type codes of post offices, which cannot be mailing-list members.
inline constexpr int32_t kEntryTypePostOffice = 273;
inline constexpr int32_t kEntryTypeRemotePostOffice = 274;

// The longest comment (attribute 14), which is read back into 256 bytes.
inline constexpr size_t kMaxCommentBytes = 255;
// The longest address text of an entry (the text of its TaggedText).
inline constexpr size_t kMaxTagTextBytes = 1023;

struct DirectoryEntry {
  int64_t id = 0;
  std::string name;
  int32_t type = kEntryTypeLocalUser;
  int64_t tagNumber = 0;
  std::string tagText;
  std::string comment;
  std::optional<std::string> passwordHash;  // Argon2id, crypto_pwhash_str form
};

class DirectoryStore {
 public:
  explicit DirectoryStore(Connection& db) : db_(db) {}

  // The entry named name, letter case aside.
  std::optional<DirectoryEntry> findByName(std::string_view name);
  std::optional<DirectoryEntry> findById(int64_t id);
  bool exists(int64_t id);

  // Adds entry (its id is ignored) and answers the new id. Throws
  // EngineError(kNameAlreadyPresent) when an entry or any mailing list
  // holds the name in any case. Call it inside a write transaction.
  int64_t create(const DirectoryEntry& entry);
  void setPasswordHash(int64_t id, const std::string& hash);
  // Removes the entry; its mailbox, folders and list memberships go with it
  // (the schema cascades), while mail queued for it stays queued. The caller
  // removes its private mailing lists first (ListStore::removeOwnedBy).
  void remove(int64_t id);

  // Up to limit entries in name order (ASCII case ignored) whose names come
  // after afterName, or from the first when afterName is null. Password
  // hashes are not read.
  std::vector<DirectoryEntry> page(const std::string* afterName, int limit);

  // The 'administrator' setting: the name of the post office's administrator.
  std::string administrator();
  void setAdministrator(std::string_view name);
  // The administrator's entry id, or 0 if the recorded name has no entry.
  int64_t administratorId();

 private:
  Connection& db_;
};

}  // namespace postrix

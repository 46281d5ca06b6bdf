// DirectoryStore: the SQL of the post office directory's entries and of the
// post office's settings.
//
// Names are unique without regard to ASCII letter case and looked up the
// same way (the column collates NOCASE); every answer carries the name as it
// was stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace postrix {

class Connection;

// An entry's name fits the 1024-byte name field of an EntityRecord.
inline constexpr size_t kMaxEntryNameBytes = 1023;
// The administrator's name fits session attribute 302, a 256-byte text.
inline constexpr size_t kMaxAdministratorNameBytes = 255;

// Directory entry type code of a local user, who has a mailbox and may sign on.
inline constexpr int32_t kEntryTypeLocalUser = 45;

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

  // The entry named name, ignoring ASCII case.
  std::optional<DirectoryEntry> findByName(std::string_view name);
  std::optional<DirectoryEntry> findById(int64_t id);
  bool exists(int64_t id);

  // Adds entry (its id is ignored) and answers the new id. Throws
  // EngineError(kNameAlreadyPresent) when the name is taken in any case.
  int64_t create(const DirectoryEntry& entry);
  void setPasswordHash(int64_t id, const std::string& hash);

  // The 'administrator' setting: the name of the post office's administrator.
  std::string administrator();
  void setAdministrator(std::string_view name);

 private:
  Connection& db_;
};

}  // namespace postrix

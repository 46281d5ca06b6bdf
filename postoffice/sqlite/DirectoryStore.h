// DirectoryStore: the SQL of the post office directory's entries and of the
// post office's settings (store/DirectoryStore.h says what each call
// promises).
//
// Names are unique without regard to letter case (by their keys,
// engine/Names.h, in the name_key column), across entries and mailing lists,
// and looked up the same way; every answer carries the name as it was
// stored. Listings go in name order with ASCII letters compared as lower case
// (the column collates NOCASE) and every other byte as it is, so other
// letters sort after ASCII ones by their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/store/DirectoryStore.h"

namespace postrix::sqlite {

class Connection;

class DirectoryStore final : public store::DirectoryStore {
 public:
  explicit DirectoryStore(Connection& db) : db_(db) {}

  std::optional<engine::DirectoryEntry> findByName(std::string_view name) override;
  std::optional<engine::DirectoryEntry> findById(int64_t id) override;
  bool exists(int64_t id) override;

  int64_t create(const engine::DirectoryEntry& entry) override;
  void setPasswordHash(int64_t id, const std::string& hash) override;
  void remove(int64_t id) override;
  std::optional<engine::NameHolder> findNameHolder(std::string_view name,
                                                   int64_t privateOwner) override;

  std::vector<engine::DirectoryEntry> page(const std::string* afterName, int limit) override;

  std::string administrator() override;
  void setAdministrator(std::string_view name) override;
  int64_t administratorId() override;
  std::optional<std::string> mailDomain() override;
  void setMailDomain(std::string_view domain) override;
  std::string postOfficeId() override;
  std::optional<std::string> setting(std::string_view key) override;
  void setSetting(std::string_view key, std::string_view value) override;

 private:
  Connection& db_;
};

}  // namespace postrix::sqlite

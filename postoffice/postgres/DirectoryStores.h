// The directory's rows on PostgreSQL: entries and settings, mailing lists
// and their members, local addresses (store/DirectoryStore.h,
// store/ListStore.h, store/AddressStore.h say what each call promises).
//
// Names are unique by their keys (engine/Names.h) across entries and lists:
// the check that a name is free and the insert run in one serializable
// transaction of the Store, so two connections taking one name at once
// cannot both succeed (the loser's conflict is run again and then finds the
// name taken). Listings order names as lower(name) of "C" text: ASCII
// letters as lower case, every other byte as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/store/AddressStore.h"
#include "postoffice/store/DirectoryStore.h"
#include "postoffice/store/ListStore.h"

namespace postrix::postgres {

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

class ListStore final : public store::ListStore {
 public:
  explicit ListStore(Connection& db) : db_(db) {}

  std::optional<engine::MailingList> findByName(int64_t owner, std::string_view name) override;
  std::optional<engine::MailingList> findById(int64_t owner, int64_t id) override;
  std::vector<engine::MailingList> page(int64_t owner, const std::string* afterName,
                                        int limit) override;
  int64_t create(int64_t owner, std::string_view name) override;
  void remove(int64_t id) override;
  void removeOwnedBy(int64_t owner) override;
  std::vector<engine::ListMember> memberPage(int64_t listId, const std::string* afterName,
                                             int64_t afterId, int limit) override;
  std::optional<engine::ListMember> findMember(int64_t listId, std::string_view name) override;
  void addMember(int64_t listId, std::string_view name, int64_t entryId,
                 int64_t sublistId) override;
  void removeMember(int64_t memberId) override;
  std::vector<engine::ExpandedMember> expand(int64_t listId) override;
  engine::ListPosting posting(int64_t listId) override;
  void setPosting(int64_t listId, engine::ListPosting posting) override;

 private:
  Connection& db_;
};

class AddressStore final : public store::AddressStore {
 public:
  explicit AddressStore(Connection& db) : db_(db) {}

  bool kept() const override { return true; }
  std::optional<engine::LocalAddress> find(std::string_view localPart) override;
  std::vector<engine::LocalAddress> ofHolder(const engine::AddressHolder& holder) override;
  std::vector<engine::LocalAddress> page(const std::string* afterLocalPart, int limit) override;
  int64_t add(const engine::AddressHolder& holder, std::string_view localPart,
              engine::AddressKind kind) override;
  void setLocalPart(int64_t id, std::string_view localPart) override;
  void remove(int64_t id) override;

 private:
  Connection& db_;
};

}  // namespace postrix::postgres

// ListStore: the SQL of mailing lists and their members (store/ListStore.h
// says what each call promises).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/store/ListStore.h"

namespace postrix::sqlite {

class Connection;

class ListStore final : public store::ListStore {
 public:
  explicit ListStore(Connection& db) : db_(db) {}
  // False for a post office of an earlier version opened for reading only:
  // every list then answers the default posting setting.
  void setPostingKept(bool kept) { postingKept_ = kept; }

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
  engine::ListPosting posting(int64_t listId) override;
  void setPosting(int64_t listId, engine::ListPosting posting) override;
  std::vector<engine::ExpandedMember> expand(int64_t listId) override;

 private:
  Connection& db_;
  bool postingKept_ = true;
};

}  // namespace postrix::sqlite

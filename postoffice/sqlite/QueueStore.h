// QueueStore: the SQL of the outbound queue (store/QueueStore.h says what
// each call promises).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/store/QueueStore.h"

namespace postrix::sqlite {

class Connection;

class QueueStore final : public store::QueueStore {
 public:
  explicit QueueStore(Connection& db) : db_(db) {}

  void add(int64_t entryId, const std::string& address, int64_t contentId,
           int64_t queuedAt) override;
  std::vector<engine::QueuedMessage> list() override;
  std::vector<engine::QueuedMessage> due(int64_t now) override;
  std::optional<int64_t> nextAttempt() override;
  bool remove(int64_t id) override;
  bool defer(int64_t id, int64_t attemptAt, int64_t nextAttemptAt,
             const std::string& error) override;

 private:
  Connection& db_;
};

}  // namespace postrix::sqlite

// QueueStore: the SQL of the outbound queue (store/QueueStore.h says what
// each call promises).
#pragma once

#include <cstdint>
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

 private:
  Connection& db_;
};

}  // namespace postrix::sqlite

// AddressStore: the SQL of local addresses (store/AddressStore.h says what
// each call promises).
//
// The addresses table keeps local parts in a column that collates NOCASE,
// which is ASCII case folding exactly: its unique index keeps them unique
// without regard to ASCII case, and listings go in that order. A post office
// of an earlier schema version, opened for reading only, has no such table:
// then the reads find nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/store/AddressStore.h"

namespace postrix::sqlite {

class Connection;

class AddressStore final : public store::AddressStore {
 public:
  explicit AddressStore(Connection& db) : db_(db) {}

  // Whether the database has the addresses table (schema version 3 on);
  // set once the connection has its final schema.
  void setAvailable(bool available) { available_ = available; }

  bool kept() const override { return available_; }
  std::optional<engine::LocalAddress> find(std::string_view localPart) override;
  std::vector<engine::LocalAddress> ofHolder(const engine::AddressHolder& holder) override;
  std::vector<engine::LocalAddress> page(const std::string* afterLocalPart, int limit) override;
  int64_t add(const engine::AddressHolder& holder, std::string_view localPart,
              engine::AddressKind kind) override;
  void setLocalPart(int64_t id, std::string_view localPart) override;
  void remove(int64_t id) override;

 private:
  Connection& db_;
  bool available_ = true;
};

}  // namespace postrix::sqlite

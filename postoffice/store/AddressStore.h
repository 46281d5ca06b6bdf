// AddressStore: the local addresses of local users and public mailing lists
// (engine/Types.h, LocalAddress), as the storage interface offers them.
//
// An address is kept as its local part, with its kind (primary or alias) and
// its holder: a directory entry or a mailing list, exactly one. Local parts
// are unique across the post office and compared, found and ordered without
// regard to ASCII letter case ("J.Smith" and "j.smith" are one); each is
// answered as it was set. A holder has at most one primary address. An
// address goes with its holder (DirectoryStore::remove, ListStore::remove).
// The store keeps the rows; which local parts are valid, and which holders
// have addresses, is the engine's to decide. Address ids ascend and are
// never reused. Methods that write run inside a write transaction of the
// Store (Store.h); reads run in one or on their own. On a post office whose
// layout predates addresses and that is opened for reading only, kept() is
// false and the reads find nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::store {

class AddressStore {
 public:
  virtual ~AddressStore() = default;

  // Whether the post office keeps addresses: false only for one whose
  // layout predates them, opened for reading only (and so not upgraded).
  virtual bool kept() const = 0;

  // The address whose local part is localPart, ASCII case aside, or nullopt.
  virtual std::optional<engine::LocalAddress> find(std::string_view localPart) = 0;
  // The addresses of holder: its primary first, then its aliases by id.
  virtual std::vector<engine::LocalAddress> ofHolder(const engine::AddressHolder& holder) = 0;
  // Up to limit addresses in order of local part (ASCII case aside) after
  // afterLocalPart, or from the first when afterLocalPart is null.
  virtual std::vector<engine::LocalAddress> page(const std::string* afterLocalPart, int limit) = 0;

  // Adds an address of holder and answers its id. Throws
  // EngineError(kNameAlreadyPresent) when any address holds the local part
  // in any case, or when kind is kPrimary and holder has a primary already.
  virtual int64_t add(const engine::AddressHolder& holder, std::string_view localPart,
                      engine::AddressKind kind) = 0;
  // Gives address id the local part localPart. Throws kNameAlreadyPresent
  // when another address holds it in any case.
  virtual void setLocalPart(int64_t id, std::string_view localPart) = 0;
  virtual void remove(int64_t id) = 0;
};

}  // namespace postrix::store

// DirectoryStore: the post office directory's entries and the post office's
// settings, as the storage interface offers them.
//
// Names are unique without regard to letter case (by their keys,
// engine/Names.h), across entries and mailing lists, and looked up the same
// way; every answer carries the name as it was stored. Listings go in name
// order with ASCII letters compared as lower case and every other byte as it
// is. Entry ids ascend in the order entries are made and are never reused. Methods that
// write run inside a write transaction of the Store (Store.h); reads run in
// one or on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::store {

class DirectoryStore {
 public:
  virtual ~DirectoryStore() = default;

  // The entry named name, letter case aside; nullopt when there is none.
  virtual std::optional<engine::DirectoryEntry> findByName(std::string_view name) = 0;
  virtual std::optional<engine::DirectoryEntry> findById(int64_t id) = 0;
  virtual bool exists(int64_t id) = 0;

  // Adds entry (its id is ignored) and answers the new id. Throws
  // EngineError(kNameAlreadyPresent) when an entry or any mailing list
  // holds the name in any case.
  virtual int64_t create(const engine::DirectoryEntry& entry) = 0;
  virtual void setPasswordHash(int64_t id, const std::string& hash) = 0;
  // Removes the entry and what only it held: its mailbox, folders, list
  // memberships and local addresses, and the contents no one else holds (their files go at the
  // next Store::sweepReleased); mail queued for it stays queued. The caller
  // removes the entry's private mailing lists first
  // (ListStore::removeOwnedBy).
  virtual void remove(int64_t id) = 0;

  // What already holds the name that a new entry or list would take, or
  // nothing. privateOwner is the user a new private list is for, 0 for a new
  // entry or public list: a private list meets the directory, the public
  // lists and its owner's own lists; an entry or a public list meets every
  // list, every user's private ones included. Run it inside the transaction
  // that adds the row.
  virtual std::optional<engine::NameHolder> findNameHolder(std::string_view name,
                                                           int64_t privateOwner) = 0;

  // Up to limit entries in name order (ASCII case ignored) whose names come
  // after afterName, or from the first when afterName is null. Password
  // hashes are not read.
  virtual std::vector<engine::DirectoryEntry> page(const std::string* afterName, int limit) = 0;

  // The name recorded as the post office's administrator. Throws
  // EngineError(kDatabaseInaccessible) when none is recorded.
  virtual std::string administrator() = 0;
  virtual void setAdministrator(std::string_view name) = 0;
  // The administrator's entry id, or 0 if the recorded name has no entry.
  virtual int64_t administratorId() = 0;

  // The post office's mail domain as set, or nullopt when none is recorded
  // (a post office whose layout predates addresses and that can only be
  // read, or one upgraded on a host whose name is no valid domain).
  virtual std::optional<std::string> mailDomain() = 0;
  virtual void setMailDomain(std::string_view domain) = 0;
  // The post office's own id: random letters and digits made once, when it
  // is made or first upgraded to keep standard forms, and kept; a dot-atom.
  // Empty when none is recorded (a post office of an earlier layout that
  // can only be read).
  virtual std::string postOfficeId() = 0;

  // A named setting of the post office (the limits of mail taken in,
  // engine/TakeIn.h), as text; nullopt when it is not set.
  virtual std::optional<std::string> setting(std::string_view key) = 0;
  virtual void setSetting(std::string_view key, std::string_view value) = 0;
};

}  // namespace postrix::store

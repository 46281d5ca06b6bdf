// ListStore: mailing lists and their members, as the storage interface
// offers them.
//
// A list belongs to an address book by its owner: kPublicListOwner (0) for
// the post office's public lists, a user's entry id for that user's private
// lists. A list's name is one no directory entry holds, nor a list of the
// same book, nor (for a public list) any user's private list, nor (for a
// private list) a public one: letter case aside, by the keys of
// engine/Names.h. A member is a directory entry or another list of the same
// book; it is listed under its name as stored, in (name, id) order with
// ASCII case ignored, and found by its key. List and member ids ascend and
// are never reused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/Types.h"

namespace postrix::store {

class ListStore {
 public:
  virtual ~ListStore() = default;

  virtual std::optional<engine::MailingList> findByName(int64_t owner, std::string_view name) = 0;
  // The list id, if it belongs to owner.
  virtual std::optional<engine::MailingList> findById(int64_t owner, int64_t id) = 0;

  // Up to limit of owner's lists in name order whose names come after
  // afterName, or from the first when afterName is null.
  virtual std::vector<engine::MailingList> page(int64_t owner, const std::string* afterName,
                                                int limit) = 0;

  // Adds a list and answers its id. Throws EngineError(kNameAlreadyPresent)
  // when the name is taken in any case (DirectoryStore::findNameHolder).
  virtual int64_t create(int64_t owner, std::string_view name) = 0;
  // Removes a list with its members, its memberships in other lists and its
  // local addresses.
  virtual void remove(int64_t id) = 0;
  // Removes every list of owner, as remove does.
  virtual void removeOwnedBy(int64_t owner) = 0;

  // Up to limit members of list in (name, id) order after the member
  // (afterName, afterId), or from the first when afterName is null.
  virtual std::vector<engine::ListMember> memberPage(int64_t listId, const std::string* afterName,
                                                     int64_t afterId, int limit) = 0;
  // The member of list named name; a list of that name before an entry.
  virtual std::optional<engine::ListMember> findMember(int64_t listId, std::string_view name) = 0;
  // Adds the entry or the list (exactly one nonzero) as a member named name.
  // Throws EngineError(kNameAlreadyPresent) when it is a member already.
  virtual void addMember(int64_t listId, std::string_view name, int64_t entryId,
                         int64_t sublistId) = 0;
  virtual void removeMember(int64_t memberId) = 0;

  // Who may post to list from outside: kMembers for a list that was never
  // set, or that does not exist.
  virtual engine::ListPosting posting(int64_t listId) = 0;
  virtual void setPosting(int64_t listId, engine::ListPosting posting) = 0;

  // Every member of list in (name, id) order, entries with type and address.
  virtual std::vector<engine::ExpandedMember> expand(int64_t listId) = 0;
};

}  // namespace postrix::store

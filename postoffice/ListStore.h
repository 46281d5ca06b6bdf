// ListStore: the SQL of mailing lists and their members.
//
// A list belongs to an address book by its owner: 0 for the post office's
// public lists, a user's entry id for that user's private lists. A list's
// name is one no directory entry holds, nor a list of the same book, nor (for
// a public list) any user's private list, nor (for a private list) a public
// one: letter case aside, by the keys of Names.h. A member is a directory
// entry or another list of the same book; it is listed under its name as
// stored, in name order (ASCII case ignored), and found by its key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix {

class Connection;

// The lists.owner of the post office's public lists.
inline constexpr int64_t kPublicListOwner = 0;

struct MailingList {
  int64_t id = 0;
  int64_t owner = 0;
  std::string name;
};

struct ListMember {
  int64_t id = 0;  // members.id, which orders members of equal names
  std::string name;
  int64_t entryId = 0;    // the directory entry, or 0
  int64_t sublistId = 0;  // the list, or 0
};

// One member as delivery needs it: a list to expand, or an entry with its
// type and address.
struct ExpandedMember {
  int64_t sublistId = 0;
  int64_t entryId = 0;
  int32_t type = 0;
  std::string address;
};

class ListStore {
 public:
  explicit ListStore(Connection& db) : db_(db) {}

  std::optional<MailingList> findByName(int64_t owner, std::string_view name);
  // The list id, if it belongs to owner.
  std::optional<MailingList> findById(int64_t owner, int64_t id);

  // Up to limit of owner's lists in name order whose names come after
  // afterName, or from the first when afterName is null.
  std::vector<MailingList> page(int64_t owner, const std::string* afterName, int limit);

  // Adds a list and answers its id. Throws EngineError(kNameAlreadyPresent)
  // when the name is taken in any case (see findNameHolder). Call it inside
  // a write transaction.
  int64_t create(int64_t owner, std::string_view name);
  // Removes a list with its members and its memberships in other lists.
  void remove(int64_t id);
  // Removes every list of owner, as remove does.
  void removeOwnedBy(int64_t owner);

  // Up to limit members of list in (name, id) order after the member
  // (afterName, afterId), or from the first when afterName is null.
  std::vector<ListMember> memberPage(int64_t listId, const std::string* afterName, int64_t afterId,
                                     int limit);
  // The member of list named name; a list of that name before an entry.
  std::optional<ListMember> findMember(int64_t listId, std::string_view name);
  // Adds the entry or the list (exactly one nonzero) as a member named name.
  // Throws EngineError(kNameAlreadyPresent) when it is a member already.
  void addMember(int64_t listId, std::string_view name, int64_t entryId, int64_t sublistId);
  void removeMember(int64_t memberId);

  // Every member of list in name order, entries with type and address.
  std::vector<ExpandedMember> expand(int64_t listId);

 private:
  Connection& db_;
};

}  // namespace postrix

// Directory and MailingLists: the post office directory and the address
// books of mailing lists, read by every session and changed by those with
// the right.
//
// Rights: the directory and the public lists are changed by the
// administrator's session alone; a user's private lists by that user's
// session, and no other user ever sees them. A Directory made over a
// PostOffice acts for the post office's owner (postrix-po) and may change
// everything. Listings are reads that do not check that the session's user
// is still there (call Session::checkUser first); every change checks it
// (kUnknownUser), then the right (kPermissionDenied), and commits before it
// returns. Used on its PostOffice's thread (Engine.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"
#include "postoffice/engine/Types.h"

namespace postrix::engine {

class Directory {
 public:
  // The directory as session's user sees it.
  explicit Directory(Session& session) : postOffice_(&session.postOffice()), session_(&session) {}
  // The directory as the post office's owner sees it: every change allowed.
  explicit Directory(PostOffice& postOffice) : postOffice_(&postOffice) {}

  // Throws EngineError(kPermissionDenied) unless this directory may be
  // changed: by the administrator's session, or by the owner.
  void requireChange();

  // Up to limit entries in name order (ASCII case ignored) after the name
  // afterName, or from the first when it is null. Password hashes are not
  // read.
  std::vector<DirectoryEntry> page(const std::string* afterName, int limit);
  // The entry named name (letter case aside), or nullopt.
  std::optional<DirectoryEntry> find(std::string_view name);
  // What holds name, that a new entry would take: an entry or any mailing
  // list (one name belongs to one thing, letter case aside); or nullopt.
  std::optional<NameHolder> nameHolder(std::string_view name);
  // The entry key names. Throws kBadParam when key names nothing,
  // kNameNotFound when there is no such entry.
  DirectoryEntry get(const EntryKey& key);

  // Adds entry and answers its id; a password is hashed first, before the
  // post office is locked. A local user gets its derived address with it
  // (Addresses.h). Throws kPermissionDenied, kNameAlreadyPresent when an
  // entry or a mailing list holds the name in any case.
  int64_t create(const NewEntry& entry);
  // Sets the password of the entry key names. Throws kPermissionDenied,
  // kBadParam, kNameNotFound (before the slow hash is made).
  void setPassword(const EntryKey& key, std::string_view password);
  // Removes the entry key names, with its mailbox, folders, private lists,
  // memberships and addresses; mail queued for it stays queued. Throws kPermissionDenied (for the
  // administrator's own entry too), kBadParam, kNameNotFound.
  void remove(const EntryKey& key);

 private:
  PostOffice* postOffice_;
  Session* session_ = nullptr;
};

class MailingLists {
 public:
  // The post office's public lists, as session's user sees them.
  static MailingLists publicLists(Session& session) {
    return MailingLists(session, kPublicListOwner);
  }
  // The session's user's own lists.
  static MailingLists privateLists(Session& session) {
    return MailingLists(session, session.userId());
  }

  // kPublicListOwner, or the user whose lists these are.
  int64_t owner() const { return owner_; }

  // Throws EngineError(kPermissionDenied) unless the session may change
  // these lists: the public ones the administrator's session, private ones
  // their user's.
  void requireChange();

  // Up to limit lists in name order after afterName, or from the first.
  std::vector<MailingList> page(const std::string* afterName, int limit);
  // The list key names. Throws kBadParam when key names nothing,
  // kNameNotFound when these lists hold no such list.
  MailingList get(const EntryKey& key);
  // Up to limit members of list listId in (name, id) order after the
  // member (afterName, afterId), or from the first when afterName is null.
  std::vector<ListMember> members(int64_t listId, const std::string* afterName, int64_t afterId,
                                  int limit);

  // Adds a list named name and answers its id; a public list gets its
  // derived address with it (Addresses.h). Throws kPermissionDenied,
  // kNameAlreadyPresent when the name is taken in any case: by a directory
  // entry, a list of these lists, or (public and private lists meeting) a
  // public list or, for a public one, any user's private list.
  int64_t create(std::string_view name);
  // Removes the list key names with its members, its memberships and its
  // addresses.
  // Throws kPermissionDenied, kBadParam, kNameNotFound.
  void remove(const EntryKey& key);
  // Adds to the list key names the member named name: a list of these
  // lists of that name, else the directory entry. Throws kPermissionDenied,
  // kNameNotFound (for the list or the member), kGroupMemberIsPostOffice,
  // kNameAlreadyPresent when it is a member already.
  void addMember(const EntryKey& key, std::string_view name);
  // Removes the member named name (a list of that name before an entry).
  // Throws kPermissionDenied, kNameNotFound.
  void removeMember(const EntryKey& key, std::string_view name);

 private:
  MailingLists(Session& session, int64_t owner) : session_(&session), owner_(owner) {}

  Session* session_;
  int64_t owner_;
};

}  // namespace postrix::engine

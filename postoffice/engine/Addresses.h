// Addresses: the post office's mail domain and the local addresses of its
// local users and public mailing lists (engine/Types.h, LocalAddress).
//
// Every local user and every public list gets a primary address when it is
// made, derived from its name (message::deriveLocalPart: "Jane Smith" gives
// jane.smith), numbered where the plain form is taken (jane.smith2, ...;
// aliases count), and loses its addresses when it is removed. More may be
// added as aliases. Local parts are unique across the post office and are
// compared without regard to ASCII letter case; the domain is one for all,
// so changing it changes every local address at once. A private list has
// no address: it is its owner's own address book, which nobody else may
// see or send to. An entry that is not a local user (a gateway) keeps the
// address it was added with (DirectoryEntry::tagText) and has none here.
//
// Rights: anyone may read; changes are made by the administrator's session,
// or by the post office's owner through an Addresses made over a PostOffice
// (postrix-po). Every change checks the session's user (kUnknownUser), then
// the right (kPermissionDenied), and commits before it returns. Used on its
// PostOffice's thread (Engine.h).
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

class Addresses {
 public:
  // The addresses as session's user sees them; changed by the administrator.
  explicit Addresses(Session& session) : postOffice_(&session.postOffice()), session_(&session) {}
  // The addresses as the post office's owner sees them: every change allowed.
  explicit Addresses(PostOffice& postOffice) : postOffice_(&postOffice) {}

  // Throws EngineError(kPermissionDenied) unless addresses may be changed.
  void requireChange();

  // The mail domain in lower case, or nullopt when none is recorded: a
  // post office of an earlier version opened for reading only, or one
  // upgraded on a host whose name is no valid domain (setDomain gives it
  // one).
  std::optional<std::string> domain();
  // Sets the mail domain (ASCII letters to lower case): every local address
  // is on it at once, with its local part as it was. Throws
  // kPermissionDenied, kBadParam when domain is no valid domain
  // (message::isValidDomain).
  void setDomain(std::string_view domain);

  // Up to limit addresses in order of local part, ASCII case aside, after
  // the local part afterLocalPart, or from the first when it is null.
  std::vector<LocalAddress> page(const std::string* afterLocalPart, int limit);
  // The address whose local part is localPart, ASCII case aside.
  std::optional<LocalAddress> findLocalPart(std::string_view localPart);
  // The local address that address (local@domain) names: its
  // domain is the post office's and its local part is held, ASCII case
  // aside in both. nullopt otherwise, and for what is no address of that form.
  std::optional<LocalAddress> resolve(std::string_view address);
  // The local users that mail to address (as resolve takes it) reaches
  // now, in one read: a local user's address reaches that user; a public
  // list's reaches its members as a send expands it (lists inside lists,
  // each member once, loops cut), those that are local users; a list with
  // none reaches no one (an empty answer). nullopt when address is none of
  // the post office's.
  // Mail to postmaster@ and abuse@ of the domain (RFC 5321 4.5.1, RFC
  // 2142; any letter case) that no address holds reaches the postmaster
  // (postmaster()); with none it is none of the post office's (nullopt).
  std::optional<std::vector<int64_t>> localUsersReached(std::string_view address);
  // What mail to address reaches now, in the same one read: the local
  // users as localUsersReached gives them, and the public list when
  // address is one's. nullopt as localUsersReached.
  struct Reach {
    std::vector<int64_t> users;
    int64_t listId = 0;    // the public list's, or 0
    std::string listName;  // its name as stored
  };
  std::optional<Reach> reach(std::string_view address);

  // Who may post to the public list named name (letter case aside) from
  // outside. Throws kNameNotFound when no public list has the name.
  ListPosting listPosting(std::string_view name);
  // Sets it, and answers the list as stored. Throws kPermissionDenied,
  // kNameNotFound as listPosting.
  MailingList setListPosting(std::string_view name, ListPosting posting);
  // Whether mail from sender (an envelope address; empty for a bounce) may
  // reach the public list listId from outside, by the list's setting:
  // kOpen lets anyone post; kMembers (the default) lets the post office's
  // own addresses (resolve) and the list's members as a send expands it
  // (lists inside lists): local users by any of their addresses, other
  // entries by the address they were added with, letter case aside. The
  // sender is the one the peer gives: a server that must trust it no more
  // than that should say so to its users.
  bool mayPostToList(int64_t listId, std::string_view sender);

  // The entry id of the local user who receives mail to postmaster@ and
  // abuse@ of the domain, as the settings record it (kPostmasterSetting),
  // or nullopt when none is recorded. The entry may be gone or no longer a
  // local user: problems() reports that.
  std::optional<int64_t> postmasterId();
  // The local user who receives it now, or nullopt when nobody does.
  std::optional<DirectoryEntry> postmaster();
  // Makes the local user named name (letter case aside) the postmaster and
  // answers its entry. Throws kPermissionDenied, kNameNotFound when no
  // entry has the name, kBadParam when it is not a local user.
  DirectoryEntry setPostmaster(std::string_view name);
  // The addresses of the local user or public list named name (letter case
  // aside, as names are): its primary first, then its aliases oldest
  // first. Throws kNameNotFound when no entry or public list has the name,
  // kBadParam when the entry is not a local user.
  std::vector<LocalAddress> of(std::string_view name);
  // The primary address of holder as local@domain, or nullopt when it has
  // none (an entry that is not a local user, a private list) or no domain
  // is recorded: the address mail from and to it is written with.
  std::optional<std::string> primaryAddress(const AddressHolder& holder);

  // Gives the local user or public list named name the primary address
  // localPart in place of its old one, and answers it as now stored. Throws kPermissionDenied,
  // kNameNotFound and kBadParam as of(), kBadParam when localPart is no
  // valid local part (message::isValidLocalPart), kNameAlreadyPresent when
  // another address (an alias of its own too) holds it, ASCII case aside.
  LocalAddress setAddress(std::string_view name, std::string_view localPart);
  // Adds localPart as an alias of the local user or public list named name
  // and answers it. Throws as setAddress, and kNameAlreadyPresent when any
  // address holds it.
  LocalAddress addAlias(std::string_view name, std::string_view localPart);
  // Removes the alias localPart (ASCII case aside) of the local user or
  // public list named name, and answers it as it was. Throws
  // kPermissionDenied, kNameNotFound and
  // kBadParam as of(), kNameNotFound when it holds no such alias, kBadParam
  // when localPart is its primary address (which is changed, never removed).
  LocalAddress removeAlias(std::string_view name, std::string_view localPart);

  // Whether the post office keeps addresses: false only for one made by an
  // earlier version of the engine that is opened for reading only, and so
  // not yet upgraded (it gets its domain and addresses when it is first
  // opened for writing). Such a post office lists no address.
  bool kept();

  // The rules of addresses that PostOffice::check applies, one line per
  // problem: a mail domain is recorded and valid; a local user receives
  // postmaster@ and abuse@ (postmaster()); every local user and
  // public list has a primary address; every address is a valid local part
  // and belongs to a local user or a public list. (That each belongs to
  // something that exists and is held once, the store's own check tells.)
  // Nothing on a post office that keeps no addresses.
  std::vector<std::string> problems();

  // For the engine's own classes, inside the write transaction that makes
  // the holder named name: gives it the first local part derived from name
  // (message::deriveLocalPart, attempts 1, 2, ...) that no address holds.
  static void giveDerivedAddress(store::Store& store, const AddressHolder& holder,
                                 std::string_view name);

 private:
  PostOffice* postOffice_;
  Session* session_ = nullptr;
};

// The mail domain a new post office gets by default: the host's name as
// gethostname gives it, in lower case. It may be no valid domain
// (message::isValidDomain), and PostOffice::create then refuses it.
std::string hostMailDomain();

}  // namespace postrix::engine

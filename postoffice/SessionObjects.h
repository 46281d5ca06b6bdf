// The handle objects of signing on: a session, the mailbox container opened
// in it and its address books. Messages and drafts add their own kinds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "postoffice/HandleTable.h"
#include "postoffice/ListingCursor.h"
#include "postoffice/MessageListing.h"
#include "postoffice/ReadAhead.h"
#include "postoffice/engine/PostOffice.h"

namespace postrix {

// A signed-on session: the post office and the directory entry signed on as.
// The entry may be removed while the session is open; PostOfficeService::
// signedOn checks that it still exists.
class SessionObject : public HandleObject {
 public:
  SessionObject(std::shared_ptr<PostOffice> postOffice, int64_t entryId)
      : HandleObject(0), postOffice_(std::move(postOffice)), entryId_(entryId) {}

  PostOffice& postOffice() const { return *postOffice_; }
  int64_t entryId() const { return entryId_; }
  // Taken before the user's entry was last found in the directory.
  CommitMark& userSeen() { return userSeen_; }

 private:
  std::shared_ptr<PostOffice> postOffice_;
  int64_t entryId_;
  CommitMark userSeen_;
};

// A user's mailbox, opened with a null container name.
class ContainerObject : public HandleObject {
 public:
  ContainerObject(Handle session, int64_t ownerId) : HandleObject(session), ownerId_(ownerId) {}

  // entries.id of the mailbox's owner.
  int64_t ownerId() const { return ownerId_; }
  // The batch of the listing in progress (MailboxOps.cpp).
  MessageListing& listing() { return listing_; }

 private:
  int64_t ownerId_;
  MessageListing listing_;
};

// One of the address books a session can open.
enum class AddressBookKind {
  kDirectory,     // "": the post office directory
  kPublicLists,   // "PO_PUBLIC": the post office's mailing lists
  kPrivateLists,  // "PO_PRIVATE": the signed-on user's own mailing lists
};

class AddressBookObject : public HandleObject {
 public:
  AddressBookObject(Handle session, AddressBookKind kind, int64_t ownerId)
      : HandleObject(session), kind_(kind), ownerId_(ownerId) {}

  AddressBookKind kind() const { return kind_; }
  // entries.id of the session's user.
  int64_t ownerId() const { return ownerId_; }
  // The lists.owner value of this book's mailing lists: 0 for the public
  // lists, the user's entry id for the private ones.
  int64_t listOwner() const { return kind_ == AddressBookKind::kPrivateLists ? ownerId_ : 0; }

  // The cursors of the listings made through this handle.
  ListingCursors& cursors() { return cursors_; }
  // The rows the latest listing through this handle read beyond its page.
  ReadAhead& readAhead() { return readAhead_; }

 private:
  AddressBookKind kind_;
  int64_t ownerId_;
  ListingCursors cursors_;
  ReadAhead readAhead_;
};

}  // namespace postrix

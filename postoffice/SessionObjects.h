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
#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"

namespace postrix {

// A signed-on session: the engine's session over the post office it was
// signed on to. The user may be removed while the session is open;
// PostOfficeService::signedOn checks that it still exists.
class SessionObject : public HandleObject {
 public:
  SessionObject(std::shared_ptr<engine::PostOffice> postOffice, int64_t entryId)
      : HandleObject(0), postOffice_(std::move(postOffice)), session_(*postOffice_, entryId) {}

  engine::PostOffice& postOffice() const { return *postOffice_; }
  engine::Session& session() { return session_; }
  int64_t entryId() const { return session_.userId(); }

 private:
  std::shared_ptr<engine::PostOffice> postOffice_;
  engine::Session session_;
};

// A user's mailbox, opened with a null container name.
class ContainerObject : public HandleObject {
 public:
  ContainerObject(Handle session, engine::Session& owner)
      : HandleObject(session), mailbox_(owner) {}

  engine::Mailbox& mailbox() { return mailbox_; }
  // The entry id of the mailbox's owner.
  int64_t ownerId() const { return mailbox_.owner(); }
  // The batch of the listing in progress (MailboxOps.cpp).
  MessageListing& listing() { return listing_; }

 private:
  engine::Mailbox mailbox_;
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
  // The entry id of the session's user.
  int64_t ownerId() const { return ownerId_; }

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

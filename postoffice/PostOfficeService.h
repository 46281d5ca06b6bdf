// PostOfficeService: the seam's adapter, the MessagingService that serves
// post offices through the engine's API (postoffice/engine/Engine.h).
//
// It only translates: handles to the engine's objects, the seam's records,
// selectors and fixed-width buffers to the engine's types and back, and the
// engine's conditions (Errc) to StatusCodes. What a post office does is the
// engine's; the adapter adds the seam's paging (a few rows per call, served
// from batches while nothing changed) and its order of checks.
//
// The operations are members of PostOfficeService, defined by area across
// several files: SessionOps.cpp (lifecycle, sessions, opening containers and
// address books), MailboxOps.cpp (reading and keeping a mailbox),
// DraftOps.cpp (composing and sending), AddressBookOps.cpp (directory
// entries and mailing lists), GroupMemberOps.cpp (mailing-list members).
// Each operation runs its body through run(), which answers
// kNotInitialized outside Initialize/Terminate and turns every exception into
// a status, so nothing ever throws out of the seam.
//
// The service is the process's one (as the seam's session table is): it
// serves the thread that uses the commands, and keeps one engine connection
// per post office however many sessions are signed on there.
#pragma once

#include <map>
#include <memory>
#include <new>
#include <string>

#include "postoffice/HandleTable.h"
#include "postoffice/SessionObjects.h"
#include "postoffice/engine/Error.h"
#include "service/MessagingService.h"

namespace postrix {

// The status the seam answers for an engine condition.
StatusCode statusFor(engine::Errc code);
// The seam's word for a reason (kReasonReadOnly, ...), or nullptr for none.
const char* reasonWord(engine::Reason reason);

class PostOfficeService : public MessagingService {
 public:
  PostOfficeService() = default;
  PostOfficeService(const PostOfficeService&) = delete;
  PostOfficeService& operator=(const PostOfficeService&) = delete;

  // SessionOps.cpp
  StatusCode Initialize() override;
  StatusCode Terminate() override;
  StatusCode QueryCapability(uint32_t selector, uint32_t size, void* buffer) override;
  StatusCode OpenSession(const char* path, const char* name, const char* password, uint32_t mode,
                         uint32_t flags, Handle* session) override;
  StatusCode CloseSession(Handle session) override;
  StatusCode GetSessionEntity(Handle session, EntityRecord* entity) override;
  StatusCode GetSessionAttributes(Handle session, uint32_t count,
                                  AttributeDescriptor* descriptors) override;
  StatusCode OpenMessageContainer(Handle session, const char* name, Handle* container) override;
  StatusCode CloseMessageContainer(Handle container) override;
  StatusCode OpenAddressBook(Handle session, const char* name, Handle* book) override;
  StatusCode CloseAddressBook(Handle book) override;

  // MailboxOps.cpp
  StatusCode QueryUnreadCount(Handle container, int32_t* count) override;
  StatusCode EnumerateMessages(Handle container, Position* position, uint32_t one, uint32_t count,
                               AttributeDescriptor* descriptors, uint16_t* rowCount,
                               uint32_t filterSelector, const char* filterValue, uint32_t flag,
                               uint16_t* more) override;
  StatusCode EnumerateFolderNames(Handle container, uint32_t selector, Position* position,
                                  uint32_t one, uint32_t nameSize, char* names, uint16_t* rowCount,
                                  uint16_t* more) override;
  StatusCode MarkMessageRead(Handle container, MessageRef message) override;
  StatusCode RemoveMessage(Handle container, MessageRef message) override;
  StatusCode MoveMessageToFolder(Handle container, MessageRef message, const char* folder) override;
  StatusCode OpenMessage(Handle container, MessageRef ref, uint32_t zero, Handle* message) override;
  StatusCode CloseMessage(Handle message) override;
  StatusCode EnumerateMessageItems(Handle message, Position* position, uint32_t one,
                                   uint16_t* rowCount, ItemRecord* item, uint32_t selector,
                                   uint32_t zero, uint16_t* more) override;
  StatusCode GetMessageItem(Handle message, ItemRef item, const char* typeName, uint32_t flag,
                            ItemDataDescriptor* data) override;

  // DraftOps.cpp
  StatusCode CreateMessage(Handle session, const char* type, Handle* draft) override;
  StatusCode CreateDerivedMessage(Handle message, uint32_t kind, uint32_t flag,
                                  Handle* draft) override;
  StatusCode SetMessageHeader(Handle draft, uint32_t selector, uint32_t size,
                              const void* value) override;
  StatusCode SetMessageRecipient(Handle draft, uint32_t kind,
                                 const RecipientRecord* recipient) override;
  StatusCode SetMessageItem(Handle draft, uint32_t itemClass, const char* typeName, uint32_t flag,
                            const char* itemName, const ItemDataDescriptor* data) override;
  StatusCode SendMessage(Handle draft, uint32_t zero1, uint32_t zero2) override;

  // AddressBookOps.cpp
  StatusCode EnumerateAddressBookEntries(Handle book, EntryRef entry, const char* name,
                                         Position* position, uint32_t one, uint32_t count,
                                         AttributeDescriptor* descriptors, uint16_t* rowCount,
                                         uint32_t entryClass, uint32_t zero,
                                         uint16_t* more) override;
  StatusCode GetEntryAttributes(Handle book, EntryRef entry, const char* name, uint32_t count,
                                AttributeDescriptor* descriptors) override;
  StatusCode CreateEntry(Handle book, uint32_t entryClass, uint16_t count,
                         const AttributeDescriptor* descriptors) override;
  StatusCode UpdateEntryAttributes(Handle book, EntryRef entry, const char* name, uint32_t count,
                                   const AttributeDescriptor* descriptors) override;
  StatusCode RemoveEntry(Handle book, EntryRef entry, const char* name) override;

  // GroupMemberOps.cpp
  StatusCode EnumerateGroupMembers(Handle book, EntryRef entry, const char* group,
                                   Position* position, uint32_t one, uint32_t count,
                                   AttributeDescriptor* descriptors, uint16_t* rowCount,
                                   uint16_t* more) override;
  StatusCode AddGroupMember(Handle book, EntryRef entry, const char* group,
                            const EntityRecord* member) override;
  StatusCode RemoveGroupMember(Handle book, EntryRef entry, const char* group,
                               const EntityRecord* member) override;

  const char* StatusReason(StatusCode status) override {
    return lastReason_ && status == lastStatus_ ? lastReason_ : nullptr;
  }

  // Whether Initialize has been called more often than Terminate.
  bool initialized() const { return initCount_ > 0; }

 protected:
  // Runs body, which answers a StatusCode, once the service is initialised;
  // any exception becomes its status: ServiceError its own, EngineError the
  // status of its condition (statusFor) and its reason kept for
  // StatusReason, std::bad_alloc kInsufficientMemory, anything else
  // kDatabaseInaccessible.
  template <typename Body>
  StatusCode run(Body&& body) noexcept {
    lastReason_ = nullptr;
    if (initCount_ == 0) return kNotInitialized;
    try {
      return body();
    } catch (const ServiceError& error) {
      return error.status();
    } catch (const engine::EngineError& error) {
      lastStatus_ = statusFor(error.code());
      lastReason_ = reasonWord(error.reason());
      return lastStatus_;
    } catch (const std::bad_alloc&) {
      return kInsufficientMemory;
    } catch (...) {
      return kDatabaseInaccessible;
    }
  }

  // The open session under handle whose user is still in the directory.
  // Throws kInvalidObject for a bad handle, kUnknownUser once the user has
  // been removed.
  SessionObject& signedOn(Handle session);
  // The session an object was opened in, checked as signedOn does.
  SessionObject& sessionOf(const HandleObject& object) { return signedOn(object.session()); }
  // The session an object was opened in, without the check that its user
  // still exists: for answers served from rows read a moment before, when
  // the check was made.
  SessionObject& openerOf(const HandleObject& object) {
    return handles_.get<SessionObject>(object.session());
  }

  // The engine's connection to the post office at path: the one this
  // service has open there already, else a new one.
  std::shared_ptr<engine::PostOffice> connect(const char* path);

  HandleTable& handles() { return handles_; }

 private:
  HandleTable handles_;
  int initCount_ = 0;
  // The post offices open in this service, by the key of their location.
  // Entries expire when the last session lets go of their connection.
  std::map<std::string, std::weak_ptr<engine::PostOffice>> postOffices_;
  // The failure of the last operation run, when it gave a reason.
  StatusCode lastStatus_ = kSuccess;
  const char* lastReason_ = nullptr;
};

// The process's one post office engine.
MessagingService& postOfficeEngine();

}  // namespace postrix

// The post office engine: the MessagingService that serves post office
// folders from their SQLite databases.
//
// The operations are members of PostOfficeService, defined by area across
// several files: SessionOps.cpp (lifecycle, sessions, opening containers and
// address books), MailboxOps.cpp (reading and keeping a mailbox),
// DraftOps.cpp (composing and sending), AddressBookOps.cpp (directory
// entries and mailing lists), GroupMemberOps.cpp (mailing-list members).
// Each operation runs its body through run(), which answers
// kNotInitialized outside Initialize/Terminate and turns every exception into
// a status, so nothing ever throws out of the engine.
#pragma once

#include <filesystem>
#include <new>

#include "postoffice/EngineError.h"
#include "postoffice/HandleTable.h"
#include "postoffice/SessionObjects.h"
#include "postoffice/SpaceReserve.h"
#include "service/MessagingService.h"

namespace postrix {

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
  // any exception becomes its status: EngineError its own (and its reason
  // is kept for StatusReason), std::bad_alloc kInsufficientMemory, anything
  // else kDatabaseInaccessible.
  template <typename Body>
  StatusCode run(Body&& body) noexcept {
    lastReason_ = nullptr;
    if (initCount_ == 0) return kNotInitialized;
    try {
      return body();
    } catch (const EngineError& error) {
      lastStatus_ = error.status();
      lastReason_ = error.reason();
      return error.status();
    } catch (const std::bad_alloc&) {
      return kInsufficientMemory;
    } catch (...) {
      return kDatabaseInaccessible;
    }
  }

  // As run, for an operation on handle that frees space (removing a
  // message or an entry). One that fails for a full disk runs once more
  // after the post office of handle's session released its space reserve;
  // one that worked makes the reserve whole again where there is room (see
  // SpaceReserve.h). body must leave nothing changed when it fails.
  template <typename Body>
  StatusCode runFreeingSpace(Handle handle, Body&& body) noexcept {
    StatusCode status = run(body);
    if (status == kDiskFull) {
      const std::filesystem::path* directory = postOfficeDirectoryOf(handle);
      if (directory && SpaceReserve(*directory).release()) status = run(body);
    }
    if (status == kSuccess) {
      if (const std::filesystem::path* directory = postOfficeDirectoryOf(handle)) {
        SpaceReserve(*directory).restore();
      }
    }
    return status;
  }

  // The folder of the post office of handle's session (handle may be the
  // session); null when handle is not open.
  const std::filesystem::path* postOfficeDirectoryOf(Handle handle) noexcept;

  // The open session under handle whose user is still in the directory.
  // Throws kInvalidObject for a bad handle, kUnknownUser once the user has
  // been removed.
  SessionObject& signedOn(Handle session);
  // The session an object was opened in, checked as signedOn does.
  SessionObject& sessionOf(const HandleObject& object) { return signedOn(object.session()); }
  // The database of the session an object was opened in, without the check
  // that its user still exists: for answers served from rows read a moment
  // before, when the check was made.
  Connection& connectionOf(const HandleObject& object) {
    return handles_.get<SessionObject>(object.session()).postOffice().db();
  }

  HandleTable& handles() { return handles_; }

 private:
  HandleTable handles_;
  int initCount_ = 0;
  // The failure of the last operation run, when it gave a reason.
  StatusCode lastStatus_ = kSuccess;
  const char* lastReason_ = nullptr;
};

// The process's one post office engine.
MessagingService& postOfficeEngine();

}  // namespace postrix

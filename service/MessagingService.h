// MessagingService: the seam between the Tcl commands and the post office.
//
// Every operation the commands make on a post office goes through this
// interface, so tests can put a scripted double in place of the engine.
// Operations return a StatusCode (0 for success) and never throw. Output
// arguments are written only on success unless a contract says otherwise.
//
// Threading: the commands call the service from one thread, one operation at
// a time; an implementation need not be reentrant. Handles are 32-bit values
// that stay meaningful only within the process that received them.
//
// Paging: a listing passes a Position that the caller zeroes before its first
// call and that only the service changes, a 16-bit row count that goes in as
// the most rows wanted and comes back as the rows given, and a 16-bit "more"
// flag that is nonzero while further rows remain.
#pragma once

#include <cstdint>

#include "service/Records.h"
#include "service/StatusCode.h"

namespace postrix {

class MessagingService {
 public:
  virtual ~MessagingService() = default;

  // --- Service lifecycle -------------------------------------------------

  // Starts the service for this process. Calls are counted: each successful
  // Initialize is matched by one Terminate.
  virtual StatusCode Initialize() = 0;
  // Releases one Initialize. After the last one every operation fails with
  // the "not initialised" status until the next Initialize.
  virtual StatusCode Terminate() = 0;
  // Writes the capability named by selector into buffer, at most size bytes:
  // 106 a 32-bit version number, 72 a NUL-terminated text.
  virtual StatusCode QueryCapability(uint32_t selector, uint32_t size, void* buffer) = 0;

  // --- Sessions ----------------------------------------------------------

  // Signs on to the post office at path as name with password; mode and
  // flags (100 and 16) are passed as the commands pass them. On success
  // stores the session handle in *session.
  virtual StatusCode OpenSession(const char* path, const char* name, const char* password,
                                 uint32_t mode, uint32_t flags, Handle* session) = 0;
  // Closes a session and every handle opened in it.
  virtual StatusCode CloseSession(Handle session) = 0;
  // Fills *entity with the entity the session is signed on as.
  virtual StatusCode GetSessionEntity(Handle session, EntityRecord* entity) = 0;
  // Fills the session attributes the descriptors name (302: administrator).
  virtual StatusCode GetSessionAttributes(Handle session, uint32_t count,
                                          AttributeDescriptor* descriptors) = 0;

  // --- Message containers ------------------------------------------------

  // Opens the container name (null: the session's own mailbox).
  virtual StatusCode OpenMessageContainer(Handle session, const char* name, Handle* container) = 0;
  virtual StatusCode CloseMessageContainer(Handle container) = 0;
  // Stores the number of unread messages of the inbox in *count.
  virtual StatusCode QueryUnreadCount(Handle container, int32_t* count) = 0;
  // Lists messages of the category filterSelector (58 inbox, 23 drafts,
  // 83 log, 256 the folder named by filterValue) in arrival order. Writes
  // rows 0..*rowCount-1 of every descriptor's row array; never more rows
  // than *rowCount asked for.
  virtual StatusCode EnumerateMessages(Handle container, Position* position, uint32_t one,
                                       uint32_t count, AttributeDescriptor* descriptors,
                                       uint16_t* rowCount, uint32_t filterSelector,
                                       const char* filterValue, uint32_t flag, uint16_t* more) = 0;
  // Lists folder names, one NUL-terminated name per row of nameSize bytes.
  virtual StatusCode EnumerateFolderNames(Handle container, uint32_t selector, Position* position,
                                          uint32_t one, uint32_t nameSize, char* names,
                                          uint16_t* rowCount, uint16_t* more) = 0;
  virtual StatusCode MarkMessageRead(Handle container, MessageRef message) = 0;
  virtual StatusCode RemoveMessage(Handle container, MessageRef message) = 0;
  // Moves a message into the named folder, creating the folder if needed.
  virtual StatusCode MoveMessageToFolder(Handle container, MessageRef message,
                                         const char* folder) = 0;

  // --- Messages ----------------------------------------------------------

  // Opens a message of the container; stores its handle in *message.
  virtual StatusCode OpenMessage(Handle container, MessageRef ref, uint32_t zero,
                                 Handle* message) = 0;
  // Closes a received message or discards a draft.
  virtual StatusCode CloseMessage(Handle message) = 0;
  // Lists a message's items, one per call into *item.
  virtual StatusCode EnumerateMessageItems(Handle message, Position* position, uint32_t one,
                                           uint16_t* rowCount, ItemRecord* item, uint32_t selector,
                                           uint32_t zero, uint16_t* more) = 0;
  // Copies an item's content into data->data (at most data->size bytes) or
  // into the file data->fileName.
  virtual StatusCode GetMessageItem(Handle message, ItemRef item, const char* typeName,
                                    uint32_t flag, ItemDataDescriptor* data) = 0;

  // --- Drafts ------------------------------------------------------------

  // Creates a new draft of the given type ("PO_MAIL") in the session.
  virtual StatusCode CreateMessage(Handle session, const char* type, Handle* draft) = 0;
  // Creates a reply (77) or forward (33) draft from a received message.
  virtual StatusCode CreateDerivedMessage(Handle message, uint32_t kind, uint32_t flag,
                                          Handle* draft) = 0;
  // Sets a header of a draft (91: the subject, size bytes at value).
  virtual StatusCode SetMessageHeader(Handle draft, uint32_t selector, uint32_t size,
                                      const void* value) = 0;
  // Adds a recipient to a draft; the name is resolved now.
  virtual StatusCode SetMessageRecipient(Handle draft, uint32_t kind,
                                         const RecipientRecord* recipient) = 0;
  // Adds an item to a draft from memory or from a file.
  virtual StatusCode SetMessageItem(Handle draft, uint32_t itemClass, const char* typeName,
                                    uint32_t flag, const char* itemName,
                                    const ItemDataDescriptor* data) = 0;
  // Sends a draft. On success the draft is gone; on failure it stays open.
  virtual StatusCode SendMessage(Handle draft, uint32_t zero1, uint32_t zero2) = 0;

  // --- Address books -----------------------------------------------------

  // Opens the address book name: "" the directory, "PO_PUBLIC" the post
  // office's mailing lists, "PO_PRIVATE" the session user's own lists.
  virtual StatusCode OpenAddressBook(Handle session, const char* name, Handle* book) = 0;
  virtual StatusCode CloseAddressBook(Handle book) = 0;
  // Lists entries of entryClass (26 directory entries, 38 mailing lists) in
  // name order.
  virtual StatusCode EnumerateAddressBookEntries(Handle book, EntryRef entry, const char* name,
                                                 Position* position, uint32_t one, uint32_t count,
                                                 AttributeDescriptor* descriptors,
                                                 uint16_t* rowCount, uint32_t entryClass,
                                                 uint32_t zero, uint16_t* more) = 0;
  // Lists the members of the mailing list group in name order.
  virtual StatusCode EnumerateGroupMembers(Handle book, EntryRef entry, const char* group,
                                           Position* position, uint32_t one, uint32_t count,
                                           AttributeDescriptor* descriptors, uint16_t* rowCount,
                                           uint16_t* more) = 0;
  // Reads attributes of one entry named by reference or, with entry 0, by name.
  virtual StatusCode GetEntryAttributes(Handle book, EntryRef entry, const char* name,
                                        uint32_t count, AttributeDescriptor* descriptors) = 0;
  virtual StatusCode CreateEntry(Handle book, uint32_t entryClass, uint16_t count,
                                 const AttributeDescriptor* descriptors) = 0;
  virtual StatusCode UpdateEntryAttributes(Handle book, EntryRef entry, const char* name,
                                           uint32_t count,
                                           const AttributeDescriptor* descriptors) = 0;
  virtual StatusCode RemoveEntry(Handle book, EntryRef entry, const char* name) = 0;
  virtual StatusCode AddGroupMember(Handle book, EntryRef entry, const char* group,
                                    const EntityRecord* member) = 0;
  virtual StatusCode RemoveGroupMember(Handle book, EntryRef entry, const char* group,
                                       const EntityRecord* member) = 0;

  // --- Diagnostics -------------------------------------------------------

  // The reason word (kReasonReadOnly, kReasonPermissionDenied) that the last
  // operation gave with its failure, when that failure was status; nullptr
  // when it gave none, answered another status, or succeeded. A service
  // that gives no reasons need not override it.
  virtual const char* StatusReason(StatusCode status) {
    (void)status;
    return nullptr;
  }
};

// The process's service: the post office engine unless a test has put
// another in its place. Never null.
MessagingService& messagingService();

// Puts service in place of the engine for this process (null: back to the
// engine). The caller keeps ownership and keeps it alive while in use.
void setMessagingService(MessagingService* service);

}  // namespace postrix

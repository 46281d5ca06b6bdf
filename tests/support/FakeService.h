// FakeService: a recording double of the messaging service for the command
// tests.
//
// Every operation appends one readable line to calls() ("CloseSession 7"),
// then answers: through its hook when the test set one (onOpenSession, ...),
// otherwise with the next status queued for it by failNext(), otherwise 0.
// Output handles default to fresh numbers from 100 up; listings default to
// no rows and no "more" flag.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "service/MessagingService.h"

namespace postrix::testing {

// Stands in for the messaging service so that a command test can script the service's answers and
// then read back what the command asked for. A test prepares an answer with a hook, which can also
// fill outputs, or with failNext(), which gives a bare status; it then runs the command and checks
// calls() or callsOf(). The log, the queued statuses and the handle counter belong to the object
// and carry over between calls, so later steps of a test see what earlier ones left. TclHarness
// holds the fake by reference, so the fake must outlive it.
class FakeService : public MessagingService {
 public:
  FakeService();
  ~FakeService() override;

  // Lines recorded so far, one per operation, oldest first.
  const std::vector<std::string>& calls() const { return calls_; }
  // Empties the log alone: queued statuses, hooks and nextHandle stay, so a failure queued before
  // the clear still waits for its operation.
  void clearCalls() { calls_.clear(); }
  // The recorded lines whose operation name is op.
  std::vector<std::string> callsOf(const std::string& op) const;
  // Queues status for the next call of op (after any queued earlier).
  void failNext(const std::string& op, StatusCode status) { queued_[op].push_back(status); }
  // Handle the next output operation will hand out.
  Handle nextHandle = 100;

  // Hooks, one per operation: when set they decide the answer.
  std::function<StatusCode()> onInitialize, onTerminate;
  std::function<StatusCode(uint32_t, uint32_t, void*)> onQueryCapability;
  // The signature leaves out mode and flags, so a hook cannot choose its answer by them.
  std::function<StatusCode(const char*, const char*, const char*, Handle*)> onOpenSession;
  // The hook fills the caller's record in place. TclHarness::openSession zeroes it first, so
  // fields it does not set hold no stale bytes.
  std::function<StatusCode(Handle, EntityRecord*)> onGetSessionEntity;
  // The hook answers by writing to the memory a descriptor's address points at, as
  // TclHarness::openSession does with d[0].address. What it writes must fit the caller's buffer.
  std::function<StatusCode(Handle, uint32_t, AttributeDescriptor*)> onGetSessionAttributes;
  std::function<StatusCode(Handle, int32_t*)> onQueryUnreadCount;
  // Without a hook the listing is empty, so a test that needs rows writes them through the
  // descriptors and sets the row count (first uint16_t pointer) and the more flag (last one).
  std::function<StatusCode(Handle, Position*, uint32_t, AttributeDescriptor*, uint16_t*, uint32_t,
                           const char*, uint32_t, uint16_t*)>
      onEnumerateMessages;
  // Carries one of the override's three integers. The last two parameters share a type, so a hook
  // that swaps the row count and the more flag still compiles.
  std::function<StatusCode(Handle, Position*, uint32_t, char*, uint16_t*, uint16_t*)>
      onEnumerateFolderNames;
  std::function<StatusCode(Handle, MessageRef, Handle*)> onOpenMessage;
  // No uint32_t reaches this hook, so it cannot tell which selector the command passed.
  std::function<StatusCode(Handle, Position*, uint16_t*, ItemRecord*, uint16_t*)>
      onEnumerateMessageItems;
  std::function<StatusCode(Handle, ItemRef, const char*, uint32_t, ItemDataDescriptor*)>
      onGetMessageItem;
  // Leaves out itemClass. The data descriptor is const because here the command supplies the
  // content and the hook can only inspect it.
  std::function<StatusCode(Handle, const char*, uint32_t, const char*, const ItemDataDescriptor*)>
      onSetMessageItem;
  // Carries two of the override's four integers, so a hook does not see the whole call.
  std::function<StatusCode(Handle, EntryRef, const char*, Position*, uint32_t, AttributeDescriptor*,
                           uint16_t*, uint32_t, uint16_t*)>
      onEnumerateAddressBookEntries;
  std::function<StatusCode(Handle, EntryRef, const char*, Position*, uint32_t, AttributeDescriptor*,
                           uint16_t*, uint16_t*)>
      onEnumerateGroupMembers;
  std::function<StatusCode(Handle, EntryRef, const char*, uint32_t, AttributeDescriptor*)>
      onGetEntryAttributes;
  // The count is 16 bits wide, unlike the 32-bit counts of the other descriptor calls; a lambda
  // declared with the wider type still converts without complaint.
  std::function<StatusCode(Handle, uint32_t, uint16_t, const AttributeDescriptor*)> onCreateEntry;

  // MessagingService
  StatusCode Initialize() override;
  StatusCode Terminate() override;
  StatusCode QueryCapability(uint32_t selector, uint32_t size, void* buffer) override;
  StatusCode OpenSession(const char* path, const char* name, const char* password, uint32_t mode,
                         uint32_t flags, Handle* session) override;
  // Has no hook, so a test makes it fail through failNext("CloseSession", status).
  StatusCode CloseSession(Handle session) override;
  StatusCode GetSessionEntity(Handle session, EntityRecord* entity) override;
  StatusCode GetSessionAttributes(Handle session, uint32_t count,
                                  AttributeDescriptor* descriptors) override;
  // Sessions, containers, messages, drafts and address books draw on one counter: from nextHandle
  // 100, opening a session and then a container gives 100 and 101. By default a number in the log
  // therefore names one object, whatever its kind.
  StatusCode OpenMessageContainer(Handle session, const char* name, Handle* container) override;
  StatusCode CloseMessageContainer(Handle container) override;
  StatusCode QueryUnreadCount(Handle container, int32_t* count) override;
  StatusCode EnumerateMessages(Handle container, Position* position, uint32_t one, uint32_t count,
                               AttributeDescriptor* descriptors, uint16_t* rowCount,
                               uint32_t filterSelector, const char* filterValue, uint32_t flag,
                               uint16_t* more) override;
  StatusCode EnumerateFolderNames(Handle container, uint32_t selector, Position* position,
                                  uint32_t one, uint32_t nameSize, char* names, uint16_t* rowCount,
                                  uint16_t* more) override;
  // Marking, removing and moving have no hooks, and the fake keeps no mailbox. The recorded line
  // is the evidence of the change, and a later listing still answers whatever its own hook says.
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
  StatusCode OpenAddressBook(Handle session, const char* name, Handle* book) override;
  StatusCode CloseAddressBook(Handle book) override;
  StatusCode EnumerateAddressBookEntries(Handle book, EntryRef entry, const char* name,
                                         Position* position, uint32_t one, uint32_t count,
                                         AttributeDescriptor* descriptors, uint16_t* rowCount,
                                         uint32_t entryClass, uint32_t zero,
                                         uint16_t* more) override;
  StatusCode EnumerateGroupMembers(Handle book, EntryRef entry, const char* group,
                                   Position* position, uint32_t one, uint32_t count,
                                   AttributeDescriptor* descriptors, uint16_t* rowCount,
                                   uint16_t* more) override;
  StatusCode GetEntryAttributes(Handle book, EntryRef entry, const char* name, uint32_t count,
                                AttributeDescriptor* descriptors) override;
  StatusCode CreateEntry(Handle book, uint32_t entryClass, uint16_t count,
                         const AttributeDescriptor* descriptors) override;
  // Has no hook, unlike CreateEntry, so a test checks the descriptors sent here through the
  // recorded line.
  StatusCode UpdateEntryAttributes(Handle book, EntryRef entry, const char* name, uint32_t count,
                                   const AttributeDescriptor* descriptors) override;
  StatusCode RemoveEntry(Handle book, EntryRef entry, const char* name) override;
  StatusCode AddGroupMember(Handle book, EntryRef entry, const char* group,
                            const EntityRecord* member) override;
  StatusCode RemoveGroupMember(Handle book, EntryRef entry, const char* group,
                               const EntityRecord* member) override;

 private:
  void record(std::string line) { calls_.push_back(std::move(line)); }
  // The queued status for op, or 0.
  StatusCode queued(const std::string& op);
  // Hands out a fresh handle into *out when status is 0.
  StatusCode handOut(StatusCode status, Handle* out);

  // calls() returns a reference to this vector, so a test that keeps it sees later lines too, but
  // a reference to a single line can go stale when the next operation appends.
  std::vector<std::string> calls_;
  // Statuses wait per operation name, first in, first out. Queuing 0 and then 7 for one operation
  // lets its first call succeed and its second fail with 7. Names are not checked, so a misspelt
  // one queues a status that no operation takes.
  std::map<std::string, std::deque<StatusCode>> queued_;
};

// Text of a possibly null C string for call lines: the text, or "(null)".
std::string shown(const char* text);
// "sel/size sel/size ..." for a descriptor block.
std::string shownDescriptors(uint32_t count, const AttributeDescriptor* descriptors);

}  // namespace postrix::testing

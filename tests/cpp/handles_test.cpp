// The engine's lifecycle (Initialize/Terminate counting), its capabilities,
// and the checks every handle goes through.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "postoffice/PostOfficeService.h"
#include "service/Selectors.h"
#include "tests/support/EngineTest.h"

namespace postrix {
namespace {

using testing::EngineTest;
using testing::TempPostOffice;

// Every operation of the seam, called with harmless arguments.
std::vector<std::pair<std::string, std::function<StatusCode()>>> everyOperation(
    MessagingService& s) {
  // These objects are static because the returned lambdas run after this function has returned.
  // Locals captured by reference would be gone by then, and every call that writes through a
  // pointer would write to dead stack space.
  static char buffer[2048];
  static AttributeDescriptor descriptor{kSelectorName, 4, buffer};
  static EntityRecord entity;
  static RecipientRecord recipient;
  static ItemRecord item;
  static ItemDataDescriptor data;
  static Position position;
  static uint16_t rows, more;
  static int32_t count;
  static Handle out;
  return {
      {"QueryCapability", [&] { return s.QueryCapability(106, 4, buffer); }},
      {"Terminate", [&] { return s.Terminate(); }},
      {"OpenSession", [&] { return s.OpenSession("/nowhere", "a", "b", 100, 16, &out); }},
      {"CloseSession", [&] { return s.CloseSession(1); }},
      {"GetSessionEntity", [&] { return s.GetSessionEntity(1, &entity); }},
      {"GetSessionAttributes", [&] { return s.GetSessionAttributes(1, 1, &descriptor); }},
      {"OpenMessageContainer", [&] { return s.OpenMessageContainer(1, nullptr, &out); }},
      {"CloseMessageContainer", [&] { return s.CloseMessageContainer(1); }},
      {"QueryUnreadCount", [&] { return s.QueryUnreadCount(1, &count); }},
      {"EnumerateMessages",
       [&] {
         return s.EnumerateMessages(1, &position, 1, 1, &descriptor, &rows, 58, nullptr, 0, &more);
       }},
      {"EnumerateFolderNames",
       [&] { return s.EnumerateFolderNames(1, 256, &position, 1, 64, buffer, &rows, &more); }},
      {"MarkMessageRead", [&] { return s.MarkMessageRead(1, 1); }},
      {"RemoveMessage", [&] { return s.RemoveMessage(1, 1); }},
      {"MoveMessageToFolder", [&] { return s.MoveMessageToFolder(1, 1, "f"); }},
      {"OpenMessage", [&] { return s.OpenMessage(1, 1, 0, &out); }},
      {"CloseMessage", [&] { return s.CloseMessage(1); }},
      {"EnumerateMessageItems",
       [&] { return s.EnumerateMessageItems(1, &position, 1, &rows, &item, 58, 0, &more); }},
      {"GetMessageItem", [&] { return s.GetMessageItem(1, 1, nullptr, 0, &data); }},
      {"CreateMessage", [&] { return s.CreateMessage(1, "PO_MAIL", &out); }},
      {"CreateDerivedMessage", [&] { return s.CreateDerivedMessage(1, 77, 0, &out); }},
      {"SetMessageHeader", [&] { return s.SetMessageHeader(1, 91, 4, "subj"); }},
      {"SetMessageRecipient", [&] { return s.SetMessageRecipient(1, 97, &recipient); }},
      {"SetMessageItem", [&] { return s.SetMessageItem(1, 62, nullptr, 0, nullptr, &data); }},
      {"SendMessage", [&] { return s.SendMessage(1, 0, 0); }},
      {"OpenAddressBook", [&] { return s.OpenAddressBook(1, "", &out); }},
      {"CloseAddressBook", [&] { return s.CloseAddressBook(1); }},
      {"EnumerateAddressBookEntries",
       [&] {
         return s.EnumerateAddressBookEntries(1, 0, nullptr, &position, 1, 1, &descriptor, &rows,
                                              26, 0, &more);
       }},
      {"EnumerateGroupMembers",
       [&] {
         return s.EnumerateGroupMembers(1, 0, "g", &position, 1, 1, &descriptor, &rows, &more);
       }},
      {"GetEntryAttributes", [&] { return s.GetEntryAttributes(1, 0, "a", 1, &descriptor); }},
      {"CreateEntry", [&] { return s.CreateEntry(1, 26, 1, &descriptor); }},
      {"UpdateEntryAttributes", [&] { return s.UpdateEntryAttributes(1, 0, "a", 1, &descriptor); }},
      {"RemoveEntry", [&] { return s.RemoveEntry(1, 0, "a"); }},
      {"AddGroupMember", [&] { return s.AddGroupMember(1, 0, "g", &entity); }},
      {"RemoveGroupMember", [&] { return s.RemoveGroupMember(1, 0, "g", &entity); }},
  };
}

// A plain TEST rather than a fixture, because it has to make each Initialize and Terminate call
// itself. The engine must arrive uninitialized, so whatever ran before in the same process must
// have balanced its own calls.
TEST(Lifecycle, EveryOperationFailsUntilInitializedAndAfterTheLastTerminate) {
  MessagingService& engine = postOfficeEngine();
  // The handle 1 passed throughout the list belongs to nothing. Expecting kNotInitialized instead
  // of kInvalidObject therefore also fixes the order of checks: the lifecycle comes before the
  // handle.
  auto operations = everyOperation(engine);
  auto expectAllNotInitialized = [&](const char* when) {
    // Terminate is in the list too, so a Terminate without an Initialize must fail and leave the
    // count alone. If it took the count below zero, the balance checked further down would no
    // longer come out.
    for (auto& [name, call] : operations) {
      EXPECT_EQ(call(), kNotInitialized) << name << " " << when;
    }
  };
  expectAllNotInitialized("before Initialize");

  // Two Initializes need two Terminates.
  ASSERT_EQ(engine.Initialize(), kSuccess);
  // The count runs 1, 2, then 1 after the first Terminate and 0 after the second. Only the step to
  // 0 may shut the engine down.
  ASSERT_EQ(engine.Initialize(), kSuccess);
  EXPECT_EQ(engine.Terminate(), kSuccess);
  uint32_t version = 0;
  // QueryCapability takes no handle, so it can show that the engine is still up without opening a
  // session first.
  EXPECT_EQ(engine.QueryCapability(kCapabilityVersion, 4, &version), kSuccess);
  EXPECT_EQ(engine.Terminate(), kSuccess);
  expectAllNotInitialized("after the last Terminate");
}

TEST(Lifecycle, LastTerminateClosesEverySession) {
  MessagingService& engine = postOfficeEngine();
  // Stays in scope until after the final Terminate, so the post office on disk outlives both
  // sessions opened on it.
  TempPostOffice po;
  ASSERT_EQ(engine.Initialize(), kSuccess);
  Handle session = 0;
  ASSERT_EQ(engine.OpenSession(po.pathText().c_str(), "admin", "adminpw", 100, 16, &session),
            kSuccess);
  // The session is left open on purpose. The count falls from 1 to 0 here, and that alone has to
  // close it.
  EXPECT_EQ(engine.Terminate(), kSuccess);
  // The engine has to be up again for the next check. Otherwise the answer would be
  // kNotInitialized, which says nothing about the old session handle.
  ASSERT_EQ(engine.Initialize(), kSuccess);
  EntityRecord entity;
  EXPECT_EQ(engine.GetSessionEntity(session, &entity), kInvalidObject);
  Handle next = 0;
  ASSERT_EQ(engine.OpenSession(po.pathText().c_str(), "admin", "adminpw", 100, 16, &next),
            kSuccess);
  // Handle numbering has to carry on across a full shutdown. If it started over, a handle kept
  // from before the Terminate could name the new session.
  EXPECT_NE(next, session) << "handles are never reused";
  EXPECT_EQ(engine.Terminate(), kSuccess);
}

class CapabilityTest : public EngineTest {};

TEST_F(CapabilityTest, AnswersTheVersionNumberAndName) {
  uint32_t version = 0;
  EXPECT_EQ(engine.QueryCapability(kCapabilityVersion, 4, &version), kSuccess);
  // Two decimal digits are left for the minor number, so version 1.0 reads as 100. The text
  // checked below spells the version out and has to change together with the macros.
  EXPECT_EQ(version, static_cast<uint32_t>(POSTRIX_VERSION_MAJOR * 100 + POSTRIX_VERSION_MINOR));
  char text[16];
  EXPECT_EQ(engine.QueryCapability(kCapabilityText, sizeof text, text), kSuccess);
  EXPECT_STREQ(text, "Postrix 1.0");
}

TEST_F(CapabilityTest, NeverWritesPastTheGivenSize) {
  char text[16];
  // The filler makes each byte the engine touches visible, including those after the terminator.
  std::memset(text, '#', sizeof text);
  // Text that doesn't fit is cut and still succeeds. With 5 bytes, four letters and the
  // terminating NUL are written, and the other eleven bytes keep their filler.
  EXPECT_EQ(engine.QueryCapability(kCapabilityText, 5, text), kSuccess);
  // Both strings are built with an explicit length of 16, since a comparison that stopped at the
  // NUL would miss the bytes behind it.
  EXPECT_EQ(std::string(text, sizeof text), std::string("Post\0###########", 16));
  std::memset(text, '#', sizeof text);
  // A number can't be shortened the way text can, so 3 bytes for a 4-byte value are refused. Text
  // is refused only at size 0, where not even the NUL fits. Neither refusal may write anything.
  EXPECT_EQ(engine.QueryCapability(kCapabilityVersion, 3, text), kBufferTooSmall);
  EXPECT_EQ(engine.QueryCapability(kCapabilityText, 0, text), kBufferTooSmall);
  EXPECT_EQ(std::string(text, sizeof text), std::string(16, '#'));
}

TEST_F(CapabilityTest, RefusesUnknownSelectorsAndNullBuffers) {
  char text[16];
  for (uint32_t selector : {0u, 1u, 71u, 73u, 105u, 107u, 302u}) {
    // The buffer is valid and large enough for the version text, so the selector is the only
    // ground for refusal.
    EXPECT_EQ(engine.QueryCapability(selector, sizeof text, text), kInvalidSelector) << selector;
  }
  // The reverse case: a known selector and a good size with no buffer gives kBadParam, so callers
  // can tell the two mistakes apart.
  EXPECT_EQ(engine.QueryCapability(kCapabilityText, sizeof text, nullptr), kBadParam);
}

class HandleCheckTest : public EngineTest {
 protected:
  // The members start at 0, a value the engine is expected to refuse as a handle. An open that
  // fails without setting its member therefore shows up again in the checks that follow.
  struct Opened {
    Handle session = 0, inbox = 0, directory = 0, lists = 0;
  };
  // Opens a session with its containers, as prx_Open does for a user.
  Opened openAll() {
    Opened opened;
    opened.session = signOn("admin", "adminpw");
    // These are EXPECT checks because gtest's ASSERT macros return without a value and so don't
    // compile in a function that returns one. After a failure the function carries on and returns
    // what it has.
    EXPECT_EQ(engine.OpenMessageContainer(opened.session, nullptr, &opened.inbox), kSuccess);
    EXPECT_EQ(engine.OpenAddressBook(opened.session, "", &opened.directory), kSuccess);
    // The second address book is open at the same time as the first, in the same session, and gets
    // a handle of its own.
    EXPECT_EQ(engine.OpenAddressBook(opened.session, "PO_PRIVATE", &opened.lists), kSuccess);
    return opened;
  }
};

TEST_F(HandleCheckTest, ZeroAndUnknownHandlesAreInvalidObjects) {
  Opened opened = openAll();
  EntityRecord entity;
  Handle out = 0;
  // The bad values are zero, the largest 32-bit number, and a nonzero number near those in use
  // that no open in this test returned.
  for (Handle bad : {Handle{0}, Handle{0xFFFFFFFF}, opened.lists + 1000}) {
    EXPECT_EQ(engine.CloseSession(bad), kInvalidObject) << bad;
    EXPECT_EQ(engine.GetSessionEntity(bad, &entity), kInvalidObject) << bad;
    EXPECT_EQ(engine.OpenMessageContainer(bad, nullptr, &out), kInvalidObject) << bad;
    EXPECT_EQ(engine.OpenAddressBook(bad, "", &out), kInvalidObject) << bad;
    EXPECT_EQ(engine.CloseMessageContainer(bad), kInvalidObject) << bad;
    EXPECT_EQ(engine.CloseAddressBook(bad), kInvalidObject) << bad;
  }
  // After eighteen refused calls the real session must still be open and close normally.
  EXPECT_EQ(engine.CloseSession(opened.session), kSuccess);
}

// Every handle used here is live, so a lookup by number alone would find it. The refusals show
// that the engine compares the kind of object as well, in both directions between sessions,
// containers and address books.
TEST_F(HandleCheckTest, AHandleOfTheWrongKindIsAnInvalidObjectAndStaysOpen) {
  Opened opened = openAll();
  EntityRecord entity;
  Handle out = 0;
  EXPECT_EQ(engine.CloseSession(opened.inbox), kInvalidObject);
  EXPECT_EQ(engine.GetSessionEntity(opened.directory, &entity), kInvalidObject);
  EXPECT_EQ(engine.OpenAddressBook(opened.inbox, "", &out), kInvalidObject);
  EXPECT_EQ(engine.CloseMessageContainer(opened.directory), kInvalidObject);
  EXPECT_EQ(engine.CloseMessageContainer(opened.session), kInvalidObject);
  EXPECT_EQ(engine.CloseAddressBook(opened.inbox), kInvalidObject);
  EXPECT_EQ(engine.CloseAddressBook(opened.session), kInvalidObject);
  // None of the refused closes closed anything.
  EXPECT_EQ(engine.CloseMessageContainer(opened.inbox), kSuccess);
  EXPECT_EQ(engine.CloseAddressBook(opened.directory), kSuccess);
  EXPECT_EQ(engine.CloseAddressBook(opened.lists), kSuccess);
  // The session goes last, because closing it would take the containers with it and turn the
  // closes above into kInvalidObject.
  EXPECT_EQ(engine.CloseSession(opened.session), kSuccess);
}

TEST_F(HandleCheckTest, ClosedHandlesAreInvalidObjects) {
  Opened opened = openAll();
  // Each handle is closed twice in a row, children before their session. The second close must be
  // refused because of the first, not because the session has gone.
  EXPECT_EQ(engine.CloseAddressBook(opened.directory), kSuccess);
  EXPECT_EQ(engine.CloseAddressBook(opened.directory), kInvalidObject);
  EXPECT_EQ(engine.CloseMessageContainer(opened.inbox), kSuccess);
  EXPECT_EQ(engine.CloseMessageContainer(opened.inbox), kInvalidObject);
  EXPECT_EQ(engine.CloseSession(opened.session), kSuccess);
  EXPECT_EQ(engine.CloseSession(opened.session), kInvalidObject);
}

TEST_F(HandleCheckTest, ClosingASessionClosesEveryHandleOpenedInIt) {
  // Both sessions belong to the same user on the same post office, so cleanup that went by user
  // rather than by session would close the second set too.
  Opened first = openAll();
  Opened second = openAll();
  // The failure paths of prx_Open close the session before its containers.
  EXPECT_EQ(engine.CloseSession(first.session), kSuccess);
  EXPECT_EQ(engine.CloseMessageContainer(first.inbox), kInvalidObject);
  EXPECT_EQ(engine.CloseAddressBook(first.directory), kInvalidObject);
  EXPECT_EQ(engine.CloseAddressBook(first.lists), kInvalidObject);
  // The other session keeps its handles.
  EntityRecord entity;
  EXPECT_EQ(engine.GetSessionEntity(second.session, &entity), kSuccess);
  EXPECT_EQ(engine.CloseMessageContainer(second.inbox), kSuccess);
  EXPECT_EQ(engine.CloseAddressBook(second.directory), kSuccess);
  EXPECT_EQ(engine.CloseAddressBook(second.lists), kSuccess);
  EXPECT_EQ(engine.CloseSession(second.session), kSuccess);
}

TEST_F(HandleCheckTest, HandlesAreNeverReused) {
  Opened first = openAll();
  EXPECT_EQ(engine.CloseSession(first.session), kSuccess);
  // The second set is opened only after the first session has closed, when its numbers would be
  // free to hand out again.
  Opened second = openAll();
  // All sixteen pairs are compared, so a number may not come back even for a different kind of
  // object.
  for (Handle old : {first.session, first.inbox, first.directory, first.lists}) {
    for (Handle fresh : {second.session, second.inbox, second.directory, second.lists}) {
      EXPECT_NE(old, fresh);
    }
  }
  EXPECT_EQ(engine.CloseSession(second.session), kSuccess);
}

}  // namespace
}  // namespace postrix

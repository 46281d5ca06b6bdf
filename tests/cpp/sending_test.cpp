// The sending commands over a scripted service: prx_MsgSend, prx_MsgReply and
// prx_MsgForward, their exact call sequences and what each failure closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

using Calls = std::vector<std::string>;
using Elements = std::vector<std::string>;

// A user session (service session 100, inbox 101) over a fake whose next
// handles start at 500: the draft, or the received message and then the
// derived one.
class SendingTest : public ::testing::Test {
 protected:
  // The members are built before this runs, and opening the session in id's initializer already
  // made service calls. Resetting here wipes them, so a test sees just the calls of its own
  // commands.
  void SetUp() override { reset(); }
  // Restarts the handle numbers at 500 and empties the call record, so that literal handles in the
  // expected lines fit whichever case runs next. The open session stays as it is, and id remains
  // usable after a reset.
  void reset() {
    fake.nextHandle = 500;
    fake.clearCalls();
  }
  // Declaration order matters: tcl is constructed over fake, and id calls tcl. Members are
  // initialized in the order they are declared, so moving one up would use another before it
  // exists.
  FakeService fake;
  TclHarness tcl{fake};
  std::string id = tcl.openSession();
};

// Expected calls are compared as whole lines of text in the form the fake records. 100 is the
// service session, and the draft this call creates is handle 500, which the lines below carry.
const std::string kCreate = "CreateMessage 100 PO_MAIL";
const std::string kRecipient = "SetMessageRecipient 500 97 kind=101 nameKind=55 name=bob";
const std::string kSubject = "SetMessageHeader 500 91 5 Hello";
// size counts the characters of the text without a terminating NUL: "Some text" has 9. An empty
// text gives size=0 with data still set.
const std::string kText =
    "SetMessageItem 500 62 PO_TEXT 0 Text_Item size=9 data=set reserved=0 file=(null)";
// The attachment keeps the size the text item left; its name is the last
// element of the path, its file the path as typed.
const std::string kAttachment =
    "SetMessageItem 500 6 (null) 55 a.txt size=9 data=null reserved=0 file=mail/a.txt";
// After a successful send no CloseMessage follows, so the expected sequence ends here. A failed
// send leaves the draft open, and the command must then close it.
const std::string kSend = "SendMessage 500 0 0";
const std::string kCloseDraft = "CloseMessage 500";

// The first run has both too few words and an unknown session, and the complaint is about the
// words: the count is checked before the session. The second run has enough words, so the session
// is what it reports.
TEST_F(SendingTest, SendRefusesBeforeAnyCall) {
  auto r = tcl.run({"prx_MsgSend", "user999", "bob"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Wrong args. Expected session id, name, subject and message");
  r = tcl.run({"prx_MsgSend", "user999", "bob", "Hello"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. session not open.");
  EXPECT_TRUE(fake.calls().empty());
}

// The number of words decides which calls are made: a third adds the text item, a fourth the
// attachment, and a fifth is ignored. An empty word still counts as given, so "" as text makes an
// item of size 0 rather than none.
TEST_F(SendingTest, SendComposesWhatTheWordsGive) {
  struct Case {
    Elements words;
    Calls calls;
  } cases[] = {
      {{"bob", "Hello"}, {kCreate, kRecipient, kSubject, kSend}},
      {{"bob", "Hello", ""},
       {kCreate, kRecipient, kSubject,
        "SetMessageItem 500 62 PO_TEXT 0 Text_Item size=0 data=set reserved=0 file=(null)", kSend}},
      {{"bob", "Hello", "Some text", "mail/a.txt", "ignored"},
       {kCreate, kRecipient, kSubject, kText, kAttachment, kSend}},
      // A path without elements gives the attachment an empty name.
      {{"bob", "Hello", "Some text", ""},
       {kCreate, kRecipient, kSubject, kText,
        "SetMessageItem 500 6 (null) 55  size=9 data=null reserved=0 file=", kSend}},
  };
  for (const Case& c : cases) {
    reset();
    Elements words{"prx_MsgSend", id};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = tcl.run(words);
    // The word count names the case in a failure message, as it differs in all four: 4, 5, 7 and 6
    // with the command and session id included.
    EXPECT_EQ(r.code, TCL_OK) << words.size();
    EXPECT_EQ(r.result, "ok.");
    EXPECT_EQ(fake.calls(), c.calls) << words.size();
  }

  // An administrator session sends through its own service session.
  std::string admin = tcl.openSession(/*admin=*/true);
  // Opening the administrator session makes service calls too. They have to go before the send,
  // because the checks below take the first recorded call to be CreateMessage.
  reset();
  EXPECT_EQ(tcl.run({"prx_MsgSend", admin, "bob", "Hello"}).result, "ok.");
  // rfind with position 0 is a test for a prefix. The administrator's session handle is not
  // spelled out; the next check just requires the line to differ from the one for session 100.
  EXPECT_EQ(fake.calls().front().rfind("CreateMessage ", 0), 0u);
  EXPECT_NE(fake.calls().front(), kCreate);
}

// The expected calls are the full sequence up to and including the failing one, then one close of
// the draft. If CreateMessage itself fails there is no draft, and nothing is closed.
TEST_F(SendingTest, EachFailingSendStepClosesTheDraftOnce) {
  struct Case {
    const char* failing;
    int skip;  // calls of it that succeed first
    StatusCode status;
    // The text names the step, then the status. For an attachment the path stands between them and
    // runs straight into the status text, as in "mail/a.txtOpen failure".
    const char* text;
    Calls calls;
  } cases[] = {
      {"CreateMessage", 0, kInvalidObject, "Error. Creating message. Invalid object", {kCreate}},
      {"SetMessageRecipient",
       0,
       kRecipientNotFound,
       "Error. Setting message recipient. Recipient not found",
       {kCreate, kRecipient, kCloseDraft}},
      {"SetMessageHeader",
       0,
       kBadParam,
       "Error. Setting message subject. Bad param",
       {kCreate, kRecipient, kSubject, kCloseDraft}},
      {"SetMessageItem",
       0,
       kBadParam,
       "Error. Setting message text. Bad param",
       {kCreate, kRecipient, kSubject, kText, kCloseDraft}},
      {"SetMessageItem",
       1,
       kOpenFailure,
       "Error. Adding attachment. mail/a.txtOpen failure",
       {kCreate, kRecipient, kSubject, kText, kAttachment, kCloseDraft}},
      {"SendMessage",
       0,
       kNoRecipients,
       "Error. Sending message. No recipients for message",
       {kCreate, kRecipient, kSubject, kText, kAttachment, kSend, kCloseDraft}},
  };
  for (const Case& c : cases) {
    reset();
    // A queued status of 0 lets a call succeed, so the failure queued after it meets a later call
    // of the same name. With skip 1 the text item passes and the attachment, the second
    // SetMessageItem, fails.
    for (int i = 0; i < c.skip; ++i) fake.failNext(c.failing, 0);
    fake.failNext(c.failing, c.status);
    auto r = tcl.run({"prx_MsgSend", id, "bob", "Hello", "Some text", "mail/a.txt"});
    EXPECT_EQ(r.code, TCL_ERROR) << c.text;
    EXPECT_EQ(r.result, c.text);
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(c.status)) << c.text;
    EXPECT_EQ(fake.calls(), c.calls) << c.text;
  }
}

// 1023 characters and a NUL fill the field, so that is the longest name accepted; one more is
// refused, not cut short.
TEST_F(SendingTest, SendRefusesARecipientNameThatDoesNotFitItsField) {
  const std::string longest(1023, 'n');
  EXPECT_EQ(tcl.run({"prx_MsgSend", id, longest, "Hello"}).result, "ok.");
  EXPECT_EQ(fake.calls()[1], "SetMessageRecipient 500 97 kind=101 nameKind=55 name=" + longest);

  reset();
  auto r = tcl.run({"prx_MsgSend", id, longest + "n", "Hello"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Setting message recipient. The supplied name is too long.");
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(kNameTooLong));
  // The name is checked after the draft is created, so the draft has to be closed again.
  // SetMessageRecipient is absent: the command finds the status itself, without asking the
  // service.
  EXPECT_EQ(fake.calls(), (Calls{kCreate, kCloseDraft}));

  // A short name after a long one carries nothing of it.
  reset();
  EXPECT_EQ(tcl.run({"prx_MsgSend", id, "bob", "Hello"}).result, "ok.");
  EXPECT_EQ(fake.calls()[1], kRecipient);
}

// The cases fix the order of the checks: word count, then session, then message number. "abc" with
// an unknown session complains of the session, and of the number once the session is open.
// "[exit]" must be refused as text, since running it as a Tcl command would end the test process.
TEST_F(SendingTest, ReplyAndForwardRefuseBeforeAnyCall) {
  struct Case {
    Elements words;
    const char* text;
  } cases[] = {
      {{"prx_MsgReply", "user999", "42"},
       "Wrong args. Expected session id, message id, message text"},
      {{"prx_MsgForward", "user999", "42"}, "Wrong args. Expected session id, message id, address"},
      {{"prx_MsgReply", "user999", "abc", "text"}, "Error. session not open."},
      {{"prx_MsgForward", "user999", "42", "carol"}, "Error. session not open."},
      {{"prx_MsgReply", id, "abc", "text"}, "Error. Msg ref not a valid number."},
      {{"prx_MsgForward", id, "[exit]", "carol"}, "Error. Msg ref not a valid number."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.text;
    EXPECT_EQ(r.result, c.text) << c.words[0];
  }
  EXPECT_TRUE(fake.calls().empty());
}

// The message is opened in the inbox, handle 101, and becomes handle 500. The message derived from
// it takes the next handle, 501, which is the one that is filled in and sent.
const std::string kOpen = "OpenMessage 101 42 0";
const std::string kReply = "CreateDerivedMessage 500 77 0";
const std::string kForward = "CreateDerivedMessage 500 33 1";
const std::string kForwardTo = "SetMessageRecipient 501 97 kind=101 nameKind=55 name=carol";
// Unlike the text item of a new message, this one has no item name. "Thanks" and "See it" both
// have 6 characters, so one expected line serves reply and forward.
const std::string kItem =
    "SetMessageItem 501 62 PO_TEXT 0 (null) size=6 data=set reserved=0 file=(null)";
const std::string kSendDerived = "SendMessage 501 0 0";
const std::string kCloseDerived = "CloseMessage 501";
const std::string kCloseReceived = "CloseMessage 500";

// "40+2" must open message 42, so the message number may be an expression. On success the derived
// message is not closed after sending, but the received one is. A forward without text sets no
// item, while a reply with empty text sets one of size 0.
TEST_F(SendingTest, ReplyAndForwardSendTheDerivedMessageAndCloseTheReceivedOne) {
  struct Case {
    Elements words;
    Calls calls;
  } cases[] = {
      {{"prx_MsgReply", id, "40+2", "Thanks", "ignored"},
       {kOpen, kReply, kItem, kSendDerived, kCloseReceived}},
      {{"prx_MsgReply", id, "42", ""},
       {kOpen, kReply,
        "SetMessageItem 501 62 PO_TEXT 0 (null) size=0 data=set reserved=0 file=(null)",
        kSendDerived, kCloseReceived}},
      {{"prx_MsgForward", id, "42", "carol"},
       {kOpen, kForward, kForwardTo, kSendDerived, kCloseReceived}},
      {{"prx_MsgForward", id, "42", "carol", "See it", "ignored"},
       {kOpen, kForward, kForwardTo, kItem, kSendDerived, kCloseReceived}},
  };
  for (const Case& c : cases) {
    // Each case uses up two handles, 500 and 501. Without the reset the second case would start at
    // 502 and match none of its expected lines.
    reset();
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_OK) << c.words[0] << " " << c.words.size();
    EXPECT_EQ(r.result, "ok.");
    EXPECT_EQ(fake.calls(), c.calls) << c.words[0] << " " << c.words.size();
  }
}

// What is closed follows from what was opened: nothing if OpenMessage fails, the received message
// if deriving fails, and from then on both, the derived one first.
TEST_F(SendingTest, EachFailingStepClosesTheDerivedThenTheReceivedMessage) {
  const Elements reply{"prx_MsgReply", id, "42", "Thanks"};
  const Elements forward{"prx_MsgForward", id, "42", "carol", "See it"};
  struct Case {
    // Refers to reply or forward above, which outlive the table.
    const Elements& words;
    const char* failing;
    StatusCode status;
    const char* text;
    Calls calls;
  } cases[] = {
      {reply, "OpenMessage", kInvalidMessage, "Error. Opening message. Invalid message", {kOpen}},
      {reply,
       "CreateDerivedMessage",
       kInvalidObject,
       "Error. Creating message. Invalid object",
       {kOpen, kReply, kCloseReceived}},
      {reply,
       "SetMessageItem",
       kBadParam,
       "Error. Adding message item. Bad param",
       {kOpen, kReply, kItem, kCloseDerived, kCloseReceived}},
      {reply,
       "SendMessage",
       kNoRecipients,
       "Error. Sending message. No recipients for message",
       {kOpen, kReply, kItem, kSendDerived, kCloseDerived, kCloseReceived}},
      {forward,
       "CreateDerivedMessage",
       kInvalidObject,
       "Error. Creating message. Invalid object",
       {kOpen, kForward, kCloseReceived}},
      {forward,
       "SetMessageRecipient",
       kRecipientNotFound,
       "Error. Recipient not valid. Recipient not found",
       {kOpen, kForward, kForwardTo, kCloseDerived, kCloseReceived}},
      {forward,
       "SetMessageItem",
       kBadParam,
       "Error. Adding message item. Bad param",
       {kOpen, kForward, kForwardTo, kItem, kCloseDerived, kCloseReceived}},
      {forward,
       "SendMessage",
       kRecipientNotFound,
       "Error. Sending message. Recipient not found",
       {kOpen, kForward, kForwardTo, kItem, kSendDerived, kCloseDerived, kCloseReceived}},
  };
  for (const Case& c : cases) {
    reset();
    fake.failNext(c.failing, c.status);
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.words[0] << " " << c.failing;
    EXPECT_EQ(r.result, c.text) << c.words[0];
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(c.status)) << c.text;
    EXPECT_EQ(fake.calls(), c.calls) << c.words[0] << " " << c.failing;
  }
}

TEST_F(SendingTest, ForwardRefusesARecipientNameThatDoesNotFitItsField) {
  auto r = tcl.run({"prx_MsgForward", id, "42", std::string(1024, 'n'), "See it"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Recipient not valid. The supplied name is too long.");
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(kNameTooLong));
  // The derived message already exists when the name is found too long, so both messages are
  // closed, and neither the recipient nor the text is set.
  EXPECT_EQ(fake.calls(), (Calls{kOpen, kForward, kCloseDerived, kCloseReceived}));
}

// An administrator session has no inbox, and the command does not check for that: it passes 0 as
// the container and reports whatever status the service answers. Nothing was opened, so the failed
// OpenMessage is the single call.
TEST_F(SendingTest, AnAdministratorSessionReplyReachesTheServiceWithNoInbox) {
  std::string admin = tcl.openSession(/*admin=*/true);
  reset();
  fake.failNext("OpenMessage", kInvalidObject);
  auto r = tcl.run({"prx_MsgReply", admin, "42", "Thanks"});
  EXPECT_EQ(r.result, "Error. Opening message. Invalid object");
  EXPECT_EQ(fake.calls(), Calls{"OpenMessage 0 42 0"});
}

}  // namespace
}  // namespace postrix::testing

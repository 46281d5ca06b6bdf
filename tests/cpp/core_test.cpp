// The extension core over a scripted service: loading, sessions, closing,
// stopping, the capability query and the status texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Commands.h"
#include "core/Reply.h"
#include "core/StatusText.h"
#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

using Calls = std::vector<std::string>;

// The number in a session id such as "user12".
unsigned idNumber(const std::string& id) {
  // The slice starts at the first digit, so "user12" gives "12" and then 12. An id without a digit
  // makes substr throw, which fails the test that asked.
  return static_cast<unsigned>(std::stoul(id.substr(id.find_first_of("0123456789"))));
}

// The cases treat a status as two signed 16-bit halves. A high half with a text of its own wins:
// -3342336 + 5 is 0xFFCD0005 and keeps the text of 0xFFCD, not that of 5. A high half without one
// gives way to the low half: 0xFFCC0005 reads as 5, "Bad param". When neither half has a text, the
// whole status is printed, as 0x0001001D gives "Unknown 65565" and not "Unknown 29".
TEST(StatusTextTest, AnswersEveryRangeOfBothTables) {
  struct Case {
    // StatusCode is signed, so the cases written as unsigned literals with the top bit set need a
    // cast; brace initialisation would reject them as narrowing.
    StatusCode status;
    const char* text;
  } cases[] = {
      {5, "Bad param"},
      {0, "Success"},
      {28, "Unable to create draft"},
      {29, "Unknown 29"},
      {256, "No recipients for message"},
      {260, "Invalid message"},
      {261, "Unknown 261"},
      {-3342336, "The messaging interface requires a more recent version of the mail engine"},
      {-3342336 + 5, "The messaging interface requires a more recent version of the mail engine"},
      {-131072, "Maximum exceeded"},
      {-65536, "Success"},
      {-14, "Unknown user"},
      {0x0001FFF2, "Unknown user"},
      {static_cast<StatusCode>(0xFFF20000u), "Unknown user"},
      {-1, "Unknown -1"},
      {0x0001001D, "Unknown 65565"},
      {0x00010005, "Bad param"},
      {static_cast<StatusCode>(0xFFCC0005u), "Bad param"},
      {static_cast<StatusCode>(0xFFDA0000u),
       "This post office cannot support any more local users "},
      {static_cast<StatusCode>(0xFFFA0001u), "Incorrect password"},
      {8, "Insufficient memory"},
      {static_cast<StatusCode>(0xFFFB0000u), "Insufficient memory"},
  };
  for (const Case& c : cases) {
    // Compares the characters; EXPECT_EQ on two char pointers would compare their addresses.
    EXPECT_STREQ(statusText(c.status), c.text) << "status " << c.status;
  }
}

TEST(LoadTest, ServiceThatDoesNotStartRegistersNothing) {
  FakeService fake;
  // Queued before the harness exists, because constructing the harness is what loads the extension
  // and calls Initialize.
  fake.failNext("Initialize", kNotInitialized);
  TclHarness tcl(fake);
  EXPECT_EQ(tcl.initCode(), TCL_ERROR);
  EXPECT_STREQ(Tcl_GetStringResult(tcl.interp()),
               "Error. Initialising messaging. The mail engine has not been properly initialized ");
  EXPECT_EQ(tcl.eval("info commands prx_*").result, "");
  // With no version given, "package provide" answers the version already provided, or an empty
  // string when there is none. A failed load must leave nothing that a later "package require"
  // would take for a loaded package.
  EXPECT_EQ(tcl.eval("package provide Postrix").result, "");
}

TEST(LoadTest, RegistersTheCommandsAndProvidesThePackage) {
  FakeService fake;
  TclHarness tcl(fake);
  EXPECT_EQ(tcl.initCode(), TCL_OK);
  EXPECT_EQ(fake.calls(), Calls{"Initialize"});
  EXPECT_EQ(tcl.eval("package provide Postrix").result, "1.0");
  const char* const names[] = {
      "prx_Open",      "prx_Query",      "prx_Close",      "prx_Stop",        "prx_MsgUnread",
      "prx_MsgScan",   "prx_MsgItems",   "prx_MsgSend",    "prx_MsgMarkRead", "prx_MsgDel",
      "prx_MsgReply",  "prx_MsgForward", "prx_MsgText",    "prx_MsgFile",     "prx_MsgListFolder",
      "prx_MsgMove",   "prx_DirAddUsr",  "prx_DirDelUsr",  "prx_DirSetUsrPW", "prx_DirList",
      "prx_DirInfo",   "prx_GrpList",    "prx_GrpListUsr", "prx_GrpAdd",      "prx_GrpDel",
      "prx_GrpAddUsr", "prx_GrpDelUsr"};
  for (const char* name : names) {
    EXPECT_EQ(tcl.eval(std::string("info commands ") + name).result, name);
  }
  // The loop above finds a missing command but not a surplus one; the total catches that. A new
  // command needs both its name in the list and a higher number here.
  EXPECT_EQ(tcl.eval("llength [info commands prx_*]").result, "27");
}

// The harness loads the extension on the main thread first, which makes that thread the owner; the
// load on the second thread must then be refused.
TEST(LoadTest, AnotherThreadIsRefused) {
  FakeService fake;
  TclHarness tcl(fake);
  std::string result;
  int code = TCL_OK;
  std::thread other([&] {
    // A Tcl interpreter may be used only by the thread that created it, so this thread makes, uses
    // and deletes its own. The result is copied into a std::string before the interpreter that
    // owns it goes.
    Tcl_Interp* interp = Tcl_CreateInterp();
    code = Postrix_Init(interp);
    result = Tcl_GetStringResult(interp);
    Tcl_DeleteInterp(interp);
    Tcl_FinalizeThread();
  });
  // The join must come before the checks: it ends the other thread's writes to code and result, so
  // reading them here is no data race.
  other.join();
  EXPECT_EQ(code, TCL_ERROR);
  EXPECT_EQ(result, "Error. Postrix is already loaded in another thread of this process.");
}

// The id was issued through the first interpreter, yet the second can close it, so sessions belong
// to the process and not to an interpreter.
TEST(LoadTest, SecondInterpreterSharesTheSessionTable) {
  FakeService fake;
  TclHarness first(fake);
  std::string id = first.openSession();
  TclHarness second(fake);
  EXPECT_EQ(second.run({"prx_Close", id}).result, "ok.");
}

TEST(OpenTest, NeedsThreeArguments) {
  FakeService fake;
  TclHarness tcl(fake);
  // Forgets the Initialize call of the load, so the empty list below proves that the argument
  // count is checked before the service is asked for anything.
  fake.clearCalls();
  auto r = tcl.run({"prx_Open", "/po", "alice"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Wrong args. Expected poPath poName poPassword");
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OpenTest, UserSessionOpensInboxDirectoryAndPrivateLists) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.clearCalls();
  // The session takes handle 7, which is why each later call in the expected list names 7. The
  // fourth argument, "extra", is accepted and has no effect.
  fake.nextHandle = 7;
  auto r = tcl.run({"prx_Open", "/po", "alice", "secret", "extra"});
  ASSERT_EQ(r.code, TCL_OK);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.result.rfind("user", 0), 0u);
  EXPECT_EQ(fake.calls(),
            (Calls{"OpenSession /po alice secret 100 16", "GetSessionAttributes 7 302/256",
                   "GetSessionEntity 7", "OpenMessageContainer 7 (null)", "OpenAddressBook 7 ''",
                   "OpenAddressBook 7 'PO_PRIVATE'"}));
}

TEST(OpenTest, AdministratorSessionHasNoInboxAndPublicLists) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.clearCalls();
  std::string id = tcl.openSession(/*admin=*/true);
  EXPECT_EQ(id.rfind("admin", 0), 0u);
  EXPECT_TRUE(fake.callsOf("OpenMessageContainer").empty());
  EXPECT_EQ(fake.callsOf("OpenAddressBook").back(), "OpenAddressBook 100 'PO_PUBLIC'");
  fake.clearCalls();
  EXPECT_EQ(tcl.run({"prx_Close", id}).result, "ok.");
  // The session has handle 100 and its two address books 101 and 102. A regular close releases the
  // session last, the reverse of the order after a failed open.
  EXPECT_EQ(fake.calls(),
            (Calls{"CloseAddressBook 101", "CloseAddressBook 102", "CloseSession 100"}));
}

// Opening goes session, inbox (users only), directory, mailing lists. Each case fails one step and
// expects closes for exactly the handles opened before it. For a user whose second OpenAddressBook
// fails, these are session 100, inbox 101 and directory 102, in that order.
TEST(OpenTest, EachFailingStepReleasesWhatItOpenedSessionFirst) {
  struct Case {
    const char* failing;  // operation to fail; its nth call when repeated
    int skip;             // calls of it that succeed first
    bool admin;
    const char* text;
    Calls releases;
  } cases[] = {
      {"OpenSession", 0, false, "Error. Opening session. Incorrect password", {}},
      {"OpenMessageContainer",
       0,
       false,
       "Error. Opening inbox. Incorrect password",
       {"CloseSession 100"}},
      {"OpenAddressBook",
       0,
       false,
       "Error. Opening directory. Incorrect password",
       {"CloseSession 100", "CloseMessageContainer 101"}},
      {"OpenAddressBook",
       1,
       false,
       "Error. Opening mailing lists. Incorrect password",
       {"CloseSession 100", "CloseMessageContainer 101", "CloseAddressBook 102"}},
      {"OpenAddressBook",
       0,
       true,
       "Error. Opening directory. Incorrect password",
       {"CloseSession 100"}},
      {"OpenAddressBook",
       1,
       true,
       "Error. Opening mailing lists. Incorrect password",
       {"CloseSession 100", "CloseAddressBook 101"}},
  };
  for (const Case& c : cases) {
    FakeService fake;
    TclHarness tcl(fake);
    // Queued statuses are used up one per call, so a 0 lets a call succeed. With skip 1 the first
    // OpenAddressBook, the directory, passes and the second, the mailing lists, gets the failure.
    for (int i = 0; i < c.skip; ++i) fake.failNext(c.failing, 0);
    fake.failNext(c.failing, kIncorrectPassword);
    // Releases fail too: their statuses must not change the answer.
    fake.failNext("CloseSession", kFailure);
    std::string id = tcl.openSession(c.admin);
    EXPECT_EQ(id, "") << c.text;
    auto r = tcl.run({"prx_Stop"});  // proves no session was left in the table
    // A session still in the table would put its id and " closed. " in front of "ok.".
    EXPECT_EQ(r.result, "ok.") << c.text;
    Calls closes;
    // The log also covers prx_Stop, so a session left behind would show up here as extra closes.
    for (const auto& call : fake.calls()) {
      if (call.rfind("Close", 0) == 0) closes.push_back(call);
    }
    EXPECT_EQ(closes, c.releases) << c.text;
  }
  // The result text of a failing open, checked once more directly.
  FakeService fake;
  TclHarness tcl(fake);
  fake.failNext("OpenAddressBook", 0);
  // The high half, 0xFFDA, chooses the text, while errorCode carries the whole status as a signed
  // number: 0xFFDA0001 is -2490367.
  fake.failNext("OpenAddressBook", static_cast<StatusCode>(0xFFDA0001u));
  auto r = tcl.run({"prx_Open", "/po", "alice", "secret"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result,
            "Error. Opening mailing lists. This post office cannot support any more local users ");
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS -2490367");
}

// The expected numbers are relative to the first id, so the test does not depend on where the
// counter stands. If the first is user5, the refused open takes no number and the next two are
// admin6 and user7.
TEST(OpenTest, OneCounterServesBothKindsAndFailedOpensUseNoNumber) {
  FakeService fake;
  TclHarness tcl(fake);
  std::string first = tcl.openSession(false);
  fake.failNext("OpenSession", kIncorrectPassword);
  EXPECT_EQ(tcl.openSession(false), "");
  std::string second = tcl.openSession(true);
  std::string third = tcl.openSession(false);
  EXPECT_EQ(first.rfind("user", 0), 0u);
  EXPECT_EQ(second, "admin" + std::to_string(idNumber(first) + 1));
  EXPECT_EQ(third, "user" + std::to_string(idNumber(first) + 2));
}

TEST(CloseTest, RefusesUnknownIdsMatchedByteForByte) {
  FakeService fake;
  TclHarness tcl(fake);
  std::string id = tcl.openSession();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // For "user12" these are "USER12", "user012" and the empty string. The second has the same
  // numeric value, so a lookup that parsed the number would wrongly accept it.
  for (const std::string& wrong : {upper, std::string("user0") + id.substr(4), std::string("")}) {
    auto r = tcl.run({"prx_Close", wrong});
    EXPECT_EQ(r.code, TCL_ERROR) << wrong;
    EXPECT_EQ(r.result, "Error. Session not open.") << wrong;
  }
  EXPECT_EQ(tcl.run({"prx_Close"}).result, "Wrong args. Expected session id");
  // Succeeds only if the refused attempts left the session alone; the repeat after it shows that a
  // close removes the entry.
  EXPECT_EQ(tcl.run({"prx_Close", id}).result, "ok.");
  EXPECT_EQ(tcl.run({"prx_Close", id}).result, "Error. Session not open.");
}

TEST(CloseTest, ReportsEachFailingCloseAndStillRemovesTheSession) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.nextHandle = 10;
  std::string id = tcl.openSession();
  fake.clearCalls();
  // Hits the first of the two address book closes, handle 12, the directory; the close of 13 still
  // succeeds and adds no text.
  fake.failNext("CloseAddressBook", kInvalidObject);
  fake.failNext("CloseSession", kInvalidObject);
  auto r = tcl.run({"prx_Close", id});
  EXPECT_EQ(r.code, TCL_OK);
  // Each failure adds a sentence with a leading blank, and "ok." follows without one. The command
  // still returns TCL_OK, so a script has to read the text to notice a failed close.
  EXPECT_EQ(r.result, " Error. Cannot close directory. Error. Cannot close session.ok.");
  EXPECT_EQ(fake.calls(), (Calls{"CloseMessageContainer 11", "CloseAddressBook 12",
                                 "CloseAddressBook 13", "CloseSession 10"}));
  EXPECT_EQ(tcl.run({"prx_Close", id}).result, "Error. Session not open.");
}

TEST(StopTest, WithoutSessionsOnlyTerminates) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.clearCalls();
  auto r = tcl.run({"prx_Stop", "ignored"});
  EXPECT_EQ(r.code, TCL_OK);
  EXPECT_EQ(r.result, "ok.");
  EXPECT_EQ(fake.calls(), Calls{"Terminate"});
}

TEST(StopTest, ClosesEverySessionThenReportsAFailingTerminate) {
  FakeService fake;
  TclHarness tcl(fake);
  std::string user = tcl.openSession(false);
  std::string admin = tcl.openSession(true);
  fake.failNext("Terminate", kNotInitialized);
  // One of the two sessions fails to close, yet both are reported as closed and both leave the
  // table.
  fake.failNext("CloseSession", kFailure);
  auto r = tcl.run({"prx_Stop"});
  EXPECT_EQ(r.code, TCL_ERROR);
  // The table's own order decides which session comes first.
  std::string tail =
      " closed. Error. Closing messaging. The mail engine has not been properly initialized ";
  EXPECT_TRUE(r.result == user + " closed. " + admin + tail ||
              r.result == admin + " closed. " + user + tail)
      << r.result;
  // One close for two sessions, because the administrator session never opened an inbox.
  EXPECT_EQ(fake.callsOf("CloseMessageContainer").size(), 1u);
  EXPECT_EQ(fake.callsOf("CloseSession").size(), 2u);
  EXPECT_EQ(tcl.run({"prx_Close", user}).result, "Error. Session not open.");
}

// Regression: a second interpreter's prx_Stop, given twice, released the
// start of the service that the first interpreter's load had counted.
TEST(StopTest, EachInterpreterReleasesOnlyItsOwnStart) {
  FakeService fake;
  TclHarness first(fake);
  std::string id = first.openSession();
  TclHarness second(fake);
  EXPECT_EQ(fake.callsOf("Initialize").size(), 2u);
  // Every session of the process closes, whichever interpreter opened it.
  EXPECT_EQ(second.run({"prx_Stop"}).result, id + " closed. ok.");
  auto again = second.run({"prx_Stop"});
  EXPECT_EQ(again.code, TCL_ERROR);
  EXPECT_EQ(again.result,
            "Error. Closing messaging. The mail engine has not been properly initialized ");
  // Still one: the second prx_Stop was answered without calling the service, since this
  // interpreter no longer held a start.
  EXPECT_EQ(fake.callsOf("Terminate").size(), 1u);
  EXPECT_EQ(first.run({"prx_Stop"}).result, "ok.");
  EXPECT_EQ(fake.callsOf("Terminate").size(), 2u);
}

// A failing Terminate released nothing: the interpreter still holds its
// start, and the next prx_Stop asks the service again.
TEST(StopTest, AFailingTerminateKeepsTheStart) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.failNext("Terminate", kFailure);
  EXPECT_EQ(tcl.run({"prx_Stop"}).code, TCL_ERROR);
  EXPECT_EQ(tcl.run({"prx_Stop"}).result, "ok.");
  EXPECT_EQ(fake.callsOf("Terminate").size(), 2u);
}

TEST(QueryTest, AnswersTwoElementsWhateverTheService) {
  FakeService fake;
  TclHarness tcl(fake);
  fake.onQueryCapability = [](uint32_t selector, uint32_t size, void* buffer) {
    // Above 2147483647, so printing it as a signed number would show -294967296.
    if (selector == kCapabilityVersion) *static_cast<uint32_t*>(buffer) = 4000000000u;
    // A text that fills its buffer without a terminator must not run past it.
    if (selector == kCapabilityText) std::memset(buffer, 'x', size);
    return StatusCode{0};
  };
  auto r = tcl.run({"prx_Query"});
  EXPECT_EQ(r.code, TCL_OK);
  EXPECT_EQ(listElements(r.result),
            (std::vector<std::string>{"Version 4000000000", std::string(15, 'x')}));
  fake.onQueryCapability = [](uint32_t, uint32_t, void*) { return kNotSupported; };
  // A failing capability call is not reported; the version falls back to 0 and the text to empty,
  // and the list keeps its two elements.
  EXPECT_EQ(tcl.run({"prx_Query"}).result, "{Version 0} {}");
}

// Accepted values run from -2147483648 to 4294967295, and negative ones wrap to their 32-bit
// pattern, so -1 becomes 0xFFFFFFFF. Length counts as well: 253 blanks plus "42" make 255
// characters and pass, while 256 are refused.
TEST(MessageIdTest, AcceptsArithmeticOnlyAndKeepsThirtyTwoBits) {
  FakeService fake;
  TclHarness tcl(fake);
  // An id that reached a command would set ran.
  tcl.eval("proc unknown args { set ::ran 1 }; proc ::tcl::mathfunc::0add {} { set ::ran 1 }");
  struct Case {
    std::string text;
    bool accepted;
    // Checked for accepted texts only; the 0 in the refused cases is a filler.
    uint32_t id;
  } cases[] = {
      {"42", true, 42},
      {"40+2", true, 42},
      {"0x2a", true, 42},
      {" 6 * 7 ", true, 42},
      {"-1", true, 0xFFFFFFFFu},
      {"-2147483648", true, 0x80000000u},
      {"4294967295", true, 0xFFFFFFFFu},
      {"4294967296", false, 0},
      {"-2147483649", false, 0},
      {"abc", false, 0},
      {"[set x 1]", false, 0},
      {"$x", false, 0},
      {"abs(-3)", false, 0},
      {"1/0", false, 0},
      {"\"42\"", false, 0},
      {"99999999999999999999999", false, 0},
      // Regression: a literal before "(" is a function call, which reaches
      // tcl::mathfunc and then unknown, so an id could run a command.
      {"0add()", false, 0},
      {"0add ()", false, 0},
      {"1 (2)", false, 0},
      // Regression: "**" and "<<" built numbers of millions of digits
      // (10**99999999 kept the command busy for minutes).
      {"10**99999999", false, 0},
      {"2**5", false, 0},
      {"1<<99999999", false, 0},
      {"84>>1", true, 42},
      {std::string(253, ' ') + "42", true, 42},
      {std::string(254, ' ') + "42", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(readMessageId(tcl.interp(), c.text.c_str(), &id), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
  // Covers all the cases at once: had one of them reached unknown or the 0add function, ran would
  // exist now.
  EXPECT_EQ(tcl.eval("info exists ::ran").result, "0");
}

}  // namespace
}  // namespace postrix::testing

// The message scan and the mailbox maintenance commands over a scripted
// service: argument forms, paging, the texts of each row, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mail/DateText.h"
#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

using Calls = std::vector<std::string>;
using Elements = std::vector<std::string>;

// A user session over a fake whose next handles start at 500; the inbox is
// handle 101.
class MailboxTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the calls made while opening the session are wiped and a
  // test sees just those it causes itself.
  void SetUp() override {
    fake.nextHandle = 500;
    fake.clearCalls();
  }
  // The order of these three members matters: tcl is built on fake, and id comes from a session
  // opened through tcl.
  FakeService fake;
  TclHarness tcl{fake};
  std::string id = tcl.openSession();
};

// Packs a date the way the service does: 5 March 2024 is 0x07E80305 and 14:07:09 is 0x0E07095A.
// The first word and the lowest byte of the time are filler that must not show in any text.
MessageDate dateOf(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second) {
  return {0x12345678u, year << 16 | month << 8 | day,
          hour << 24 | minute << 16 | second << 8 | 0x5Au};
}

// One message as the scripted service holds it; a read state of 1 is listed as "Unread" and the
// other values used here as "Read".
struct ScanRow {
  uint32_t id;
  std::string text;
  std::string subject;
  MessageDate date;
  uint16_t readState;
};

// A row that follows from its number alone, so a test can rebuild the row it expects. The
// remainder keeps the day within 1 to 28, and odd numbers are unread.
ScanRow numbered(uint32_t n) {
  return {n, "sender" + std::to_string(n), "subject " + std::to_string(n),
          dateOf(2024, 3, n % 28 + 1, 12, 0, 0), static_cast<uint16_t>(n % 2)};
}

// Writes value into row i of the descriptor for selector: at most the row's
// size bytes, so a text as long as the row goes without its terminator.
void putRow(AttributeDescriptor* descriptors, uint32_t selector, int i, const void* value,
            size_t size) {
  // Finds the column by its selector, so the order in which the command lists its five descriptors
  // does not matter. A selector that is absent writes nothing.
  for (int k = 0; k < 5; ++k) {
    if (descriptors[k].selector != selector) continue;
    // The rows of a column lie end to end, each size bytes long: row 2 of a column 61 bytes wide
    // starts at byte 122.
    auto* row = static_cast<unsigned char*>(descriptors[k].address) + i * descriptors[k].size;
    std::memcpy(row, value, std::min<size_t>(size, descriptors[k].size));
  }
}

// Serves rows to EnumerateMessages: each reply gives batches[call] rows (or,
// past the script, as many as asked), with "more" set while rows remain or
// while the script says so.
void serveMessages(FakeService& fake, std::vector<ScanRow> rows, std::vector<uint16_t> batches = {},
                   bool moreAlways = false) {
  // Shared pointers, because the handler captures by value and may be copied: the copies must go
  // on counting together. Calling serveMessages again starts from the first row.
  auto next = std::make_shared<size_t>(0);
  auto call = std::make_shared<size_t>(0);
  fake.onEnumerateMessages = [=](Handle, Position*, uint32_t, AttributeDescriptor* d,
                                 uint16_t* rowCount, uint32_t, const char*, uint32_t,
                                 uint16_t* more) {
    // A scripted batch is not cut down to the number of rows asked for, so a script must not give
    // more than the caller has room for. It is cut to the rows that remain.
    size_t n = *call < batches.size() ? batches[*call] : *rowCount;
    n = std::min(n, rows.size() - *next);
    // Counted before "more" is worked out below, so that the bound there includes this call.
    ++*call;
    for (size_t i = 0; i < n; ++i) {
      const ScanRow& r = rows[*next + i];
      MessageRef ref = messageRef(r.id) | (uint64_t{0xDEAD} << 32);  // high half not read
      putRow(d, kSelectorRef, i, &ref, sizeof ref);
      putRow(d, kSelectorSender, i, r.text.c_str(), r.text.size() + 1);
      putRow(d, kSelectorSubject, i, r.subject.c_str(), r.subject.size() + 1);
      putRow(d, kSelectorDate, i, &r.date, sizeof r.date);
      putRow(d, kSelectorReadState, i, &r.readState, sizeof r.readState);
    }
    *next += n;
    *rowCount = static_cast<uint16_t>(n);
    // Bounded, so a listing that does not stop shows as extra calls, not a hang.
    *more = (moreAlways && *call < 10) || *next < rows.size();
    return StatusCode{0};
  };
}

TEST(DateTextTest, FixedWidthFieldsAndMonthNames) {
  struct Case {
    MessageDate date;
    const char* text;
  } cases[] = {
      {dateOf(2024, 3, 5, 14, 7, 9), "05 Mar 2024 14:07:09"},
      {dateOf(1999, 12, 31, 0, 0, 0), "31 Dec 1999 00:00:00"},
      {dateOf(12345, 1, 1, 23, 59, 59), "01 Jan 2345 23:59:59"},  // last four digits
      {dateOf(7, 0, 9, 5, 0, 9), "09 ??? 0007 05:00:09"},         // month 0
      {dateOf(2024, 13, 1, 1, 1, 1), "01 ??? 2024 01:01:01"},     // no such month
      {dateOf(2024, 255, 255, 255, 255, 255), "55 ??? 2024 55:55:55"},
      {{0, kNoDate, 0x0E070900u}, ""},
  };
  // The buffer is filled with '#' first, so a text without its terminator fails the comparison.
  // Values too wide for their field keep their last digits, as 255 shows as 55, and a date word of
  // kNoDate gives an empty text even though a time is set.
  for (const Case& c : cases) {
    char text[kDateTextSize];
    std::memset(text, '#', sizeof text);
    dateText(c.date, text);
    EXPECT_STREQ(text, c.text);
  }
  // Room for the five digits of the largest 16-bit value and the terminator.
  char digits[6];
  paddedDigits(7, digits, 2);
  EXPECT_STREQ(digits, "07");
  paddedDigits(123, digits, 2);
  EXPECT_STREQ(digits, "23");
  paddedDigits(65535, digits, 5);
  EXPECT_STREQ(digits, "65535");
}

TEST_F(MailboxTest, ScanFormsChooseFilterAndFlag) {
  // The start of the recorded call is the same for every form: the five columns as selector and
  // width, then the five rows asked for. The tails hold what varies, namely the filter's selector,
  // its value and the flag.
  const std::string prefix = "EnumerateMessages 101 1 76/8 35/1024 91/61 19/12 103/2 rows=5 ";
  struct Case {
    Elements words;
    const char* tail;
  } cases[] = {
      {{}, "58 (null) 1"},        {{"inbox"}, "58 (null) 0"},
      {{"draft"}, "23 (null) 0"}, {{"log"}, "83 (null) 0"},
      {{"ref"}, "58 (null) 1"},   {{"folder", "Work mail"}, "256 Work mail 0"},
  };
  // The plain form and "ref" make the same call; "inbox" has the same filter but clears the flag.
  // No rows are scripted, so each result is empty.
  for (const Case& c : cases) {
    fake.clearCalls();
    Elements words{"prx_MsgScan", id};
    words.insert(words.end(), c.words.begin(), c.words.end());
    auto r = tcl.run(words);
    EXPECT_EQ(r.code, TCL_OK) << c.tail;
    EXPECT_EQ(r.result, "") << c.tail;
    EXPECT_EQ(fake.calls(), Calls{prefix + c.tail});
  }
}

TEST_F(MailboxTest, ScanJudgesTheFormBeforeTheSession) {
  // All sessions named here are unknown, so a form error in the answer proves that the words were
  // checked first. Keywords are matched in lower case only, and "folder" takes exactly one name.
  struct Case {
    Elements words;
    const char* text;
  } cases[] = {
      {{"prx_MsgScan"}, "Wrong args. Expected session id"},
      {{"prx_MsgScan", "user999", "INBOX"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999", "mail"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999", "inbox", "x"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999", "folder"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999", "folder", "a", "b"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999", "ref", "a", "b", "c"}, "Error. Unknown flag."},
      {{"prx_MsgScan", "user999"}, "Error. Inbox not open."},
      {{"prx_MsgScan", "user999", "inbox"}, "Error. Inbox not open."},
      {{"prx_MsgScan", "user999", "folder", "Work"}, "Error. Inbox not open."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.text;
    EXPECT_EQ(r.result, c.text) << (c.words.size() > 2 ? c.words[2] : "");
  }
  // None of these mistakes may cost a call to the service.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MailboxTest, ScanRefusesAnAdministratorSessionInEveryForm) {
  std::string admin = tcl.openSession(/*admin=*/true);
  // Opening the administrator session is set-up, so its calls are dropped before the scans are
  // judged.
  fake.clearCalls();
  for (Elements form : {Elements{}, Elements{"inbox"}, Elements{"draft"}, Elements{"log"},
                        Elements{"ref"}, Elements{"folder", "Work"}}) {
    Elements words{"prx_MsgScan", admin};
    words.insert(words.end(), form.begin(), form.end());
    auto r = tcl.run(words);
    EXPECT_EQ(r.code, TCL_ERROR);
    EXPECT_EQ(r.result, "Error. Admin session!");
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MailboxTest, ScanPagesAcrossBatches) {
  std::vector<ScanRow> twelve;
  for (uint32_t n = 1; n <= 12; ++n) twelve.push_back(numbered(n));
  // perMessage is the number of list elements a message yields: id, date, sender and subject, with
  // the read state added by "inbox". The "ref" form yields none, though it still walks through all
  // the pages.
  struct Case {
    Elements form;
    size_t perMessage;
  } cases[] = {{{}, 4}, {{"inbox"}, 5}, {{"ref"}, 0}, {{"log"}, 4}};
  for (const Case& c : cases) {
    // Served afresh for each case, since the previous scan has used up the rows.
    serveMessages(fake, twelve);
    fake.clearCalls();
    Elements words{"prx_MsgScan", id};
    words.insert(words.end(), c.form.begin(), c.form.end());
    auto r = tcl.run(words);
    ASSERT_EQ(r.code, TCL_OK);
    Elements e = listElements(r.result);
    // Twelve rows at five a reply come as 5, 5 and 2.
    EXPECT_EQ(fake.callsOf("EnumerateMessages").size(), 3u);
    ASSERT_EQ(e.size(), 12 * c.perMessage);
    // The second condition skips the comparison for "ref", which has no elements to index.
    for (size_t m = 0; m < 12 && c.perMessage; ++m) {
      const ScanRow row = numbered(static_cast<uint32_t>(m + 1));
      EXPECT_EQ(e[m * c.perMessage], std::to_string(m + 1));
      EXPECT_EQ(e[m * c.perMessage + 2], row.text);
      EXPECT_EQ(e[m * c.perMessage + 3], row.subject);
      if (c.perMessage == 5) {
        EXPECT_EQ(e[m * 5 + 4], row.readState == 1 ? "Unread" : "Read");
      }
    }
  }
}

TEST_F(MailboxTest, ScanAsksForTheRowsTheLastReplyGaveAndStopsOnAnEmptyReply) {
  std::vector<ScanRow> rows;
  for (uint32_t n = 1; n <= 9; ++n) rows.push_back(numbered(n));
  // 3 rows, then 2, then none while still saying more follow.
  serveMessages(fake, rows, {3, 2, 0}, /*moreAlways=*/true);
  auto r = tcl.run({"prx_MsgScan", id});
  EXPECT_EQ(r.code, TCL_OK);
  // 3 and 2 rows make five messages of four elements each; the other four rows are never handed
  // over.
  EXPECT_EQ(listElements(r.result).size(), 20u);
  Calls asked;
  // Cuts "rows=N" out of each recorded call, which works for a one-digit N. The first request asks
  // for 5, and each later one for as many as the reply before it gave, hence 5, 3, 2. The empty
  // third reply ends the scan despite its "more".
  for (const auto& call : fake.callsOf("EnumerateMessages")) {
    asked.push_back(call.substr(call.find("rows="), 6));
  }
  EXPECT_EQ(asked, (Calls{"rows=5", "rows=3", "rows=2"}));
}

TEST_F(MailboxTest, ScanRowTexts) {
  // Edge cases of each column: an id with its top bit set, a missing date, texts as wide as their
  // rows and so without a terminator, and a read state that is neither 0 nor 1.
  std::vector<ScanRow> rows = {
      {0x80000005u, "anna", "negative id", dateOf(2024, 3, 5, 0, 0, 9), 1},
      {7, "bert", "no date", {0, kNoDate, 0}, 0},
      {8, std::string(1024, 't'), std::string(61, 's'), dateOf(2024, 1, 1, 1, 1, 1), 2},
  };
  serveMessages(fake, rows);
  auto r = tcl.run({"prx_MsgScan", id, "inbox"});
  ASSERT_EQ(r.code, TCL_OK);
  // Ids are shown as signed 32-bit numbers: 0x80000005 is 2147483653, and less 4294967296 that
  // gives -2147483643.
  EXPECT_EQ(listElements(r.result),
            (Elements{"-2147483643", "05 Mar 2024 00:00:09", "anna", "negative id", "Unread", "7",
                      "", "bert", "no date", "Read",
                      // Rows that fill their width end one byte short of it.
                      "8", "01 Jan 2024 01:01:01", std::string(1023, 't'), std::string(60, 's'),
                      "Read"}));

  // The negative id names the same 32 bits to the other commands.
  fake.clearCalls();
  // The round trip matters because scripts pass on the id just as the scan printed it.
  EXPECT_EQ(tcl.run({"prx_MsgDel", id, "-2147483643"}).result, "ok.");
  EXPECT_EQ(fake.calls(), Calls{"RemoveMessage 101 2147483653"});

  // No read state outside the "inbox" form, whatever the rows hold.
  serveMessages(fake, rows);
  // Three messages of four elements.
  EXPECT_EQ(listElements(tcl.run({"prx_MsgScan", id, "draft"}).result).size(), 12u);
}

// The answer is a list object; its string form must be the very string that
// appending each element with Tcl_AppendElement builds, quoting included.
TEST_F(MailboxTest, ScanStringFormIsThatOfElementAppends) {
  // Texts that Tcl must quote in different ways: unbalanced braces, an empty element, a leading
  // '#', substitution characters, and a tab and newline.
  std::vector<ScanRow> rows = {
      {1, "{open", "two words", dateOf(2024, 3, 5, 0, 0, 9), 1},
      {2, "", "back\\slash}", dateOf(2024, 3, 5, 0, 0, 9), 0},
      {3, "#hash", "$dollar [bracket] \"quote\"", dateOf(2024, 3, 5, 0, 0, 9), 1},
      {4, "tab\tand\nnewline", "", {0, kNoDate, 0}, 0},
  };
  // The empty string stands for the plain form, which adds no word to the command.
  for (const char* form : {"", "inbox"}) {
    serveMessages(fake, rows);
    std::vector<std::string> words = {"prx_MsgScan", id};
    if (*form) words.push_back(form);
    auto r = tcl.run(words);
    ASSERT_EQ(r.code, TCL_OK) << r.result;

    // A separate interpreter, so that building the reference string leaves the result under test
    // alone.
    Tcl_Interp* scratch = Tcl_CreateInterp();
    for (const std::string& element : listElements(r.result)) {
      Tcl_AppendElement(scratch, element.c_str());
    }
    EXPECT_EQ(r.result, Tcl_GetStringResult(scratch)) << "form '" << form << "'";
    EXPECT_EQ(listElements(r.result).size(), rows.size() * (*form ? 5 : 4));
    Tcl_DeleteInterp(scratch);
  }
}

TEST_F(MailboxTest, ScanFailureKeepsOnlyTheErrorText) {
  std::vector<ScanRow> rows;
  for (uint32_t n = 1; n <= 7; ++n) rows.push_back(numbered(n));
  serveMessages(fake, rows);
  // The copy shares its counters with the handler it came from, so the wrapper can pass calls on
  // and the paging still adds up.
  auto serve = fake.onEnumerateMessages;
  int calls = 0;
  fake.onEnumerateMessages = [&](Handle h, Position* p, uint32_t c, AttributeDescriptor* d,
                                 uint16_t* rows, uint32_t s, const char* v, uint32_t f,
                                 uint16_t* more) {
    // Seven rows need two calls. Failing the second means that five rows had already been
    // collected, and none of them may be left in the result.
    return ++calls == 2 ? kInvalidObject : serve(h, p, c, d, rows, s, v, f, more);
  };
  auto r = tcl.run({"prx_MsgScan", id});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Getting message. Invalid object");
  // The error code carries the service's status as a number, so scripts need not parse the text.
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS 10");
}

TEST_F(MailboxTest, LookupAndUsageTextsOfEachCommand) {
  // The cases show the order of the checks: word count first, then the session, then the message
  // id. "abc" under an unknown session is reported as a session error, and as a bad number once
  // the session is real. 4294967296 is one more than 32 bits can hold.
  struct Case {
    Elements words;
    const char* text;
  } cases[] = {
      {{"prx_MsgUnread"}, "Wrong args. Expected session id"},
      {{"prx_MsgListFolder"}, "Wrong args. Expected session id"},
      {{"prx_MsgMarkRead", "user999"}, "Wrong args. Expected session id, message id"},
      {{"prx_MsgDel", "user999"}, "Wrong args. Expected session id, message id"},
      {{"prx_MsgMove", "user999", "1"}, "Wrong args. Expected session id, message id, folder"},
      {{"prx_MsgUnread", "user999"}, "Error. Inbox not open."},
      {{"prx_MsgListFolder", "user999"}, "Error. Inbox not open."},
      {{"prx_MsgMarkRead", "user999", "abc"}, "Error. session not open."},
      {{"prx_MsgDel", "user999", "1"}, "Error. session not open."},
      {{"prx_MsgMove", "user999", "1", "Work"}, "Error. session not open."},
      {{"prx_MsgMarkRead", id, "abc"}, "Error. Msg ref not a valid number."},
      {{"prx_MsgDel", id, "[exit]"}, "Error. Msg ref not a valid number."},
      {{"prx_MsgMove", id, "4294967296", "Work"}, "Error. Msg ref not a valid number."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.words[0] << " " << c.text;
    EXPECT_EQ(r.result, c.text) << c.words[0];
  }
  // A command refused on its words must not reach the service.
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(MailboxTest, MessageCommandsPassTheIdAndReportTheirFailures) {
  // Ids may be written as expressions or in hexadecimal: "40+2" and "0x2a" both arrive as 42, and
  // "-1" as the same 32 bits unsigned, 4294967295. The "extra" words show that anything after the
  // expected arguments is ignored.
  struct Case {
    Elements words;
    const char* call;
    const char* op;
    const char* failure;
  } cases[] = {
      {{"prx_MsgMarkRead", id, "40+2", "extra"},
       "MarkMessageRead 101 42",
       "MarkMessageRead",
       "Error. Marking message as read. Invalid message"},
      {{"prx_MsgDel", id, "0x2a"},
       "RemoveMessage 101 42",
       "RemoveMessage",
       "Error. Removing message. Invalid message"},
      {{"prx_MsgDel", id, "-1"},
       "RemoveMessage 101 4294967295",
       "RemoveMessage",
       "Error. Removing message. Invalid message"},
      {{"prx_MsgMove", id, "42", "Old mail", "extra"},
       "MoveMessageToFolder 101 42 Old mail",
       "MoveMessageToFolder",
       "Error. Setting message folder. Invalid message"},
  };
  for (const Case& c : cases) {
    fake.clearCalls();
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_OK) << c.call;
    EXPECT_EQ(r.result, "ok.") << c.call;
    EXPECT_EQ(fake.calls(), Calls{c.call});

    // Set after the successful run, so that the same words are tried once each way and the
    // operation's own failure text is seen.
    fake.failNext(c.op, kInvalidMessage);
    r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.call;
    EXPECT_EQ(r.result, c.failure);
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS 260") << c.call;
  }
}

TEST_F(MailboxTest, UnreadCount) {
  // The count is signed and is passed through as it comes, negative values included.
  for (int32_t count : {0, 7, -3}) {
    fake.onQueryUnreadCount = [count](Handle, int32_t* out) {
      *out = count;
      return StatusCode{0};
    };
    auto r = tcl.run({"prx_MsgUnread", id});
    EXPECT_EQ(r.code, TCL_OK);
    EXPECT_EQ(r.result, std::to_string(count));
  }
  // Several calls are on record by now; the first is enough to show that the inbox handle is
  // passed.
  EXPECT_EQ(fake.callsOf("QueryUnreadCount").front(), "QueryUnreadCount 101");
  // Replaces the counting handler, so the next call fails whatever came before.
  fake.onQueryUnreadCount = [](Handle, int32_t*) { return kInvalidObject; };
  auto r = tcl.run({"prx_MsgUnread", id});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Getting unread mail count. Invalid object");
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS 10");
}

// Unlike the scan, these commands do not turn an administrator session away. It has no inbox
// handle, so the service is given 0 and its answer decides.
TEST_F(MailboxTest, AdministratorSessionPassesContainerZero) {
  std::string admin = tcl.openSession(/*admin=*/true);
  fake.clearCalls();
  // Fails the first command but not the second, which shows that both answers are reported as the
  // service gave them.
  fake.failNext("QueryUnreadCount", kInvalidObject);
  EXPECT_EQ(tcl.run({"prx_MsgUnread", admin}).result,
            "Error. Getting unread mail count. Invalid object");
  EXPECT_EQ(tcl.run({"prx_MsgMarkRead", admin, "42"}).result, "ok.");
  EXPECT_EQ(fake.calls(), (Calls{"QueryUnreadCount 0", "MarkMessageRead 0 42"}));
}

// Serves folder names: each reply gives batches[call] names (or as many as
// asked) from names, with "more" while names remain or the script says so;
// status fails the call at failAt (1-based).
void serveFolders(FakeService& fake, Elements names, std::vector<uint16_t> batches = {},
                  int failAt = 0, bool moreAlways = false) {
  // Shared for the same reason as in serveMessages; call is compared with failAt, so it counts
  // from 1.
  auto next = std::make_shared<size_t>(0);
  auto call = std::make_shared<int>(0);
  fake.onEnumerateFolderNames = [=](Handle, Position*, uint32_t nameSize, char* rows,
                                    uint16_t* rowCount, uint16_t* more) {
    // The count is raised before the test, so the default failAt of 0 matches no call. A failed
    // call hands out no names and leaves the caller's row count and "more" untouched.
    if (++*call == failAt) return kInvalidObject;
    // The script is indexed from 0 while call has already been raised, hence the minus one.
    size_t n = static_cast<size_t>(*call - 1) < batches.size() ? batches[*call - 1] : *rowCount;
    n = std::min(n, names.size() - *next);
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = names[*next + i];
      // Copies the terminator only if it fits: a name of 64 characters fills a 64-byte row
      // completely.
      std::memcpy(rows + i * nameSize, name.c_str(), std::min<size_t>(name.size() + 1, nameSize));
    }
    *next += n;
    *rowCount = static_cast<uint16_t>(n);
    *more = (moreAlways && *call < 10) || *next < names.size();
    return StatusCode{0};
  };
}

TEST_F(MailboxTest, FolderListingPagesAndReportsFailures) {
  // Seven names take two replies, of five and two, and the last is exactly as wide as its row.
  Elements seven = {"Archive",  "Bills",  "Old mail",          "Projects",
                    "Receipts", "Travel", std::string(64, 'z')};
  serveFolders(fake, seven);
  auto r = tcl.run({"prx_MsgListFolder", id, "extra"});
  EXPECT_EQ(r.code, TCL_OK);
  Elements expected = seven;
  expected.back() = std::string(63, 'z');  // a full row ends one byte short
  EXPECT_EQ(listElements(r.result), expected);
  // The second call repeats the first word for word, because the row count is still the five that
  // the first reply gave. The extra word of the command changes nothing.
  EXPECT_EQ(fake.calls(), (Calls{"EnumerateFolderNames 101 256 1 64 rows=5",
                                 "EnumerateFolderNames 101 256 1 64 rows=5"}));

  // Failing at 1 leaves nothing collected, failing at 2 leaves five names; either way the result
  // must be the error text alone.
  for (int failAt : {1, 2}) {
    serveFolders(fake, seven, {}, failAt);
    r = tcl.run({"prx_MsgListFolder", id});
    EXPECT_EQ(r.code, TCL_ERROR) << failAt;
    EXPECT_EQ(r.result, "Error. Getting folder names. Invalid object") << failAt;
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS 10");
  }

  // A reply with no names that still says more follow ends the listing.
  serveFolders(fake, seven, {2, 0}, 0, /*moreAlways=*/true);
  // Clears the calls of the runs above, so that the count at the end covers this listing.
  fake.clearCalls();
  r = tcl.run({"prx_MsgListFolder", id});
  EXPECT_EQ(r.code, TCL_OK);
  EXPECT_EQ(listElements(r.result), (Elements{"Archive", "Bills"}));
  // The third call that "more" invited must not be made.
  EXPECT_EQ(fake.callsOf("EnumerateFolderNames").size(), 2u);
}

// Needs no session: creating the harness is enough to have the commands in the interpreter.
TEST(RegistrationTest, TheMailCommandsAreRegistered) {
  FakeService fake;
  TclHarness tcl(fake);
  for (const char* name : {"prx_MsgUnread", "prx_MsgScan", "prx_MsgItems", "prx_MsgSend",
                           "prx_MsgMarkRead", "prx_MsgDel", "prx_MsgReply", "prx_MsgForward",
                           "prx_MsgText", "prx_MsgFile", "prx_MsgListFolder", "prx_MsgMove"}) {
    // "info commands" answers with the name if such a command exists and with an empty string if
    // not, so a missing registration shows by name in the failure.
    EXPECT_EQ(tcl.eval(std::string("info commands ") + name).result, name);
  }
}

}  // namespace
}  // namespace postrix::testing

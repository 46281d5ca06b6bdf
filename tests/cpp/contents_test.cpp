// The message contents commands over a scripted service: prx_MsgItems,
// prx_MsgText and prx_MsgFile, their shared frame, the shapes of their lists
// and where prx_MsgFile may write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;
using Elements = std::vector<std::string>;

// One item of the scripted message; its itemRef is its place, from 1.
struct Item {
  uint32_t itemClass;
  std::string type;
  std::string name;
  uint32_t size;
  std::string content;       // what a fetch delivers
  StatusCode fetchStatus{};  // nonzero: the fetch fails (a file gets half written first)
};

// Copies text into a field of size bytes: with its terminator when it fits.
void putText(char* field, size_t size, const std::string& text) {
  std::memcpy(field, text.c_str(), std::min(text.size() + 1, size));
}

// Serves items one per EnumerateMessageItems call, and their content to
// GetMessageItem: into the buffer (never past the capacity it is told) or
// into the file it is given.
void serveItems(FakeService& fake, std::vector<Item> items) {
  auto next = std::make_shared<size_t>(0);
  fake.onEnumerateMessageItems = [=](Handle, Position*, uint16_t* rowCount, ItemRecord* record,
                                     uint16_t* more) {
    if (*next == items.size()) {
      *rowCount = 0;
      *more = 0;
      return StatusCode{0};
    }
    const Item& item = items[*next];
    std::memset(record, 0, sizeof *record);
    record->itemClass = item.itemClass;
    putText(record->typeName, sizeof record->typeName, item.type);
    putText(record->itemName, sizeof record->itemName, item.name);
    record->size = item.size;
    record->itemRef = ++*next;
    *rowCount = 1;
    *more = *next < items.size();
    return StatusCode{0};
  };
  fake.onGetMessageItem = [=](Handle, ItemRef ref, const char*, uint32_t,
                              ItemDataDescriptor* data) {
    const Item& item = items.at(ref - 1);
    std::string content = item.content;
    if (item.fetchStatus != 0) content.resize(content.size() / 2);
    if (data->data) {
      std::memcpy(data->data, content.data(), std::min<size_t>(content.size(), data->size));
    } else {
      std::ofstream(data->fileName, std::ios::binary) << content;
    }
    return item.fetchStatus;
  };
}

class ContentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.nextHandle = 500;  // the opened message
    fake.clearCalls();
  }
  FakeService fake;
  TclHarness tcl{fake};
  std::string id = tcl.openSession();
};

TEST_F(ContentsTest, SharedFrameRefusesInOrder) {
  struct Case {
    Elements words;
    const char* text;
  } cases[] = {
      {{"prx_MsgItems", "user999"}, "Wrong args. Expected session id, message id"},
      {{"prx_MsgText", "user999"}, "Wrong args. Expected session id, message id"},
      {{"prx_MsgFile", "user999"}, "Wrong args. Expected session id, message id"},
      {{"prx_MsgItems", "user999", "abc"}, "Error. Inbox not open."},
      {{"prx_MsgText", "user999", "1"}, "Error. Inbox not open."},
      {{"prx_MsgFile", "user999", "1"}, "Error. Inbox not open."},
      {{"prx_MsgItems", id, "abc"}, "Error. Msg ref not valid."},
      {{"prx_MsgText", id, "[exit]"}, "Error. Msg ref not valid."},
      {{"prx_MsgFile", id, "abc"}, "Error. Msg ref not a valid number."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.words[0] << " " << c.text;
    EXPECT_EQ(r.result, c.text) << c.words[0];
  }
  EXPECT_TRUE(fake.calls().empty());

  for (const char* command : {"prx_MsgItems", "prx_MsgText", "prx_MsgFile"}) {
    fake.clearCalls();
    fake.failNext("OpenMessage", kInvalidMessage);
    auto r = tcl.run({command, id, "-1"});
    EXPECT_EQ(r.code, TCL_ERROR) << command;
    EXPECT_EQ(r.result, "Error. Opening message. Invalid message") << command;
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS 260");
    EXPECT_EQ(fake.calls(), Calls{"OpenMessage 101 4294967295 0"}) << command;
  }
}

TEST_F(ContentsTest, ItemsListsClassNameAndSize) {
  serveItems(fake,
             {{kItemNote, "PO_TEXT", "", 120, ""}, {kItemAttachment, "", "report.doc", 20480, ""}});
  for (const char* given : {"42", "40+2"}) {
    serveItems(fake, {{kItemNote, "PO_TEXT", "", 120, ""},
                      {kItemAttachment, "", "report.doc", 20480, ""}});
    fake.nextHandle = 500;
    fake.clearCalls();
    auto r = tcl.run({"prx_MsgItems", id, given});
    EXPECT_EQ(r.code, TCL_OK);
    EXPECT_EQ(listElements(r.result),
              (Elements{given, "NOTE", "Text_Item", "120", "ATTACHMENT", "report.doc", "20480"}));
    EXPECT_EQ(fake.calls(),
              (Calls{"OpenMessage 101 42 0", "EnumerateMessageItems 500 1 rows=1 58 0",
                     "EnumerateMessageItems 500 1 rows=1 58 0", "CloseMessage 500"}));
  }

  // Other classes get no label; a name that fills its field ends one short.
  serveItems(
      fake, {{9, "", "odd", 5, ""}, {kItemAppDefined, "", std::string(512, 'n'), 0x80000000u, ""}});
  auto r = tcl.run({"prx_MsgItems", id, "7"});
  EXPECT_EQ(listElements(r.result),
            (Elements{"7", "odd", "5", "APP_DEFINED", std::string(511, 'n'), "-2147483648"}));
}

TEST_F(ContentsTest, TextListsTextItemsAndUnderAllTheRest) {
  const std::vector<Item> items = {
      {kItemNote, "PO_TEXT", "", 5, "Hello"},
      {kItemNote, "po_rtf", "body.rtf", 4, "{rt}"},
      {kItemNote, "PO_TEXT", "empty", 0, ""},
      {kItemAttachment, "", "a.bin", 5, std::string("AB\0CD", 5)},
      {kItemAttachment, "", "", 3, "xyz"},
      {kItemNote, "PO_UNWRAPPED_TEXT", "full", 6, "nonul!"},  // no terminator of its own
  };
  const Elements texts = {"Text_Item", "Hello", "body.rtf", "{rt}", "full", "nonul!"};
  struct Case {
    Elements extra;
    Elements expected;
  } cases[] = {
      {{}, texts},
      {{"All"}, texts},
      {{"all", "more"}, texts},
      {{"all"},
       {"Text_Item", "Hello", "body.rtf", "{rt}", "a.bin", "AB", "", "xyz", "full", "nonul!"}},
  };
  for (const Case& c : cases) {
    serveItems(fake, items);
    fake.nextHandle = 500;
    fake.clearCalls();
    Elements words{"prx_MsgText", id, "42"};
    words.insert(words.end(), c.extra.begin(), c.extra.end());
    auto r = tcl.run(words);
    EXPECT_EQ(r.code, TCL_OK);
    EXPECT_EQ(listElements(r.result), c.expected) << words.size();
    EXPECT_EQ(fake.calls().back(), "CloseMessage 500");
  }
  // Text is asked for as PO_TEXT whatever its type; other content untyped;
  // the capacity is the item's size; the empty item is not fetched.
  EXPECT_EQ(fake.callsOf("GetMessageItem"),
            (Calls{"GetMessageItem 500 1 PO_TEXT 0 size=5 data=set reserved=0 file=(null)",
                   "GetMessageItem 500 2 PO_TEXT 0 size=4 data=set reserved=0 file=(null)",
                   "GetMessageItem 500 4 (null) 55 size=5 data=set reserved=0 file=(null)",
                   "GetMessageItem 500 5 (null) 55 size=3 data=set reserved=0 file=(null)",
                   "GetMessageItem 500 6 PO_TEXT 0 size=6 data=set reserved=0 file=(null)"}));
}

TEST_F(ContentsTest, TextDropsItemsThatCannotBeFetchedOrHeld) {
  // A status with a high word but low word 0 fails a text fetch and passes
  // an untyped one, which looks only at the low 16 bits.
  // Regression: the untyped fetch that writes only "da" of its 4 bytes
  // showed the 2 bytes after them, which nothing had written.
  const StatusCode highOnly = 0x00010000;
  serveItems(fake, {{kItemNote, "PO_TEXT", "lost", 4, "gone", kReadFailure},
                    {kItemNote, "PO_TEXT", "high", 4, "text", highOnly},
                    {kItemAttachment, "", "kept", 4, "data", highOnly},
                    {kItemNote, "PO_TEXT", "huge", 0xFFFFFFFFu, ""},
                    {kItemNote, "PO_TEXT", "last", 2, "ok"}});
  auto r = tcl.run({"prx_MsgText", id, "42", "all"});
  EXPECT_EQ(r.code, TCL_OK);
  EXPECT_EQ(listElements(r.result), (Elements{"kept", "da", "last", "ok"}));
  for (const auto& call : fake.callsOf("GetMessageItem")) {
    EXPECT_EQ(call.find("GetMessageItem 500 4 "), std::string::npos) << "huge item fetched";
  }
}

TEST_F(ContentsTest, FailingEnumerationIsReportedAndTheMessageClosed) {
  for (const char* command : {"prx_MsgItems", "prx_MsgText", "prx_MsgFile"}) {
    serveItems(fake,
               {{kItemNote, "PO_TEXT", "one", 3, "abc"}, {kItemNote, "PO_TEXT", "two", 3, "def"}});
    auto serve = fake.onEnumerateMessageItems;
    int calls = 0;
    fake.onEnumerateMessageItems = [&](Handle m, Position* p, uint16_t* rows, ItemRecord* item,
                                       uint16_t* more) {
      return ++calls == 2 ? kInvalidObject : serve(m, p, rows, item, more);
    };
    fake.nextHandle = 500;
    fake.clearCalls();
    auto r = tcl.run({command, id, "42"});
    EXPECT_EQ(r.code, TCL_ERROR) << command;
    EXPECT_EQ(r.result, "Error. Getting message items. Invalid object") << command;
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS 10");
    EXPECT_EQ(fake.callsOf("CloseMessage"), Calls{"CloseMessage 500"}) << command;
    EXPECT_EQ(fake.calls().back(), "CloseMessage 500") << command;
  }
}

TEST_F(ContentsTest, AReplyWithoutARowEndsTheList) {
  // Success, no row, "more" set, and a record that holds an old attachment:
  // none of it may be read.
  int calls = 0;
  fake.onEnumerateMessageItems = [&calls](Handle, Position*, uint16_t* rowCount, ItemRecord* record,
                                          uint16_t* more) {
    record->itemClass = kItemAttachment;
    std::strcpy(record->typeName, "PO_TEXT");
    std::strcpy(record->itemName, "stale.txt");
    record->size = 10;
    *rowCount = 0;
    *more = ++calls % 3 != 0;  // bounded: a walk that does not stop shows as extra calls
    return StatusCode{0};
  };
  const std::string pwd = tcl.eval("pwd").result;
  struct Case {
    const char* command;
    std::string result;
  } cases[] = {{"prx_MsgItems", "42"}, {"prx_MsgText", ""}, {"prx_MsgFile", pwd}};
  for (const Case& c : cases) {
    calls = 0;
    fake.clearCalls();
    auto r = tcl.run({c.command, id, "42", "all"});
    EXPECT_EQ(r.code, TCL_OK) << c.command;
    EXPECT_EQ(r.result, c.result) << c.command;
    EXPECT_EQ(fake.callsOf("EnumerateMessageItems").size(), 1u) << c.command;
    EXPECT_TRUE(fake.callsOf("GetMessageItem").empty()) << c.command;
  }
}

// prx_MsgFile in a fresh current directory whose name holds a blank.
class FileTest : public ContentsTest {
 protected:
  void SetUp() override {
    ContentsTest::SetUp();
    char dir[] = "/tmp/prx mail.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    saved_ = tcl.eval("pwd").result;
    ASSERT_EQ(tcl.eval(std::string("cd {") + dir + "}").code, TCL_OK);
    dir_ = tcl.eval("pwd").result;
  }
  void TearDown() override {
    tcl.eval("cd {" + saved_ + "}");
    fs::remove_all(dir_);
  }
  // The names in the current directory.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }
  static std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string saved_, dir_;
};

TEST_F(FileTest, SavesAttachmentsAndLeavesNothingOfAFailedOne) {
  serveItems(fake, {{kItemNote, "PO_TEXT", "note.txt", 4, "note"},
                    {kItemAttachment, "", "first.txt", 5, "first"},
                    {kItemAttachment, "", "empty.txt", 0, ""},
                    {kItemAttachment, "", "second.txt", 6, "second", kWriteFailure}});
  auto r = tcl.run({"prx_MsgFile", id, "42"});
  EXPECT_EQ(r.code, TCL_OK);
  // The directory text stands unquoted, so its blank splits it.
  EXPECT_EQ(r.result, dir_ + " first.txt ok. second.txt");
  EXPECT_EQ(files(), std::set<std::string>{"first.txt"});
  EXPECT_EQ(contentOf(dir_ + "/first.txt"), "first");
  std::ofstream(dir_ + "/plain") << "";
  EXPECT_EQ(fs::status(dir_ + "/first.txt").permissions(),
            fs::status(dir_ + "/plain").permissions());
  // Each file was handed over as a fresh name in the current directory.
  Calls fetches = fake.callsOf("GetMessageItem");
  ASSERT_EQ(fetches.size(), 2u);
  for (const auto& call : fetches) {
    EXPECT_EQ(call.rfind("GetMessageItem 500 ", 0), 0u) << call;
    EXPECT_NE(call.find(" (null) 55 size=0 data=null reserved=0 file=.postrix-"), std::string::npos)
        << call;
  }
}

TEST_F(FileTest, WritesOnlyIntoTheCurrentDirectory) {
  for (const char* name : {"../x.dat", "/tmp/x.dat", "sub/dir/x.dat"}) {
    serveItems(fake, {{kItemAttachment, "", name, 3, "abc"}});
    auto r = tcl.run({"prx_MsgFile", id, "42"});
    EXPECT_EQ(r.result, dir_ + " x.dat ok.") << name;
    EXPECT_EQ(files(), std::set<std::string>{"x.dat"}) << name;
    fs::remove(dir_ + "/x.dat");
  }

  serveItems(fake, {{kItemAttachment, "", ".", 3, "abc"},
                    {kItemAttachment, "", "a/..", 3, "abc"},
                    {kItemAttachment, "", "", 3, "abc"},
                    {kItemAttachment, "", "/", 3, "abc"}});
  fake.clearCalls();
  auto r = tcl.run({"prx_MsgFile", id, "42"});
  EXPECT_EQ(r.code, TCL_OK);
  EXPECT_EQ(listElements(r.result.substr(dir_.size())), (Elements{".", "..", "", "/"}));
  EXPECT_TRUE(fake.callsOf("GetMessageItem").empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(FileTest, ALinkStandingAtTheNameIsReplacedNotFollowed) {
  char outsideDir[] = "/tmp/prx-outside.XXXXXX";
  ASSERT_NE(mkdtemp(outsideDir), nullptr);
  const std::string outside = std::string(outsideDir) + "/target.dat";
  std::ofstream(outside) << "untouched";
  fs::create_symlink(outside, dir_ + "/x.dat");

  serveItems(fake, {{kItemAttachment, "", "x.dat", 8, "attached"}});
  auto r = tcl.run({"prx_MsgFile", id, "42"});
  EXPECT_EQ(r.result, dir_ + " x.dat ok.");
  EXPECT_FALSE(fs::is_symlink(dir_ + "/x.dat"));
  EXPECT_EQ(contentOf(dir_ + "/x.dat"), "attached");
  EXPECT_EQ(contentOf(outside), "untouched");
  fs::remove_all(outsideDir);
}

}  // namespace
}  // namespace postrix::testing

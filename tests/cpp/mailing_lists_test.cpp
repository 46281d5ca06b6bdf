// The mailing-list commands over a scripted service: listing lists and
// members in batches, creating and deleting lists, adding and removing
// members.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/Session.h"
#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

using Words = std::vector<std::string>;
using Batches = std::vector<Words>;

// Fixture for the prx_Grp commands: each test starts with one session opened with true and one
// opened with false, both talking to the scripted fake. A test sets hooks on the fake, runs a
// command through the Tcl harness, then compares the result with the calls the fake recorded.
class MailingListsTest : public ::testing::Test {
 protected:
  // The call record is cleared once both sessions are open, so whatever opening them recorded
  // cannot count against a test that expects an exact list of calls, or none.
  MailingListsTest() : tcl(fake), admin(tcl.openSession(true)), user(tcl.openSession(false)) {
    fake.clearCalls();
  }
  // Gives the session's mailing-list handle as text, ready to be spliced into an expected call.
  // The session found is used unchecked, so the id must belong to an open session.
  std::string listsOf(const std::string& id) {
    return std::to_string(findSession(id.c_str())->mailingLists);
  }

  // Serves batches to both listings, the position counting the batches
  // given: prx_GrpList's rows are names, prx_GrpListUsr's EntityRecords
  // (with a number and text that must not be printed). The "more" flag is
  // set on all but the last batch; past the last, no rows and no flag.
  void serve(const Batches& batches) {
    // The batches are captured by copy because the hooks keep this lambda after serve has returned
    // and its reference parameter may be gone.
    auto fill = [batches](Position* position, AttributeDescriptor* d, uint16_t* rowCount,
                          uint16_t* more) {
      // The position doubles as the index of the next batch, so a listing has to start at 0 and
      // hand back the value it was given.
      const size_t next = *position;
      const Words rows = next < batches.size() ? batches[next] : Words{};
      // EXPECT is needed here: ASSERT returns without a value, which a function returning a status
      // cannot do.
      EXPECT_LE(rows.size(), *rowCount) << "more rows than asked for";
      for (size_t i = 0; i < rows.size(); ++i) {
        // Rows are laid out by the descriptor's own size, not by the length of the name. With
        // 1024-byte rows, the third row starts at byte 2048.
        char* row = static_cast<char*>(d[0].address) + i * d[0].size;
        char* name = row;
        // The row size tells the two listings apart: rows as large as an EntityRecord get their
        // name in the record's name field, others at the start of the row.
        if (d[0].size == sizeof(EntityRecord)) {
          auto* entity = reinterpret_cast<EntityRecord*>(row);
          entity->number = 7;
          std::snprintf(entity->text, sizeof entity->text, "not printed");
          name = entity->name;
        }
        // The bound counts the terminating NUL, so a name of up to 1023 bytes is stored whole and
        // a longer one is cut.
        std::snprintf(name, 1024, "%s", rows[i].c_str());
      }
      *position = next + 1;
      *rowCount = static_cast<uint16_t>(rows.size());
      *more = next + 1 < batches.size();
      // Spelled as a StatusCode so that the lambda's return type is the one the hooks pass on, not
      // int.
      return StatusCode{0};
    };
    // The two service calls take different parameters, so each hook is a thin adapter that passes
    // its position, descriptor, row count and flag to its own copy of the shared fill.
    fake.onEnumerateAddressBookEntries =
        [fill](Handle, EntryRef, const char*, Position* p, uint32_t, AttributeDescriptor* d,
               uint16_t* rows, uint32_t, uint16_t* more) { return fill(p, d, rows, more); };
    fake.onEnumerateGroupMembers = [fill](Handle, EntryRef, const char*, Position* p, uint32_t,
                                          AttributeDescriptor* d, uint16_t* rows,
                                          uint16_t* more) { return fill(p, d, rows, more); };
  }

  // The row counts the listing calls asked for, in order.
  std::vector<int> rowsAskedFor() {
    // Reads the counts back from the recorded call texts. A call without "rows=" is skipped, and
    // stoi stops at the first character that is not a digit, so "rows=10 38 0" yields 10.
    std::vector<int> asked;
    for (const auto& call : fake.calls()) {
      auto at = call.find("rows=");
      if (at != std::string::npos) asked.push_back(std::stoi(call.substr(at + 5)));
    }
    return asked;
  }

  // The order of these members matters: the harness is built on the fake and the session ids come
  // from the harness, and members are initialised as declared. Destruction runs the other way, so
  // the harness goes before the fake it uses.
  FakeService fake;
  TclHarness tcl;
  std::string admin, user;
};

// The two listings, as words after the session id.
const Words kListLists{"prx_GrpList"};
const Words kListMembers{"prx_GrpListUsr", "staff"};

// Puts the session id between the command name and its remaining words: prx_GrpListUsr with staff
// becomes prx_GrpListUsr, id, staff.
Words listing(const Words& command, const std::string& id) {
  Words words{command[0], id};
  words.insert(words.end(), command.begin() + 1, command.end());
  return words;
}

// Numbers start at 1, so the stem "a" with a count of 4 gives a1, a2, a3 and a4.
Words names(const char* stem, int count) {
  Words out;
  for (int i = 1; i <= count; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Commands that take more than a session id appear first one word short and then complete, both
// times with a session that is not open. The short form must complain about the arguments, which
// shows that their count is checked before the session is looked up.
TEST_F(MailingListsTest, EveryCommandChecksItsArgumentsThenTheSession) {
  struct Case {
    Words words;
    const char* text;
  } cases[] = {
      {{"prx_GrpList"}, "Wrong args. Expected session id"},
      {{"prx_GrpList", "user99"}, "Error. session not open."},
      {{"prx_GrpListUsr", "user99"}, "Wrong args. Expected session id, group"},
      {{"prx_GrpListUsr", "user99", "staff"}, "Error. session not open."},
      {{"prx_GrpAdd", "user99"}, "Wrong args. Expected session id, Group"},
      {{"prx_GrpAdd", "user99", "staff"}, "Error. session not open."},
      {{"prx_GrpDel", "user99"}, "Wrong args. Expected session id, Group"},
      {{"prx_GrpDel", "user99", "staff"}, "Error. session not open."},
      {{"prx_GrpAddUsr", "user99", "staff"}, "Wrong args. Expected session id, Group, Name"},
      {{"prx_GrpAddUsr", "user99", "staff", "alice"}, "Error. session not open."},
      {{"prx_GrpDelUsr", "user99", "staff"}, "Wrong args. Expected session id, Group, Name"},
      {{"prx_GrpDelUsr", "user99", "staff", "alice"}, "Error. session not open."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.text;
    EXPECT_EQ(r.result, c.text) << c.words[0];
  }
  // Both kinds of refusal have to happen before the service is called.
  EXPECT_TRUE(fake.calls().empty());
}

// The first call asks for 10 rows and each later one for as many as the last reply held. Batches
// of 4, 4 and 2 therefore give 10, 4, 4, while 10 and 3 give 10, 10 because the 3 arrive last.
TEST_F(MailingListsTest, ListingsPageThroughBatchesCarryingTheRowCount) {
  struct Case {
    const char* label;
    Batches batches;
    std::vector<int> asked;
  } cases[] = {
      {"13 in 10 and 3", {names("list", 10), {"team a", "team b", "zeta"}}, {10, 10}},
      {"short batches", {names("a", 4), names("b", 4), names("c", 2)}, {10, 4, 4}},
      {"one batch", {{"only"}}, {10}},
      {"none", {{}}, {10}},
  };
  for (const Words& command : {kListLists, kListMembers}) {
    for (const Case& c : cases) {
      const std::string label = command[0] + ": " + c.label;
      Words expected;
      for (const Words& batch : c.batches)
        expected.insert(expected.end(), batch.begin(), batch.end());
      serve(c.batches);
      // Clearing per case keeps the counts of earlier cases out of the comparison with asked.
      fake.clearCalls();
      auto r = tcl.run(listing(command, admin));
      ASSERT_EQ(r.code, TCL_OK) << label << ": " << r.result;
      // The result is split as a Tcl list, so a name with a space, such as "team a", must come
      // back as one element.
      EXPECT_EQ(listElements(r.result), expected) << label;
      EXPECT_EQ(rowsAskedFor(), c.asked) << label;
    }
  }
}

TEST_F(MailingListsTest, ListingsReadTheSessionsOwnAddressBook) {
  // A single batch comes without the "more" flag, so each command makes one call and the record
  // below holds exactly two.
  serve({{"x"}});
  for (const std::string& id : {admin, user}) {
    fake.clearCalls();
    tcl.run(listing(kListLists, id));
    tcl.run(listing(kListMembers, id));
    // The expected handle is read from the session that ran the commands, so a listing sent with
    // another session's handle fails wherever the two handles differ.
    EXPECT_EQ(
        fake.calls(),
        (Words{"EnumerateAddressBookEntries " + listsOf(id) + " 0 (null) 1 53/1024 rows=10 38 0",
               "EnumerateGroupMembers " + listsOf(id) + " 0 staff 1 53/1284 rows=10"}))
        << id;
  }
}

TEST_F(MailingListsTest, ListingEndsAtAReplyWithoutRowsThatClaimsMore) {
  for (const Words& command : {kListLists, kListMembers}) {
    // The hooks hold a reference to this counter, which lives for one pass of the loop; the next
    // pass installs hooks with a counter of their own.
    int calls = 0;
    auto noRows = [&calls](uint16_t* rowCount, uint16_t* more) {
      // Ends after a few calls so a listing that does not stop fails the
      // count below rather than hanging.
      *more = ++calls < 5;
      *rowCount = 0;
      return StatusCode{0};
    };
    fake.onEnumerateAddressBookEntries =
        [noRows](Handle, EntryRef, const char*, Position*, uint32_t, AttributeDescriptor*,
                 uint16_t* rows, uint32_t, uint16_t* more) { return noRows(rows, more); };
    fake.onEnumerateGroupMembers = [noRows](Handle, EntryRef, const char*, Position*, uint32_t,
                                            AttributeDescriptor*, uint16_t* rows,
                                            uint16_t* more) { return noRows(rows, more); };
    auto r = tcl.run(listing(command, user));
    EXPECT_EQ(r.code, TCL_OK) << command[0];
    EXPECT_EQ(r.result, "") << command[0];
    // The result would be empty even if the listing had gone on asking, so the number of calls is
    // what shows that it stopped at the first empty reply.
    EXPECT_EQ(calls, 1) << command[0];
  }
}

TEST_F(MailingListsTest, ListingFailureLeavesOnlyTheErrorText) {
  struct Case {
    Words command;
    const char* op;
    const char* text;
  } cases[] = {
      {kListLists, "EnumerateAddressBookEntries", "Error. Getting directory. Invalid object"},
      {kListMembers, "EnumerateGroupMembers", "Error. Getting group list. Invalid object"},
  };
  for (const Case& c : cases) {
    // Ten names with "more" set, then three: the command already holds ten names when its second
    // call fails.
    serve({names("n", 10), names("m", 3)});
    // The second batch fails.
    int calls = 0;
    // The hook that serve installed is copied and captured by value, so the wrapper passes its
    // calls on to that copy and not to itself.
    auto first = fake.onEnumerateAddressBookEntries;
    fake.onEnumerateAddressBookEntries = [&, first](Handle b, EntryRef e, const char* n,
                                                    Position* p, uint32_t k, AttributeDescriptor* d,
                                                    uint16_t* rows, uint32_t cls, uint16_t* more) {
      return ++calls == 2 ? kInvalidObject : first(b, e, n, p, k, d, rows, cls, more);
    };
    // The same wrapper for the member listing. Both share the counter, which is sound because a
    // case runs just one of the two commands.
    auto members = fake.onEnumerateGroupMembers;
    fake.onEnumerateGroupMembers = [&, members](Handle b, EntryRef e, const char* g, Position* p,
                                                uint32_t k, AttributeDescriptor* d, uint16_t* rows,
                                                uint16_t* more) {
      return ++calls == 2 ? kInvalidObject : members(b, e, g, p, k, d, rows, more);
    };
    auto r = tcl.run(listing(c.command, admin));
    EXPECT_EQ(r.code, TCL_ERROR) << c.op;
    // An exact comparison: the ten names of the first batch must not show up before or after the
    // error text.
    EXPECT_EQ(r.result, c.text);
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(kInvalidObject)) << c.op;
  }
  // An unknown list is the service's matter: its status is reported.
  fake.onEnumerateGroupMembers = nullptr;
  // The hook just cleared referred to the loop's counter, which no longer exists, so it had to go
  // before this operation is called again.
  fake.failNext("EnumerateGroupMembers", kNameNotFound);
  EXPECT_EQ(tcl.run({"prx_GrpListUsr", user, "nosuch"}).result,
            "Error. Getting group list. Name not found");
}

TEST_F(MailingListsTest, RowsTheServiceLeftUnterminatedAreCut) {
  auto fill = [](AttributeDescriptor* d, uint16_t* rowCount, uint16_t* more) {
    // Fills two whole rows, with no NUL in either. For the member listing that covers the complete
    // record, so its name field has no end of its own.
    std::memset(d[0].address, 'g', 2 * d[0].size);
    *rowCount = 2;
    *more = 0;
    return StatusCode{0};
  };
  fake.onEnumerateAddressBookEntries = [fill](Handle, EntryRef, const char*, Position*, uint32_t,
                                              AttributeDescriptor* d, uint16_t* rows, uint32_t,
                                              uint16_t* more) { return fill(d, rows, more); };
  fake.onEnumerateGroupMembers = [fill](Handle, EntryRef, const char*, Position*, uint32_t,
                                        AttributeDescriptor* d, uint16_t* rows,
                                        uint16_t* more) { return fill(d, rows, more); };
  // A name field has 1024 bytes, one of them kept for the NUL, which leaves 1023. A command that
  // read on to the next NUL would give longer names.
  const Words expected{std::string(1023, 'g'), std::string(1023, 'g')};
  EXPECT_EQ(listElements(tcl.run(listing(kListLists, admin)).result), expected);
  EXPECT_EQ(listElements(tcl.run(listing(kListMembers, admin)).result), expected);
}

TEST_F(MailingListsTest, ChangesNameTheListAndMemberInTheSessionsAddressBook) {
  std::string created;
  // The recorded CreateEntry text shows no name, so this hook copies it out of the first
  // descriptor; with no descriptors it records an empty string.
  fake.onCreateEntry = [&created](Handle, uint32_t, uint16_t count, const AttributeDescriptor* d) {
    created = count ? static_cast<const char*>(d[0].address) : "";
    return StatusCode{0};
  };
  for (const std::string& id : {admin, user}) {
    const std::string lists = listsOf(id);
    struct Case {
      Words words;
      std::string call;
    } cases[] = {
        {{"prx_GrpAdd", id, "staff", "extra"}, "CreateEntry " + lists + " 38 1 53/4"},
        {{"prx_GrpAddUsr", id, "staff", "alice", "extra"},
         "AddGroupMember " + lists + " 0 staff number=0 text='' name=alice"},
        {{"prx_GrpDelUsr", id, "staff", "alice"},
         "RemoveGroupMember " + lists + " 0 staff number=0 text='' name=alice"},
        {{"prx_GrpDel", id, "staff"}, "RemoveEntry " + lists + " 0 staff"},
    };
    for (const Case& c : cases) {
      fake.clearCalls();
      auto r = tcl.run(c.words);
      EXPECT_EQ(r.code, TCL_OK) << c.words[0];
      EXPECT_EQ(r.result, "ok.") << c.words[0];
      // The whole record is compared, so a command that made a second service call would fail
      // here. The trailing "extra" words in two of the cases must change nothing.
      EXPECT_EQ(fake.calls(), Words{c.call}) << id;
    }
    EXPECT_EQ(created, "staff");
  }
}

TEST_F(MailingListsTest, ASecondShorterMemberHoldsItsNameAlone) {
  for (const auto& [command, op] : {std::pair{"prx_GrpAddUsr", "AddGroupMember"},
                                    std::pair{"prx_GrpDelUsr", "RemoveGroupMember"}}) {
    // The longer name goes first and its call is then cleared, so the comparison shows what the
    // shorter name's call carries after a longer one.
    tcl.run({command, user, "staff", "alexandra"});
    fake.clearCalls();
    tcl.run({command, user, "staff", "bob"});
    EXPECT_EQ(fake.calls(),
              Words{std::string(op) + " " + listsOf(user) + " 0 staff number=0 text='' name=bob"});
  }
}

TEST_F(MailingListsTest, ChangesReportServiceFailuresWithTheNames) {
  // The texts are compared exactly, spacing included: the space after "present" and the two spaces
  // before "staff" are part of what the commands return.
  struct Case {
    Words words;
    const char* op;
    StatusCode status;
    const char* text;
  } cases[] = {
      {{"prx_GrpAdd", "staff"},
       "CreateEntry",
       kNameAlreadyPresent,
       "Error. Adding group name. The indicated name is already present "},
      {{"prx_GrpDel", "staff"},
       "RemoveEntry",
       kNameNotFound,
       "Error. Deleting group  staff. Name not found"},
      {{"prx_GrpAddUsr", "staff", "alice"},
       "AddGroupMember",
       kGroupMemberIsPostOffice,
       "Error. Adding alice to staff. A post office cannot be a group member"},
      {{"prx_GrpDelUsr", "staff", "alice"},
       "RemoveGroupMember",
       kNameNotFound,
       "Error. Deleting alice from staff. Name not found"},
  };
  for (const Case& c : cases) {
    // The table leaves out the session id, which exists only at run time; it goes in after the
    // command name here.
    Words words{c.words[0], admin};
    words.insert(words.end(), c.words.begin() + 1, c.words.end());
    fake.failNext(c.op, c.status);
    auto r = tcl.run(words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.op;
    EXPECT_EQ(r.result, c.text);
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(c.status)) << c.op;
  }
}

TEST_F(MailingListsTest, NamesThatCannotBeListedBackAreRefused) {
  // With its NUL, a name of 1023 bytes fills the 1024-byte row that the listings read. One byte
  // more could not be listed back whole.
  const std::string longest(1023, 'm');
  const std::string tooLong = longest + "m";
  struct Case {
    Words words;
    std::string text;
  } cases[] = {
      {{"prx_GrpAdd", tooLong}, "Error. Adding group name. The supplied name is too long."},
      {{"prx_GrpAddUsr", "staff", tooLong},
       "Error. Adding " + tooLong + " to staff. The supplied name is too long."},
      {{"prx_GrpDelUsr", "staff", tooLong},
       "Error. Deleting " + tooLong + " from staff. The supplied name is too long."},
  };
  for (const Case& c : cases) {
    Words words{c.words[0], user};
    words.insert(words.end(), c.words.begin() + 1, c.words.end());
    auto r = tcl.run(words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.words[0];
    EXPECT_EQ(r.result, c.text) << c.words[0];
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(kNameTooLong)) << c.words[0];
  }
  // The length is checked by the commands themselves, before the service hears of the name.
  EXPECT_TRUE(fake.calls().empty());

  // The longest name that fits is sent whole.
  EXPECT_EQ(tcl.run({"prx_GrpAdd", user, longest}).result, "ok.");
  EXPECT_EQ(tcl.run({"prx_GrpAddUsr", user, "staff", longest}).result, "ok.");
  // The last call is compared with the full name, so a cut at the boundary, say to 1022 bytes,
  // would show.
  EXPECT_EQ(fake.callsOf("AddGroupMember").back(),
            "AddGroupMember " + listsOf(user) + " 0 staff number=0 text='' name=" + longest);
}

}  // namespace
}  // namespace postrix::testing

// The directory commands over a scripted service: listing by type, one
// entry's details, adding entries of every type and word count, removing
// entries and setting passwords.
#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Session.h"
#include "service/Selectors.h"
#include "tests/support/FakeService.h"
#include "tests/support/TclHarness.h"

namespace postrix::testing {
namespace {

using Words = std::vector<std::string>;

// One row of the scripted directory. The ref is what enumeration hands out and what a later
// attribute read looks up, so it must be unique and not 0: serveDirectory takes reference 0 as a
// request to search by name.
struct Entry {
  EntryRef ref;
  std::string name, taggedText, comment;
  uint32_t type;
};

// A small directory: two local users, a gateway, a post office and an
// entry whose type has no letter.
const std::vector<Entry> kDirectory = {
    {11, "alice", "", "Alice Liddell", 45},
    {12, "gateway", "SMTP:gw@example.org", "relay", 259},
    {13, "bob", "", "Bob", 45},
    {14, "mystery", "X:1", "odd one", 999},
    {15, "branch", "PO:branch", "", 273},
};

// Writes text, cut to fit with its NUL, into size bytes at buffer.
void putText(void* buffer, size_t size, const std::string& text) {
  // snprintf counts the NUL within size, so a buffer of 1024 bytes keeps at most 1023 characters
  // of a longer text.
  std::snprintf(static_cast<char*>(buffer), size, "%s", text.c_str());
}

// Fills the four-descriptor block (name, TaggedText, comment, type code) the
// way the engine does.
void fillEntry(AttributeDescriptor* d, const Entry& e) {
  // The descriptors are filled by position and not by selector, so this order must stay the one in
  // which the commands ask: 53, 1, 14, 257, as the recorded calls in the tests show.
  putText(d[0].address, d[0].size, e.name);
  auto* tagged = static_cast<TaggedText*>(d[1].address);
  // The number is the same for each entry. The commands' answers hold only the text that goes with
  // it, so no expected list depends on this value.
  tagged->number = 11;
  putText(tagged->text, sizeof tagged->text, e.taggedText);
  putText(d[2].address, d[2].size, e.comment);
  // Copies the raw four bytes of the code into the caller's buffer, which the commands offer as
  // 257/4.
  std::memcpy(d[3].address, &e.type, sizeof e.type);
}

// Serves entries one row per enumeration call, the position counting the
// rows given, and answers attribute reads by reference or, with reference
// 0, by name without regard to case.
void serveDirectory(FakeService& fake, const std::vector<Entry>& entries) {
  // The entries are captured by value because the handler outlives this call, and one test passes
  // a temporary vector.
  fake.onEnumerateAddressBookEntries = [entries](Handle, EntryRef, const char*, Position* position,
                                                 uint32_t, AttributeDescriptor* d,
                                                 uint16_t* rowCount, uint32_t, uint16_t* more) {
    // The position belongs to the caller and is the only record of progress, so the handler keeps
    // no state between calls and each listing that begins at 0 gets the whole directory again.
    const size_t next = *position;
    // Running past the last entry is a success without a row, not an error. An empty vector gives
    // this reply on the first call.
    if (next >= entries.size()) {
      *rowCount = 0;
      *more = 0;
      return StatusCode{0};
    }
    // With five entries, the call at position 4 writes the fifth reference, moves the position to
    // 5 and answers more = 0. A listing that heeds this makes five calls and not six, which the
    // listing test counts on.
    std::memcpy(d[0].address, &entries[next].ref, sizeof(EntryRef));
    *position = next + 1;
    *rowCount = 1;
    *more = next + 1 < entries.size();
    return StatusCode{0};
  };
  fake.onGetEntryAttributes = [entries](Handle, EntryRef ref, const char* name, uint32_t,
                                        AttributeDescriptor* d) {
    for (const Entry& e : entries) {
      // With a reference set, the name is not looked at and may be null, as it is when a listing
      // reads its entries. With reference 0 the name goes to strcasecmp and must be a real string.
      if (ref ? e.ref == ref : strcasecmp(e.name.c_str(), name) == 0) {
        fillEntry(d, e);
        return StatusCode{0};
      }
    }
    // Also the way to make a lookup fail without a special handler: asking for "nobody" ends here.
    return kNameNotFound;
  };
}

// Holds a fake service, a Tcl interpreter harness bound to it, and one administrator and one
// ordinary session. A test scripts the service through the handlers of fake, runs a command with
// run(), then compares both the answer and the calls that the fake recorded.
class DirectoryTest : public ::testing::Test {
 protected:
  // Opening the two sessions may itself reach the service, so the record is emptied last. Tests
  // can then take fake.calls() as their own commands' calls and nothing else.
  DirectoryTest() : tcl(fake), admin(tcl.openSession(true)), user(tcl.openSession(false)) {
    fake.clearCalls();
  }
  // The directory handle as text, the way it stands in recorded calls. The id must name an open
  // session, since the found session is used directly.
  std::string directoryOf(const std::string& id) {
    return std::to_string(findSession(id.c_str())->directory);
  }
  // Puts the session id between the command and its arguments, as these commands expect, so
  // ("prx_DirInfo", id, {"alice"}) runs three words.
  CommandResult run(const std::string& command, const std::string& id, const Words& args) {
    Words words{command, id};
    words.insert(words.end(), args.begin(), args.end());
    return tcl.run(words);
  }

  // Members are initialised in the order declared here, whatever the constructor's list says: tcl
  // needs fake, and the session ids need tcl. Reordering them would use an object before it is
  // built.
  FakeService fake;
  TclHarness tcl;
  std::string admin, user;
};

// Neither user99 nor admin99 is open, so a case with too few words shows that the count is checked
// first. The "-N" case shows that the session is checked before the type flag, which would be
// refused too.
TEST_F(DirectoryTest, EveryCommandChecksItsArgumentsThenTheSession) {
  struct Case {
    Words words;
    const char* text;
  } cases[] = {
      {{"prx_DirList"}, "Wrong args. Expected session id"},
      {{"prx_DirList", "user99"}, "Error. session not open."},
      {{"prx_DirInfo", "user99"}, "Wrong args. Expected session id, Entry name"},
      {{"prx_DirInfo", "user99", "alice"}, "Error. session not open."},
      {{"prx_DirAddUsr", "admin99"}, "Wrong args. Expected session id, Name"},
      {{"prx_DirAddUsr", "admin99", "bob", "-N"}, "Error. session not open."},
      {{"prx_DirDelUsr", "admin99"}, "Wrong args. Expected session id, User"},
      {{"prx_DirDelUsr", "admin99", "bob"}, "Error. session not open."},
      {{"prx_DirSetUsrPW", "admin99", "bob"}, "Wrong args. Expected session id, User, Password"},
      {{"prx_DirSetUsrPW", "admin99", "bob", "pw"}, "Error. session not open."},
  };
  for (const Case& c : cases) {
    auto r = tcl.run(c.words);
    EXPECT_EQ(r.code, TCL_ERROR) << c.text;
    EXPECT_EQ(r.result, c.text) << c.words[0];
  }
  // Refusals for arguments or session come from the command itself, before the service is asked
  // anything.
  EXPECT_TRUE(fake.calls().empty());
}

// With "N" or "Nothing" the answer is the bare names of the local users; the other filters give
// four elements per entry. Type "a" is valid but has no entry here, so the list is empty. With two
// or more arguments the filter is ignored altogether, so even the "l" that is refused on its own
// lists everything.
TEST_F(DirectoryTest, ListingSelectsTheTypeByTheFirstCharacterOfASingleArgument) {
  const Words alice{"alice", "", "Alice Liddell", "L"};
  const Words gateway{"gateway", "SMTP:gw@example.org", "relay", "R"};
  const Words bob{"bob", "", "Bob", "L"};
  const Words mystery{"mystery", "X:1", "odd one", "?"};
  const Words branch{"branch", "PO:branch", "", "P"};
  // The command answers one flat Tcl list, not a list of lists, so the expected entries are run
  // together: two entries make eight elements.
  auto join = [](std::initializer_list<Words> entries) {
    Words all;
    for (const Words& e : entries) all.insert(all.end(), e.begin(), e.end());
    return all;
  };
  const Words everything = join({alice, gateway, bob, mystery, branch});
  struct Case {
    Words args;
    Words expected;
  } cases[] = {
      {{}, everything},
      {{"Local"}, join({alice, bob})},
      {{"N"}, {"alice", "bob"}},
      {{"Nothing"}, {"alice", "bob"}},
      {{"R"}, gateway},
      {{"P"}, branch},
      {{"a"}, {}},
      {{"L", "extra"}, everything},
      {{"l", "N", "x"}, everything},
  };
  serveDirectory(fake, kDirectory);
  // Listing is open to both kinds of session, so the whole table runs for each.
  for (const std::string& id : {admin, user}) {
    const std::string dir = directoryOf(id);
    for (const Case& c : cases) {
      const std::string label = id + " " + (c.args.empty() ? "(none)" : c.args[0]);
      // The counts below are per case. Without this, the calls of earlier cases would add up.
      fake.clearCalls();
      auto r = run("prx_DirList", id, c.args);
      ASSERT_EQ(r.code, TCL_OK) << label << ": " << r.result;
      EXPECT_EQ(listElements(r.result), c.expected) << label;
      // One enumeration of one row and one read per entry, whatever the
      // filter.
      auto enumerations = fake.callsOf("EnumerateAddressBookEntries");
      auto reads = fake.callsOf("GetEntryAttributes");
      ASSERT_EQ(enumerations.size(), kDirectory.size()) << label;
      ASSERT_EQ(reads.size(), kDirectory.size()) << label;
      EXPECT_EQ(enumerations[0],
                "EnumerateAddressBookEntries " + dir + " 0 (null) 1 76/8 rows=1 26 0")
          << label;
      // The third read is for bob, reference 13, so the name is null. The pairs are selector and
      // buffer size, in the order fillEntry fills them; 1028 is the TaggedText, its number and
      // 1024 bytes of text.
      EXPECT_EQ(reads[2], "GetEntryAttributes " + dir + " 13 (null) 53/1024 1/1028 14/256 257/4")
          << label;
    }
  }
}

// Case matters, an empty argument is no substitute for leaving it out, and only the first
// character counts, so "xL" fails. "?" marks an entry of unknown type in the output but cannot be
// asked for. The whole argument is quoted back.
TEST_F(DirectoryTest, ListingRefusesAnUnknownTypeBeforeAskingTheService) {
  for (const char* arg : {"l", "", "xL", "?"}) {
    auto r = run("prx_DirList", admin, {arg});
    EXPECT_EQ(r.code, TCL_ERROR) << arg;
    EXPECT_EQ(r.result, std::string("Unknown arg '") + arg + "' .Should be L,a,p,P,r,R or N ");
  }
  EXPECT_TRUE(fake.calls().empty());
}

// By the third call two entries have already been gathered. The exact comparison of the result
// shows that they are dropped and do not precede the error text.
TEST_F(DirectoryTest, ListingFailureLeavesOnlyTheErrorText) {
  struct Case {
    const char* failing;
    StatusCode status;
    const char* text;
  } cases[] = {
      {"GetEntryAttributes", kNameNotFound, "Error. Getting directory name. Name not found"},
      {"EnumerateAddressBookEntries", kInvalidObject, "Error. Getting directory. Invalid object"},
  };
  for (const Case& c : cases) {
    // Installs both handlers afresh, which also discards the wrapper of the previous case; that
    // one refers to a counter that no longer exists.
    serveDirectory(fake, kDirectory);
    // The third call of the failing operation fails.
    int calls = 0;
    if (std::string(c.failing) == "GetEntryAttributes") {
      // The working handler is copied out before it is replaced, so the wrapper can pass calls 1
      // and 2, and those after 3, on to it.
      auto serve = fake.onGetEntryAttributes;
      fake.onGetEntryAttributes = [&, serve](Handle b, EntryRef e, const char* n, uint32_t k,
                                             AttributeDescriptor* d) {
        return ++calls == 3 ? c.status : serve(b, e, n, k, d);
      };
    } else {
      auto serve = fake.onEnumerateAddressBookEntries;
      fake.onEnumerateAddressBookEntries =
          [&, serve](Handle b, EntryRef e, const char* n, Position* p, uint32_t k,
                     AttributeDescriptor* d, uint16_t* rows, uint32_t cls, uint16_t* more) {
            return ++calls == 3 ? c.status : serve(b, e, n, p, k, d, rows, cls, more);
          };
    }
    auto r = run("prx_DirList", admin, {});
    EXPECT_EQ(r.code, TCL_ERROR) << c.failing;
    EXPECT_EQ(r.result, c.text);
    // The error code carries the numeric status, so a script can tell failures apart without
    // reading the message.
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(c.status));
  }
}

// A reply with zero rows ends the listing whatever its "more" says. Were "more" trusted alone, the
// second and third cases would ask again.
TEST_F(DirectoryTest, ListingEndsAtAReplyWithoutARow) {
  struct Reply {
    uint16_t rows;
    EntryRef ref;
    uint16_t more;
  };
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    Words expected;
  } cases[] = {
      {"empty directory", {{0, 0, 0}}, {}},
      {"no row but more claimed", {{0, 0, 1}}, {}},
      {"entries, then no row", {{1, 11, 1}, {0, 0, 1}}, {"alice", "", "Alice Liddell", "L"}},
  };
  serveDirectory(fake, kDirectory);
  for (const Case& c : cases) {
    size_t served = 0;
    fake.onEnumerateAddressBookEntries = [&](Handle, EntryRef, const char*, Position*, uint32_t,
                                             AttributeDescriptor* d, uint16_t* rowCount, uint32_t,
                                             uint16_t* more) {
      // Past the script: end, so a command that does not stop fails the
      // call count below rather than hanging.
      Reply reply = served < c.replies.size() ? c.replies[served] : Reply{0, 0, 0};
      ++served;
      // The reference is written only along with a row, so a command that used the buffer after an
      // empty reply would find nothing new in it.
      if (reply.rows) std::memcpy(d[0].address, &reply.ref, sizeof reply.ref);
      *rowCount = reply.rows;
      *more = reply.more;
      return StatusCode{0};
    };
    fake.clearCalls();
    auto r = run("prx_DirList", admin, {});
    EXPECT_EQ(r.code, TCL_OK) << c.label;
    EXPECT_EQ(listElements(r.result), c.expected) << c.label;
    // Equal counts show that the command asked for each scripted reply and stopped at the one
    // without a row.
    EXPECT_EQ(served, c.replies.size()) << c.label;
    // No attributes are read for a reply without a row; only alice, reference 11, costs a read.
    EXPECT_EQ(fake.callsOf("GetEntryAttributes").size(), c.expected.empty() ? 0u : 1u) << c.label;
  }
}

// The name goes to the service as typed, "GATEWAY", while the answer has the stored "gateway". The
// surplus word is ignored, and an ordinary session is enough.
TEST_F(DirectoryTest, InfoAnswersTheEntryAsTheServiceNamesIt) {
  serveDirectory(fake, kDirectory);
  auto r = run("prx_DirInfo", user, {"GATEWAY", "ignored"});
  ASSERT_EQ(r.code, TCL_OK) << r.result;
  EXPECT_EQ(listElements(r.result), (Words{"gateway", "SMTP:gw@example.org", "relay", "R"}));
  EXPECT_EQ(fake.calls(), Words{"GetEntryAttributes " + directoryOf(user) +
                                " 0 GATEWAY 53/1024 1/1028 14/256 257/4"});

  r = run("prx_DirInfo", user, {"nobody"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Getting directory name. Name not found");
  // The status is written out as a number here, so a changed value of kNameNotFound shows up.
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS 15");
}

TEST_F(DirectoryTest, TextsTheServiceLeftUnterminatedAreCutAtTheirBuffers) {
  // Every text buffer filled to its last byte, no NUL anywhere.
  auto fillWithoutTerminators = [](AttributeDescriptor* d) {
    std::memset(d[0].address, 'n', d[0].size);
    auto* tagged = static_cast<TaggedText*>(d[1].address);
    std::memset(tagged->text, 't', sizeof tagged->text);
    std::memset(d[2].address, 'c', d[2].size);
    const uint32_t type = 258;
    std::memcpy(d[3].address, &type, sizeof type);
  };
  // Each text loses one byte to the terminator that the command must supply: 1024 gives 1023, 256
  // gives 255. Type 258 shows as "a".
  const Words expected{std::string(1023, 'n'), std::string(1023, 't'), std::string(255, 'c'), "a"};
  // A single entry makes the listing's answer the same four elements as prx_DirInfo's, so one
  // expectation serves both.
  serveDirectory(fake, {kDirectory[0]});
  fake.onGetEntryAttributes = [&](Handle, EntryRef, const char*, uint32_t, AttributeDescriptor* d) {
    fillWithoutTerminators(d);
    return StatusCode{0};
  };
  EXPECT_EQ(listElements(run("prx_DirInfo", admin, {"x"}).result), expected);
  EXPECT_EQ(listElements(run("prx_DirList", admin, {}).result), expected);
}

// What CreateEntry was given, one "selector/size=value" per descriptor:
// texts as text, the type code as a number, the TaggedText as number:text.
std::string shownNewEntry(uint16_t count, const AttributeDescriptor* d) {
  std::string out;
  for (uint16_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += std::to_string(d[i].selector) + '/' + std::to_string(d[i].size) + '=';
    if (d[i].selector == kSelectorEntryType) {
      out += std::to_string(*static_cast<const uint32_t*>(d[i].address));
    } else if (d[i].selector == kSelectorTaggedText) {
      const auto* tagged = static_cast<const TaggedText*>(d[i].address);
      // The length is bounded by the field, so a text that fills it without a NUL is still read
      // within its bounds.
      out += std::to_string(tagged->number) + ':' +
             std::string(tagged->text, strnlen(tagged->text, sizeof tagged->text));
    } else {
      // Read up to the NUL and not by the size, because the descriptor's size does not follow the
      // text: both "pw" and "Bob B" are expected with size 4.
      out += d[i].address ? static_cast<const char*>(d[i].address) : "(null)";
    }
  }
  return out;
}

class AddEntryTest : public DirectoryTest {
 protected:
  AddEntryTest() {
    // The descriptors are turned into text during the call, since they point at the command's own
    // buffers and need not stay valid after it returns.
    fake.onCreateEntry = [this](Handle book, uint32_t entryClass, uint16_t count,
                                const AttributeDescriptor* d) {
      sent =
          std::to_string(book) + ' ' + std::to_string(entryClass) + ' ' + shownNewEntry(count, d);
      return StatusCode{0};
    };
  }
  // Adds bob with these words after his name; answers what was sent, or
  // the error text.
  std::string add(const Words& args) {
    Words words{"bob"};
    words.insert(words.end(), args.begin(), args.end());
    // Reset first, so that a command that answers "ok." without calling CreateEntry yields
    // "(nothing)" and not the previous test step's text.
    sent = "(nothing)";
    auto r = run("prx_DirAddUsr", admin, words);
    if (r.code != TCL_OK) return r.result;
    EXPECT_EQ(r.result, "ok.");
    return sent;
  }
  std::string sent;
};

// Words are counted with the command, session id and name. At four words a flag other than L adds
// type and tagged text; the fifth adds the comment, the sixth the password. Seven words are
// handled like four, so "-pfar" with three more sends neither comment nor password. A third word
// without a dash counts as a local user.
TEST_F(AddEntryTest, SendsDescriptorsByWordCountAndType) {
  struct Case {
    Words args;
    const char* sent;  // after "<directory> 26 "
  } cases[] = {
      {{}, "53/4=bob"},
      {{"-L"}, "53/4=bob"},
      {{"-Lignored"}, "53/4=bob"},
      {{"plain"}, "53/4=bob"},
      {{"-aSMTP:bob@example.org"}, "53/4=bob 257/4=258 1/1028=11:SMTP:bob@example.org"},
      {{"-r"}, "53/4=bob 257/4=260 1/1028=11:"},
      {{"-R", "Bob B"}, "53/4=bob 257/4=259 1/1028=11: 14/4=Bob B"},
      {{"-L", "Bob B"}, "53/4=bob 257/4=45 1/1028=0: 14/4=Bob B"},
      {{"plain", "Bob B"}, "53/4=bob 257/4=45 1/1028=0: 14/4=Bob B"},
      {{"-Lx", "Bob B", "pw"}, "53/4=bob 257/4=45 1/1028=0: 14/4=Bob B 275/4=pw"},
      {{"-PPO:main", "Main", "pw"}, "53/4=bob 257/4=273 1/1028=11:PO:main 14/4=Main 275/4=pw"},
      {{"-pfar", "Far", "pw", "extra"}, "53/4=bob 257/4=274 1/1028=11:far"},
      {{"-L", "Bob B", "pw", "extra"}, "53/4=bob"},
  };
  const std::string prefix = directoryOf(admin) + " 26 ";
  for (const Case& c : cases) {
    std::string label = std::to_string(c.args.size() + 3) + " words";
    for (const auto& a : c.args) label += " " + a;
    EXPECT_EQ(add(c.args), prefix + c.sent) << label;
  }
}

// A remote entry goes first, then a local one, at both word counts that send a TaggedText for
// local users. Number 0 and empty text must replace the earlier 11 and address.
TEST_F(AddEntryTest, LocalUserNeverCarriesAnEarlierEntrysTaggedText) {
  add({"-aSMTP:old@example.org", "Old"});
  const std::string prefix = directoryOf(admin) + " 26 ";
  EXPECT_EQ(add({"-L", "New"}), prefix + "53/4=bob 257/4=45 1/1028=0: 14/4=New");
  add({"-aSMTP:old@example.org"});
  EXPECT_EQ(add({"plain", "New", "pw"}), prefix + "53/4=bob 257/4=45 1/1028=0: 14/4=New 275/4=pw");
}

// "-N" is a filter for listing only, and a lone dash has no letter to go by. The message quotes
// the full flag, as with "-Nfoo".
TEST_F(AddEntryTest, RefusesAnUnknownTypeFlag) {
  for (const char* flag : {"-N", "-", "-l", "-Nfoo"}) {
    EXPECT_EQ(add({flag, "c", "pw"}),
              std::string("Unknown arg 3 '") + flag + "' .Should be L,a,p,P,r,or R ");
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(AddEntryTest, TaggedTextMustFitItsField) {
  const std::string prefix = directoryOf(admin) + " 26 53/4=bob 257/4=258 1/1028=11:";
  // The longest text that fits: 1023 characters and the NUL fill the 1024 bytes of the field. One
  // more is refused by the command itself, before any call, with the same status a too long name
  // has.
  const std::string longest(1023, 'x');
  EXPECT_EQ(add({"-a" + longest}), prefix + longest);
  // An "L" flag's text is not used, so its length does not matter.
  EXPECT_EQ(add({"-L" + std::string(5000, 'x')}), directoryOf(admin) + " 26 53/4=bob");
  fake.clearCalls();
  auto r = run("prx_DirAddUsr", admin, {"bob", "-a" + longest + "x"});
  EXPECT_EQ(r.code, TCL_ERROR);
  EXPECT_EQ(r.result, "Error. Adding user name. The supplied name is too long.");
  EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(kNameTooLong));
  EXPECT_TRUE(fake.calls().empty());
}

// This session is open, so the refusal is about its kind. The "-N" flag would be refused as well,
// which shows that the right to change is checked before the arguments' content.
TEST_F(DirectoryTest, ChangesNeedAnAdministratorSessionBeforeAnythingElse) {
  for (const Words& args : {Words{"prx_DirAddUsr", "bob", "-N"}, Words{"prx_DirDelUsr", "bob"},
                            Words{"prx_DirSetUsrPW", "bob", "pw"}}) {
    auto r = run(args[0], user, Words(args.begin() + 1, args.end()));
    EXPECT_EQ(r.code, TCL_ERROR) << args[0];
    EXPECT_EQ(r.result, "Error. Must be Admin session!") << args[0];
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(DirectoryTest, ChangesNameTheEntryAndReportServiceFailures) {
  const std::string dir = directoryOf(admin);
  struct Case {
    Words args;
    std::string call;
    const char* op;
    StatusCode status;
    const char* text;
  } cases[] = {
      {{"prx_DirAddUsr", "bob"},
       "CreateEntry " + dir + " 26 1 53/4",
       "CreateEntry",
       kNameAlreadyPresent,
       "Error. Adding user name. The indicated name is already present "},
      {{"prx_DirDelUsr", "bob", "extra"},
       "RemoveEntry " + dir + " 0 bob",
       "RemoveEntry",
       kNameNotFound,
       "Error. Deleting user bob. Name not found"},
      {{"prx_DirSetUsrPW", "bob", "n3w", "extra"},
       "UpdateEntryAttributes " + dir + " 0 bob 275/4 value=n3w",
       "UpdateEntryAttributes",
       kPermissionDenied,
       "Error. Adding setting password. Permission denied."},
  };
  // Each command runs twice: once against the fake's own successful reply, to compare the exact
  // call, then with that operation made to fail, to compare message and status. Entries are named
  // by reference 0 and the name, and surplus words do not reach the service.
  for (const Case& c : cases) {
    const Words args(c.args.begin() + 1, c.args.end());
    fake.clearCalls();
    auto r = run(c.args[0], admin, args);
    EXPECT_EQ(r.code, TCL_OK) << c.args[0];
    EXPECT_EQ(r.result, "ok.") << c.args[0];
    EXPECT_EQ(fake.calls(), Words{c.call});

    fake.failNext(c.op, c.status);
    r = run(c.args[0], admin, args);
    EXPECT_EQ(r.code, TCL_ERROR) << c.args[0];
    EXPECT_EQ(r.result, c.text);
    EXPECT_EQ(r.errorCode, "POSTRIX STATUS " + std::to_string(c.status)) << c.args[0];
  }
}

}  // namespace
}  // namespace postrix::testing

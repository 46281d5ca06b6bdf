// The engine's directory and mailing lists: entries and their attributes,
// name order and paging, rights, list members, and recipient resolution.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Names.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Recipients.h"
#include "postoffice/sqlite/Database.h"
#include "service/Selectors.h"
#include "tests/support/EngineTest.h"

namespace postrix {
namespace {

using engine::Delivery;
using engine::EngineError;
using engine::foldName;
using sqlite::Connection;
using sqlite::Statement;
using testing::TempPostOffice;

// The attributes of a new directory entry, supplied as the commands do:
// texts by address with size 4, the type code and TaggedText as records.
struct NewEntry {
  std::string name;
  // When this is empty, create() sends no type record at all; such an entry is expected to read
  // back as kTypeLocalUser.
  std::optional<int32_t> type = std::nullopt;
  std::optional<std::string> tag = std::nullopt;
  std::optional<std::string> comment = std::nullopt;
  std::optional<std::string> password = std::nullopt;
};

// What info() reads back about one entry. info() assigns it by position, so a change in field
// order here needs the same change there.
struct EntryInfo {
  std::string name;
  uint32_t tagNumber = 0;
  std::string tag;
  std::string comment;
  int32_t type = 0;
};

// Helpers that each wrap one engine operation and hide its descriptor blocks. Most return the
// engine's status untouched, so a test can expect a refusal as easily as a success; those that
// return a value instead record a test failure when the call fails.
class DirectoryEngine : public testing::EngineTest {
 protected:
  // The name picks the book: "" is the directory, "PO_PUBLIC" the public lists, "PO_PRIVATE" the
  // lists of the session's own user. A failed open is recorded without ending the test, and the
  // handle returned is then 0 unless the engine wrote one.
  Handle book(Handle session, const char* name) {
    Handle handle = 0;
    EXPECT_EQ(engine.OpenAddressBook(session, name, &handle), kSuccess) << name;
    return handle;
  }
  // Signs on at the first call and gives the same session afterwards, so a test may call it
  // freely. Handles opened from it therefore share one session.
  Handle admin() {
    if (!admin_) admin_ = signOn("admin", "adminpw");
    return admin_;
  }
  // Opens another handle at each call, though on the one shared administrator session.
  Handle adminDirectory() { return book(admin(), ""); }

  // The records in the block point into entry and at the locals tag and type, so those have to
  // outlive the CreateEntry call. That is why type and tag are declared outside the branches that
  // use them.
  StatusCode create(Handle directory, const NewEntry& entry) {
    TaggedText tag{};
    int32_t type = entry.type.value_or(kTypeLocalUser);
    // The name goes in even when it is empty, which lets a test see how the engine answers "". The
    // cast is there because a descriptor holds a mutable pointer, for reading and writing alike.
    std::vector<AttributeDescriptor> block{
        {kSelectorName, 4, const_cast<char*>(entry.name.c_str())}};
    // An optional attribute that is not set adds no record, which differs from sending an empty
    // value: a missing password is accepted, an empty one is refused with kBadParam.
    if (entry.type) block.push_back({kSelectorEntryType, 4, &type});
    if (entry.tag) {
      // Tests that read a tag back compare with this number.
      tag.number = 11;
      // Cuts the text to what fits with its NUL, so this helper cannot send an unterminated
      // record; the test of that case builds its TaggedText by hand.
      std::snprintf(tag.text, sizeof tag.text, "%s", entry.tag->c_str());
      block.push_back({kSelectorTaggedText, sizeof tag, &tag});
    }
    if (entry.comment)
      block.push_back({kSelectorComment, 4, const_cast<char*>(entry.comment->c_str())});
    if (entry.password)
      block.push_back({kSelectorPassword, 4, const_cast<char*>(entry.password->c_str())});
    return engine.CreateEntry(directory, kClassDirectoryEntry, static_cast<uint16_t>(block.size()),
                              block.data());
  }
  // A list is created through the same call as an entry, with the other class and a name as its
  // single attribute.
  StatusCode createList(Handle lists, const std::string& name) {
    AttributeDescriptor block{kSelectorName, 4, const_cast<char*>(name.c_str())};
    return engine.CreateEntry(lists, kClassMailingList, 1, &block);
  }
  // Takes the password by value so that data() gives writable memory that lives until the call
  // returns. Reference 0 leaves the choice of entry to name.
  StatusCode setPassword(Handle directory, const char* name, std::string password) {
    AttributeDescriptor block{kSelectorPassword, 4, password.data()};
    return engine.UpdateEntryAttributes(directory, 0, name, 1, &block);
  }
  // The entry is chosen either by name with ref 0, or by ref with a null name. *out is written on
  // success alone, so after a refusal it still holds what an earlier call put there.
  StatusCode info(Handle directory, EntryRef ref, const char* name, EntryInfo* out) {
    // For reading, each descriptor carries the real capacity of its buffer, unlike the size 4 used
    // when a text is supplied. The longest name the engine takes, 1023 bytes, fits here with its
    // NUL.
    char nameBuffer[1024];
    TaggedText tag{};
    char comment[256];
    int32_t type = 0;
    AttributeDescriptor block[] = {{kSelectorName, sizeof nameBuffer, nameBuffer},
                                   {kSelectorTaggedText, sizeof tag, &tag},
                                   {kSelectorComment, sizeof comment, comment},
                                   {kSelectorEntryType, 4, &type}};
    StatusCode status = engine.GetEntryAttributes(directory, ref, name, 4, block);
    // nameBuffer and comment are not initialised, so they may be read only once the engine has
    // reported success.
    if (status == kSuccess) *out = {nameBuffer, tag.number, tag.text, comment, type};
    return status;
  }

  // Every name a listing gives in pages of pageSize rows, checking that no
  // page is larger than asked and none is empty while more follow.
  // afterPage runs after each page with the names so far.
  template <typename AfterPage>
  std::vector<std::string> listNames(Handle handle, uint32_t entryClass, uint16_t pageSize,
                                     AfterPage afterPage) {
    // Serves both as the capacity of one name and as the distance between rows: name i is read at
    // i * kRow.
    constexpr size_t kRow = 64;
    // One row more than is asked for, filled with a marker byte. With pageSize 4 the buffer has 5
    // * 64 = 320 bytes, and byte 256, the first past the requested rows, must keep its 0x7F
    // through the listing.
    std::vector<char> rows((pageSize + 1) * kRow, '\x7f');
    AttributeDescriptor block{kSelectorName, kRow, rows.data()};
    // Starts at 0 and is then handed back as the engine left it. It is the one thing carried from
    // page to page, so it must not be reset inside the loop.
    Position position = 0;
    std::vector<std::string> names;
    // The bound ends a listing that never stops saying more follow; the caller then compares a
    // wrong list of names instead of hanging.
    for (int calls = 0; calls < 10000; ++calls) {
      // Goes in as the number of rows wanted and comes out as the number given, so it has to be
      // set again for each page. Otherwise a short page would shrink the ones after it.
      uint16_t count = pageSize;
      uint16_t more = 0;
      StatusCode status = engine.EnumerateAddressBookEntries(handle, 0, nullptr, &position, 1, 1,
                                                             &block, &count, entryClass, 0, &more);
      EXPECT_EQ(status, kSuccess);
      if (status != kSuccess) break;
      EXPECT_LE(count, pageSize);
      EXPECT_TRUE(count > 0 || !more) << "an empty page said more follow";
      EXPECT_EQ(rows[pageSize * kRow], '\x7f') << "wrote past the rows asked for";
      for (uint16_t i = 0; i < count; ++i) names.emplace_back(&rows[i * kRow]);
      // Runs before more is looked at, so the hook also sees the last page.
      afterPage(names);
      if (!more) break;
    }
    return names;
  }
  std::vector<std::string> listNames(Handle handle, uint32_t entryClass, uint16_t pageSize = 10) {
    return listNames(handle, entryClass, pageSize, [](const auto&) {});
  }

  // Returns the first failing status, so a test can expect kNameNotFound for a missing list. names
  // is cleared at the start, which means that after a failure it holds just the pages read before
  // it.
  StatusCode listMembers(Handle lists, const char* group, std::vector<std::string>* names,
                         uint16_t pageSize = 10) {
    std::vector<EntityRecord> rows(pageSize);
    // Member rows are whole EntityRecords, so the record size is the distance between rows, where
    // listNames() uses a fixed 64 bytes.
    AttributeDescriptor block{kSelectorName, sizeof(EntityRecord), rows.data()};
    Position position = 0;
    names->clear();
    for (;;) {
      // Set anew for each page, for the engine overwrites it with the number of rows it gave.
      uint16_t count = pageSize;
      uint16_t more = 0;
      StatusCode status =
          engine.EnumerateGroupMembers(lists, 0, group, &position, 1, 1, &block, &count, &more);
      if (status != kSuccess) return status;
      EXPECT_TRUE(count > 0 || !more) << "an empty page said more follow";
      for (uint16_t i = 0; i < count; ++i) names->emplace_back(rows[i].name);
      if (!more) return kSuccess;
    }
  }
  // For tests in which the listing must succeed. Where a failure status is expected, listMembers()
  // is the one to call.
  std::vector<std::string> members(Handle lists, const char* group, uint16_t pageSize = 10) {
    std::vector<std::string> names;
    EXPECT_EQ(listMembers(lists, group, &names, pageSize), kSuccess) << group;
    return names;
  }
  // The record is zeroed and then given just a name; whether that name means an entry or a list is
  // left to the engine. A name too long for the field is cut here, so an unterminated record has
  // to be built by the test itself.
  StatusCode addMember(Handle lists, const char* group, const char* name) {
    EntityRecord member{};
    std::snprintf(member.name, sizeof member.name, "%s", name);
    return engine.AddGroupMember(lists, 0, group, &member);
  }
  StatusCode removeMember(Handle lists, const char* group, const char* name) {
    EntityRecord member{};
    std::snprintf(member.name, sizeof member.name, "%s", name);
    return engine.RemoveGroupMember(lists, 0, group, &member);
  }

  // Gives the first column of the first row, so it serves for ids as well as counts. It opens its
  // own connection and therefore sees what the engine has committed. No row gives -1, which no
  // count can be.
  int64_t count(const char* sql) {
    Connection db(po.databaseFile().string());
    Statement query(db, sql);
    return query.step() ? query.columnInt(0) : -1;
  }

  // 0 until admin() has signed on.
  Handle admin_ = 0;
};

using Names = std::vector<std::string>;

// Each lookup spells the name in another case than it was created in, so a returned "Bob Smith"
// must come from storage and not from the argument.
TEST_F(DirectoryEngine, EntriesKeepEveryAttributeAndAnswerTheStoredName) {
  Handle directory = adminDirectory();
  ASSERT_EQ(create(directory, {"Bob Smith", std::nullopt, std::nullopt, "the builder"}), kSuccess);
  ASSERT_EQ(create(directory, {"relay", 259, "smtp:ops@example.org", "outbound"}), kSuccess);
  // A type code without a named constant here has to come back unchanged. The later lookup swaps
  // the case of z and x and leaves the ë as it is.
  ASSERT_EQ(create(directory, {"Zoë {x}", 4711}), kSuccess);

  EntryInfo entry;
  ASSERT_EQ(info(directory, 0, "bob SMITH", &entry), kSuccess);
  EXPECT_EQ(entry.name, "Bob Smith");
  EXPECT_EQ(entry.comment, "the builder");
  EXPECT_EQ(entry.type, kTypeLocalUser);
  ASSERT_EQ(info(directory, 0, "RELAY", &entry), kSuccess);
  EXPECT_EQ(entry.name, "relay");
  EXPECT_EQ(entry.tagNumber, 11u);
  EXPECT_EQ(entry.tag, "smtp:ops@example.org");
  EXPECT_EQ(entry.type, 259);
  ASSERT_EQ(info(directory, 0, "zoë {X}", &entry), kSuccess);
  EXPECT_EQ(entry.type, 4711);

  EXPECT_EQ(info(directory, 0, "nobody", &entry), kNameNotFound);
  // Reference 0 with no name chooses nothing, which is a bad call and not a name that was not
  // found.
  EXPECT_EQ(info(directory, 0, nullptr, &entry), kBadParam);

  // The password is write-only; an unknown selector is refused the same way.
  char buffer[64];
  for (uint32_t selector : {kSelectorPassword, 999u}) {
    AttributeDescriptor block{selector, sizeof buffer, buffer};
    EXPECT_EQ(engine.GetEntryAttributes(directory, 0, "admin", 1, &block), kInvalidSelector)
        << selector;
  }
}

TEST_F(DirectoryEngine, ListingByReferenceOneRowAtATimeReadsEveryEntry) {
  // The directory listing asks for one reference (76) per call, then reads
  // each entry by it.
  Handle directory = adminDirectory();
  // Created out of name order, so that the order of creation cannot pass for the sorted order
  // expected at the end.
  for (const char* name : {"carol", "Bob", "alice"}) ASSERT_EQ(create(directory, {name}), kSuccess);
  EntryRef ref = 0;
  AttributeDescriptor block{kSelectorRef, sizeof ref, &ref};
  Position position = 0;
  Names names;
  // Starts at 1 so that the loop asks for the first row; after that the engine's answer decides.
  uint16_t more = 1;
  while (more) {
    uint16_t count = 1;
    ASSERT_EQ(engine.EnumerateAddressBookEntries(directory, 0, nullptr, &position, 1, 1, &block,
                                                 &count, kClassDirectoryEntry, 0, &more),
              kSuccess);
    ASSERT_EQ(count, 1);
    EntryInfo entry;
    // The null name leaves the reference just listed as the sole way to find the entry.
    ASSERT_EQ(info(directory, ref, nullptr, &entry), kSuccess);
    names.push_back(entry.name);
  }
  // "admin" exists in a new post office before the test adds anything, and "Bob" sorts between
  // "alice" and "carol" because case is ignored.
  EXPECT_EQ(names, (Names{"admin", "alice", "Bob", "carol"}));
}

TEST_F(DirectoryEngine, NamesAreUniqueAndOrderedWithoutRegardToCase) {
  Handle directory = adminDirectory();
  // The first byte of É is 0xC3, above every ASCII byte, so Émile comes last.
  for (const char* name : {"bob", "Alice", "carol", "_under", "Émile"}) {
    ASSERT_EQ(create(directory, {name}), kSuccess) << name;
  }
  // "Admin" collides with the entry a new post office already has, the other two with names
  // created just above.
  for (const char* name : {"ALICE", "Bob", "Admin"}) {
    EXPECT_EQ(create(directory, {name}), kNameAlreadyPresent) << name;
  }
  // Letters compare as lower case, so '_' (0x5F) sorts before them all;
  // non-ASCII letters are not folded and sort by their bytes, after ASCII.
  EXPECT_EQ(listNames(directory, kClassDirectoryEntry),
            (Names{"_under", "admin", "Alice", "bob", "carol", "Émile"}));
}

// foldName() turns a name into the key by which names are compared; the lists rows inserted by
// hand in later tests carry such keys, as 'twin' for 'Twin'. Bytes that do not decode are copied
// as they are while the characters around them still fold, so a badly encoded name still has a
// usable key.
TEST(NameKeys, FoldEachCharacterByUnicodeSimpleCaseFoldingAndKeepWhatIsNotUtf8) {
  const struct {
    const char* what;
    // Some literals are split in two because a hex escape takes as many hex digits as follow:
    // "\x9F" directly before an e would be read as one escape, \x9Fe.
    std::string name;
    // A key may be shorter than its name: the Kelvin sign is three bytes and its key is one. The
    // surrogate pair D801 DC00 is joined first, 0x10000 + 0x400 = U+10400, and folds to U+10428,
    // written as four bytes; that gives it the same key as the plain UTF-8 form of the character.
    std::string key;
  } cases[] = {
      {"ASCII", "Alice SMITH", "alice smith"},
      {"Latin letters beyond ASCII", "\xC3\x85SA \xC3\x86r\xC3\xB8",
       "\xC3\xA5sa \xC3\xA6r\xC3\xB8"},
      {"a sign that folds to ASCII (Kelvin)", "\xE2\x84\xAA", "k"},
      {"simple, not full, folding: capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"simple, not full, folding: sharp s stays",
       "stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"Greek sigma and final sigma", "\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"},
      {"beyond the BMP in UTF-8 (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},
      {"beyond the BMP as Tcl 8.6 gives it (surrogates)", "\xED\xA0\x81\xED\xB0\x80",
       "\xF0\x90\x90\xA8"},
      {"Tcl's NUL is kept",
       "A\xC0\x80"
       "B",
       "a\xC0\x80"
       "b"},
      {"bytes that are no UTF-8 are kept",
       "\xFF\xFE"
       "A\x80",
       "\xFF\xFE"
       "a\x80"},
      {"an overlong form is kept, not folded", "\xC1\x81", "\xC1\x81"},
      {"a lone surrogate is kept", "\xED\xA0\x81Z", "\xED\xA0\x81z"},
      {"a sequence cut at the end is kept", "Z\xE2\x84", "z\xE2\x84"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(foldName(c.name), c.key) << c.what;
}

// Sets up one name of each kind (user, gateway, public list, private list) and then tries to take
// each again from another place, in a changed case. A name refused in one book but accepted in
// another would leave a recipient name with two meanings.
TEST_F(DirectoryEngine, OneNameNamesOneThingAcrossTheDirectoryAndTheListsASenderCanAddress) {
  po.addUser("alice", "alicepw");
  po.addUser("bob", "bobpw");
  po.addUser("carol", "carolpw");
  Handle directory = adminDirectory();
  Handle publicLists = book(admin(), "PO_PUBLIC");
  Handle aliceLists = book(signOn("alice", "alicepw"), "PO_PRIVATE");
  Handle bobLists = book(signOn("bob", "bobpw"), "PO_PRIVATE");
  ASSERT_EQ(create(directory, {"relay", 258, "smtp:relay@example.org"}), kSuccess);
  ASSERT_EQ(create(directory, {"\xC3\x85sa"}), kSuccess);  // Åsa
  ASSERT_EQ(createList(publicLists, "staff"), kSuccess);
  ASSERT_EQ(createList(aliceLists, "friends"), kSuccess);
  // Taken after the setup and before the attempts, so that an unchanged count shows no refused
  // call left a row.
  const int64_t entries = count("SELECT count(*) FROM entries");
  const struct {
    const char* what;
    // A function and not a status, so that the attempts run in the loop below, where a failure can
    // be reported under its own text.
    std::function<StatusCode()> attempt;
  } refused[] = {
      {"an entry named like a user", [&] { return create(directory, {"CAROL"}); }},
      {"a gateway named like a user, in another case beyond ASCII",
       [&] {
         // Both this name and the stored one fold to the bytes C3 A5 73 61, although they differ
         // in the case of every letter.
         return create(directory, {"\xC3\xA5SA", 258, "smtp:x@example.org"});
       }},
      {"an entry named like a public list", [&] { return create(directory, {"Staff"}); }},
      {"an entry named like a private list", [&] { return create(directory, {"FRIENDS"}); }},
      {"a public list named like a user", [&] { return createList(publicLists, "Carol"); }},
      {"a public list named like a gateway", [&] { return createList(publicLists, "RELAY"); }},
      {"a public list named like a public list", [&] { return createList(publicLists, "STAFF"); }},
      {"a public list named like a private list",
       [&] { return createList(publicLists, "Friends"); }},
      {"a private list named like a user", [&] { return createList(aliceLists, "Bob"); }},
      {"a private list named like its owner", [&] { return createList(aliceLists, "ALICE"); }},
      {"a private list named like a public list", [&] { return createList(aliceLists, "sTaff"); }},
      {"a private list named like one of its book",
       [&] { return createList(aliceLists, "Friends"); }},
  };
  for (const auto& c : refused) EXPECT_EQ(c.attempt(), kNameAlreadyPresent) << c.what;
  EXPECT_EQ(count("SELECT count(*) FROM entries"), entries);
  // "staff" and "friends" from the setup, and nothing from the refused attempts.
  EXPECT_EQ(count("SELECT count(*) FROM lists"), 2);
  // Two users' private lists never meet: neither can see or address the
  // other's, and neither learns the other's list names by a refusal.
  EXPECT_EQ(createList(bobLists, "FRIENDS"), kSuccess);
  EXPECT_EQ(count("SELECT count(*) FROM lists"), 3);
}

// Each limit is tried at the last length that fits and the first that does not: 1023 and 1024
// bytes for a name, 255 and 256 for a comment. The missing byte is the NUL of a 1024 or 256 byte
// buffer, such as those info() reads into.
TEST_F(DirectoryEngine, SuppliedValuesAreCheckedForLength) {
  Handle directory = adminDirectory();
  struct Case {
    const char* what;
    NewEntry entry;
    StatusCode expected;
  };
  // The refused names are made of another letter than the accepted one, so an m name cut to 1023
  // bytes would be stored as a new entry and show in the row count at the end.
  const Case cases[] = {
      {"name of 1023 bytes", {std::string(1023, 'n')}, kSuccess},
      {"name of 1024 bytes", {std::string(1024, 'm')}, kNameTooLong},
      {"name of 5000 bytes", {std::string(5000, 'm')}, kNameTooLong},
      {"empty name", {""}, kBadParam},
      {"comment of 255 bytes",
       {"c255", std::nullopt, std::nullopt, std::string(255, 'c')},
       kSuccess},
      {"comment of 256 bytes",
       {"c256", std::nullopt, std::nullopt, std::string(256, 'c')},
       kNameTooLong},
      {"address of 1023 bytes", {"t1023", 258, std::string(1023, 't')}, kSuccess},
      {"empty password", {"nopw", std::nullopt, std::nullopt, std::nullopt, ""}, kBadParam},
      {"password of 5000 bytes",
       {"longpw", std::nullopt, std::nullopt, std::nullopt, std::string(5000, 'p')},
       kNameTooLong},
  };
  for (const Case& c : cases) EXPECT_EQ(create(directory, c.entry), c.expected) << c.what;

  // A TaggedText whose text fills all 1024 bytes has no room for its NUL.
  TaggedText tag;
  tag.number = 11;
  // Fills the field to its last byte, so the engine must find the end by the field's size and not
  // by looking for a NUL.
  std::memset(tag.text, 'x', sizeof tag.text);
  AttributeDescriptor block[] = {{kSelectorName, 4, const_cast<char*>("fulltag")},
                                 {kSelectorTaggedText, sizeof tag, &tag}};
  EXPECT_EQ(engine.CreateEntry(directory, kClassDirectoryEntry, 2, block), kNameTooLong);
  // A block without a name, or naming an unknown attribute.
  int32_t type = 258;
  AttributeDescriptor typeOnly{kSelectorEntryType, 4, &type};
  EXPECT_EQ(engine.CreateEntry(directory, kClassDirectoryEntry, 1, &typeOnly), kBadParam);
  // The name is valid, which leaves the selector 999 as the sole reason to refuse the block.
  AttributeDescriptor unknown[] = {{kSelectorName, 4, const_cast<char*>("odd")}, {999, 4, &type}};
  EXPECT_EQ(engine.CreateEntry(directory, kClassDirectoryEntry, 2, unknown), kInvalidSelector);

  // Nothing refused was stored.
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 4);
}

// A listing that resumed by counting rows would skip entries once earlier ones are deleted, and
// one that looked up the row it stopped at would no longer find it. Every entry still present when
// its turn comes must be given exactly once.
TEST_F(DirectoryEngine, ListingSurvivesDeletionsBetweenPages) {
  for (int i = 0; i < 57; ++i) {
    char name[16];
    // Upper and lower case alternate (user00, User01, user02), so the numbers come out in sequence
    // only if the listing ignores case.
    std::snprintf(name, sizeof name, i % 2 ? "User%02d" : "user%02d", i);
    po.addEntry(name, kTypeLocalUser);
  }
  Handle directory = adminDirectory();
  // Another process deletes the entry the listing stopped at, and one that
  // is still to come, after every page.
  Connection other(po.databaseFile().string());
  // Holds just the entries deleted before they were listed. The ones the listing stopped at were
  // already given and so stay in the expected names.
  Names deleted;
  // With pages of 4 the first is admin, user00, User01, user02; user02 is then deleted, and the
  // next page has to go on after a name that no longer exists.
  Names names = listNames(directory, kClassDirectoryEntry, 4, [&](const Names& sofar) {
    Statement last(other, "DELETE FROM entries WHERE name = ?1");
    last.bindText(1, sofar.back()).run();
    // OFFSET 1 leaves the next matching row alone and deletes the one after it. RETURNING tells
    // which name went, so the expectation follows what was really deleted.
    Statement ahead(other,
                    "DELETE FROM entries WHERE id = (SELECT id FROM entries WHERE name > ?1 "
                    "ORDER BY name LIMIT 1 OFFSET 1) RETURNING name");
    ahead.bindText(1, sofar.back());
    // In SQLite the first step of a DELETE with RETURNING carries out the deletion and gives the
    // row. Near the end nothing is left to match, and there is no row to record.
    if (ahead.step()) deleted.push_back(ahead.columnText(0));
  });
  Names expected{"admin"};
  for (int i = 0; i < 57; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, i % 2 ? "User%02d" : "user%02d", i);
    if (std::find(deleted.begin(), deleted.end(), name) == deleted.end()) expected.push_back(name);
  }
  // Without this the test could pass although no entry had been deleted ahead of the listing.
  EXPECT_FALSE(deleted.empty());
  EXPECT_EQ(names, expected);
}

TEST_F(DirectoryEngine, ListingArgumentsAreChecked) {
  Handle directory = adminDirectory();
  Handle lists = book(admin(), "PO_PUBLIC");
  char row[64];
  AttributeDescriptor block{kSelectorName, sizeof row, row};
  uint16_t more = 0;
  struct Case {
    const char* what;
    Handle book;
    uint32_t entryClass;
    Position position;
    uint16_t rows;
    StatusCode expected;
  };
  // Each case spoils one argument and keeps the others usable, so the status can be put down to
  // that argument.
  const Case cases[] = {
      {"lists asked of the directory", directory, kClassMailingList, 0, 10, kBadParam},
      {"entries asked of a list book", lists, kClassDirectoryEntry, 0, 10, kBadParam},
      {"no rows wanted", directory, kClassDirectoryEntry, 0, 0, kBadParam},
      {"a position never given", directory, kClassDirectoryEntry, 12345, 10, kBadParam},
      {"a closed handle", 0, kClassDirectoryEntry, 0, 10, kInvalidObject},
  };
  for (const Case& c : cases) {
    // A copy, because the engine takes the position by address; the original is kept for checking
    // that a refused call did not move it.
    Position position = c.position;
    uint16_t count = c.rows;
    EXPECT_EQ(engine.EnumerateAddressBookEntries(c.book, 0, nullptr, &position, 1, 1, &block,
                                                 &count, c.entryClass, 0, &more),
              c.expected)
        << c.what;
    EXPECT_EQ(position, c.position) << c.what << ": position changed on failure";
  }
  // The password cannot be read through a listing any more than through GetEntryAttributes.
  AttributeDescriptor password{kSelectorPassword, sizeof row, row};
  Position position = 0;
  uint16_t count = 10;
  EXPECT_EQ(engine.EnumerateAddressBookEntries(directory, 0, nullptr, &position, 1, 1, &password,
                                               &count, kClassDirectoryEntry, 0, &more),
            kInvalidSelector);
}

// Alice can open the directory and the public book, since reading them is allowed; each refusal
// comes at the call that would change something.
TEST_F(DirectoryEngine, OnlyTheAdministratorChangesTheDirectoryAndPublicLists) {
  po.addUser("alice", "alicepw");
  Handle publicLists = book(admin(), "PO_PUBLIC");
  ASSERT_EQ(createList(publicLists, "staff"), kSuccess);
  ASSERT_EQ(addMember(publicLists, "staff", "admin"), kSuccess);

  Handle alice = signOn("alice", "alicepw");
  Handle directory = book(alice, "");
  Handle aliceLists = book(alice, "PO_PUBLIC");
  EXPECT_EQ(create(directory, {"mallory"}), kPermissionDenied);
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "admin"), kPermissionDenied);
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "alice"), kPermissionDenied);
  // A missing name gets the same answer as an existing one: the right to change is checked before
  // the name is looked up.
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "nobody"), kPermissionDenied);
  EXPECT_EQ(setPassword(directory, "admin", "owned"), kPermissionDenied);
  // A user may not change even its own password this way.
  EXPECT_EQ(setPassword(directory, "alice", "mine"), kPermissionDenied);
  EXPECT_EQ(createList(aliceLists, "mine"), kPermissionDenied);
  EXPECT_EQ(engine.RemoveEntry(aliceLists, 0, "staff"), kPermissionDenied);
  EXPECT_EQ(addMember(aliceLists, "staff", "alice"), kPermissionDenied);
  EXPECT_EQ(removeMember(aliceLists, "staff", "admin"), kPermissionDenied);

  // Reading is allowed, and nothing changed.
  EXPECT_EQ(listNames(directory, kClassDirectoryEntry), (Names{"admin", "alice"}));
  EXPECT_EQ(listNames(aliceLists, kClassMailingList), (Names{"staff"}));
  EXPECT_EQ(members(aliceLists, "staff"), (Names{"admin"}));
  // The old password must still open a session, which shows that the refused change to "owned" had
  // no effect.
  EXPECT_EQ(signOn("admin", "adminpw") != 0, true);
}

TEST_F(DirectoryEngine, PrivateListsAreTheirOwnersAlone) {
  po.addUser("alice", "alicepw");
  po.addUser("bob", "bobpw");
  Handle alice = signOn("alice", "alicepw");
  Handle aliceLists = book(alice, "PO_PRIVATE");
  ASSERT_EQ(createList(aliceLists, "friends"), kSuccess);
  ASSERT_EQ(addMember(aliceLists, "friends", "bob"), kSuccess);
  EXPECT_EQ(createList(aliceLists, "FRIENDS"), kNameAlreadyPresent);

  Handle bobLists = book(signOn("bob", "bobpw"), "PO_PRIVATE");
  // Bob's book is empty although alice already has a list, so both users open "PO_PRIVATE" and get
  // different books.
  EXPECT_EQ(listNames(bobLists, kClassMailingList), Names{});
  // The same name is free in another book.
  EXPECT_EQ(createList(bobLists, "friends"), kSuccess);
  std::vector<std::string> names;
  EXPECT_EQ(listMembers(bobLists, "friends", &names), kSuccess);
  EXPECT_TRUE(names.empty());
  // Deletes bob's list and must leave alice's of the same name alone, which the last line of the
  // test confirms.
  EXPECT_EQ(engine.RemoveEntry(bobLists, 0, "friends"), kSuccess);
  EXPECT_EQ(listMembers(bobLists, "friends", &names), kNameNotFound);
  EXPECT_EQ(engine.RemoveEntry(bobLists, 0, "friends"), kNameNotFound);
  EXPECT_EQ(addMember(bobLists, "friends", "alice"), kNameNotFound);
  // Nor can a reference found elsewhere reach it.
  int64_t aliceList = count("SELECT id FROM lists WHERE owner <> 0");
  char row[64];
  AttributeDescriptor block{kSelectorName, sizeof row, row};
  // The same reference is tried in both books. Its success in alice's shows that it is valid, so
  // the refusal in bob's comes from the book it was asked in.
  EXPECT_EQ(
      engine.GetEntryAttributes(bobLists, static_cast<EntryRef>(aliceList), nullptr, 1, &block),
      kNameNotFound);
  EXPECT_EQ(
      engine.GetEntryAttributes(aliceLists, static_cast<EntryRef>(aliceList), nullptr, 1, &block),
      kSuccess);
  EXPECT_STREQ(row, "friends");
  EXPECT_EQ(listNames(book(admin(), "PO_PUBLIC"), kClassMailingList), Names{});
  EXPECT_EQ(members(aliceLists, "Friends"), (Names{"bob"}));
}

// Alice is given each thing that hangs on a user: private lists, one nested in the other, a
// membership in a public list and an open session. None may outlive her entry.
TEST_F(DirectoryEngine, RemovingAUserTakesItsListsMembershipsAndSessions) {
  po.addUser("alice", "alicepw");
  Handle alice = signOn("alice", "alicepw");
  Handle aliceLists = book(alice, "PO_PRIVATE");
  ASSERT_EQ(createList(aliceLists, "mine"), kSuccess);
  ASSERT_EQ(createList(aliceLists, "inner"), kSuccess);
  ASSERT_EQ(addMember(aliceLists, "mine", "inner"), kSuccess);
  Handle publicLists = book(admin(), "PO_PUBLIC");
  ASSERT_EQ(createList(publicLists, "all"), kSuccess);
  ASSERT_EQ(addMember(publicLists, "all", "alice"), kSuccess);
  ASSERT_EQ(addMember(publicLists, "all", "admin"), kSuccess);

  Handle directory = adminDirectory();
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "ALICE"), kSuccess);
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "alice"), kNameNotFound);
  EXPECT_EQ(members(publicLists, "all"), (Names{"admin"}));
  EXPECT_EQ(count("SELECT count(*) FROM lists WHERE owner <> 0"), 0);
  // Three memberships were made: inner in mine, alice in all and admin in all. The last alone
  // remains.
  EXPECT_EQ(count("SELECT count(*) FROM members"), 1);

  // Alice's open handles now answer "unknown user".
  EXPECT_EQ(listNames(directory, kClassDirectoryEntry), Names{"admin"});
  char row[64];
  AttributeDescriptor block{kSelectorName, sizeof row, row};
  Position position = 0;
  uint16_t rows = 10, more = 0;
  // The handle itself is still known, so the answer is kUnknownUser and not the kInvalidObject
  // that a closed handle gets.
  EXPECT_EQ(engine.EnumerateAddressBookEntries(aliceLists, 0, nullptr, &position, 1, 1, &block,
                                               &rows, kClassMailingList, 0, &more),
            kUnknownUser);
  EXPECT_EQ(createList(aliceLists, "again"), kUnknownUser);
  Handle unused = 0;
  EXPECT_EQ(engine.OpenAddressBook(alice, "", &unused), kUnknownUser);
}

TEST_F(DirectoryEngine, TheAdministratorCannotBeRemoved) {
  Handle directory = adminDirectory();
  // Refused although the caller is the administrator, and in whatever case the name is written.
  EXPECT_EQ(engine.RemoveEntry(directory, 0, "ADMIN"), kPermissionDenied);
  EntryInfo entry;
  EXPECT_EQ(info(directory, 0, "admin", &entry), kSuccess);
}

TEST_F(DirectoryEngine, ANewPasswordReplacesTheOld) {
  Handle directory = adminDirectory();
  ASSERT_EQ(create(directory, {"carol", std::nullopt, std::nullopt, std::nullopt, "first"}),
            kSuccess);
  Handle carol = signOn("carol", "first");
  EXPECT_EQ(engine.CloseSession(carol), kSuccess);
  EXPECT_EQ(setPassword(directory, "CAROL", "second"), kSuccess);
  Handle session = 0;
  // The old password is tried before the new one: had both been accepted, the change would have
  // added a password instead of replacing it.
  EXPECT_EQ(openSession("carol", "first", &session), kIncorrectPassword);
  signOn("carol", "second");
  EXPECT_EQ(setPassword(directory, "nobody", "x"), kNameNotFound);
  // An empty password is refused on a change just as it is at creation.
  EXPECT_EQ(setPassword(directory, "carol", ""), kBadParam);
  // Only the password can be changed.
  char comment[] = "new";
  AttributeDescriptor block{kSelectorComment, 4, comment};
  EXPECT_EQ(engine.UpdateEntryAttributes(directory, 0, "carol", 1, &block), kInvalidSelector);
}

// A member may be a user, a gateway or another list of the same book, but not a post office, local
// or remote.
TEST_F(DirectoryEngine, MembersAreEntriesOrListsOfTheSameBook) {
  po.addEntry("dave", kTypeLocalUser);
  po.addEntry("Relay", 259);
  po.addEntry("hub", kTypePostOffice);
  po.addEntry("far hub", kTypeRemotePostOffice);
  Handle lists = book(admin(), "PO_PUBLIC");
  ASSERT_EQ(createList(lists, "team"), kSuccess);
  ASSERT_EQ(createList(lists, "Sub"), kSuccess);
  struct Case {
    const char* member;
    StatusCode expected;
  };
  // The order of the cases matters: "Dave" is refused because "DAVE" was added by the first one.
  // The four successes are the members listed further down.
  const Case cases[] = {
      {"DAVE", kSuccess},
      {"relay", kSuccess},
      {"sub", kSuccess},
      {"admin", kSuccess},
      {"Dave", kNameAlreadyPresent},
      {"hub", kGroupMemberIsPostOffice},
      {"far hub", kGroupMemberIsPostOffice},
      {"nobody", kNameNotFound},
      {"", kBadParam},
  };
  for (const Case& c : cases) EXPECT_EQ(addMember(lists, "team", c.member), c.expected) << c.member;
  EXPECT_EQ(addMember(lists, "no such list", "dave"), kNameNotFound);
  EntityRecord unterminated;
  // No NUL anywhere in the record, so its name has no end within the field.
  std::memset(&unterminated, 'x', sizeof unterminated);
  EXPECT_EQ(engine.AddGroupMember(lists, 0, "team", &unterminated), kNameTooLong);

  // Names as stored, in name order, in pages of any size.
  for (uint16_t pageSize : {1, 3, 10}) {
    EXPECT_EQ(members(lists, "TEAM", pageSize), (Names{"admin", "dave", "Relay", "Sub"}))
        << pageSize;
  }
  EXPECT_EQ(removeMember(lists, "team", "RELAY"), kSuccess);
  // The first removal in another case took the member away, so the second finds none.
  EXPECT_EQ(removeMember(lists, "team", "relay"), kNameNotFound);
  // Removing a list removes its memberships elsewhere.
  EXPECT_EQ(engine.RemoveEntry(lists, 0, "sub"), kSuccess);
  EXPECT_EQ(members(lists, "team"), (Names{"admin", "dave"}));
  // The directory holds no lists.
  EXPECT_EQ(addMember(adminDirectory(), "team", "dave"), kBadParam);
}

TEST_F(DirectoryEngine, MemberListingSurvivesDeletionAndSharedNames) {
  Handle lists = book(admin(), "PO_PUBLIC");
  ASSERT_EQ(createList(lists, "all"), kSuccess);
  // An entry and a list of the same name, as a post office of schema
  // version 1 may hold them, can both be members.
  po.addEntry("twin", kTypeLocalUser);
  // At this point the name stands for the entry alone, so the entry becomes the member.
  ASSERT_EQ(addMember(lists, "all", "twin"), kSuccess);
  // Written directly because creating a list refuses a name already held. The folded name_key has
  // to be supplied by hand here, or lookups by name would miss the row.
  po.execute("INSERT INTO lists(owner, name, name_key) VALUES (0, 'Twin', 'twin')");
  // Succeeds where a repeated member would be refused, so this time the name must have led to the
  // list.
  ASSERT_EQ(addMember(lists, "all", "twin"), kSuccess);
  for (const char* name : {"m1", "m2", "m3", "m4", "m5"}) {
    po.addEntry(name, kTypeLocalUser);
    ASSERT_EQ(addMember(lists, "all", name), kSuccess);
  }
  // Two rows to a page give m1 m2, m3 m4, m5 twin, Twin. The break between the last two falls
  // between members with the same folded name, so the position must tell them apart or one would
  // be lost or repeated.
  std::vector<EntityRecord> rows(2);
  AttributeDescriptor block{kSelectorName, sizeof(EntityRecord), rows.data()};
  Position position = 0;
  Names names;
  uint16_t more = 1;
  while (more) {
    uint16_t count = 2;
    ASSERT_EQ(engine.EnumerateGroupMembers(lists, 0, "all", &position, 1, 1, &block, &count, &more),
              kSuccess);
    for (uint16_t i = 0; i < count; ++i) names.emplace_back(rows[i].name);
    // The member the page stopped at leaves the list meanwhile.
    if (names.back() == "m2") {
      // The next page has to start at m3 even though the member it continues from is gone.
      ASSERT_EQ(removeMember(lists, "all", "m2"), kSuccess);
    }
  }
  EXPECT_EQ(names, (Names{"m1", "m2", "m3", "m4", "m5", "twin", "Twin"}));
  // The list of the name is taken before the entry.
  EXPECT_EQ(removeMember(lists, "all", "twin"), kSuccess);
  // A membership with a sublist_id is one held by a list. None is left, so the removal took the
  // list and not the entry.
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE sublist_id IS NOT NULL"), 0);
}

// Lists and members are set up through the engine as before, while names are resolved by calling
// resolveRecipient() directly, without sending a message.
class RecipientResolution : public DirectoryEngine {
 protected:
  // Opens the post office again for each call, so a resolution sees what the engine has stored up
  // to then. sender is an entry id, and it decides whose private lists are considered.
  std::vector<Delivery> resolve(int64_t sender, const std::string& name) {
    auto postOffice = postrix::engine::PostOffice::open(po.pathText());
    return postrix::engine::resolveRecipient(postOffice->store(), sender, name);
  }
  // Keeps the order of the deliveries, so a comparison checks their order as well as their number.
  std::vector<int64_t> ids(const std::vector<Delivery>& deliveries) {
    std::vector<int64_t> out;
    for (const Delivery& delivery : deliveries) out.push_back(delivery.entryId);
    return out;
  }
};

TEST_F(RecipientResolution, NestedListsReachEachEntryOnceAndLoopsEnd) {
  int64_t ann = po.addEntry("ann", kTypeLocalUser);
  int64_t ben = po.addEntry("ben", kTypeLocalUser);
  int64_t gate = po.addEntry("gate", 259);
  // addEntry() was given no address, so the gateway's is set in the table.
  po.execute("UPDATE entries SET tag_text = 'smtp:x@example.org' WHERE name = 'gate'");
  Handle lists = book(admin(), "PO_PUBLIC");
  for (const char* name : {"outer", "middle", "inner"})
    ASSERT_EQ(createList(lists, name), kSuccess);
  // outer: ann, middle; middle: ben, inner, ann; inner: gate, outer (a loop), ben.
  for (auto [group, member] : {std::pair{"outer", "ann"},
                               {"outer", "middle"},
                               {"middle", "ben"},
                               {"middle", "inner"},
                               {"middle", "ann"},
                               {"inner", "gate"},
                               {"inner", "outer"},
                               {"inner", "ben"}}) {
    ASSERT_EQ(addMember(lists, group, member), kSuccess) << group << " " << member;
  }
  // ann is reached directly and through middle, ben through middle and inner, yet each appears
  // once. inner leads back to outer, which must not be expanded a second time or the resolution
  // would never end.
  auto deliveries = resolve(ann, "OUTER");
  EXPECT_EQ(ids(deliveries), (std::vector<int64_t>{ann, ben, gate}));
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_TRUE(deliveries[0].local);
  EXPECT_FALSE(deliveries[2].local);
  EXPECT_EQ(deliveries[2].address, "smtp:x@example.org");

  ASSERT_EQ(createList(lists, "empty"), kSuccess);
  // An empty list is a valid name with nobody behind it: the result is empty and nothing is
  // thrown, unlike for an unknown name.
  EXPECT_TRUE(resolve(ann, "empty").empty());
}

// The name "team" is given three meanings with a different member behind each, so the id that
// comes back tells which one was taken.
TEST_F(RecipientResolution, PrivateListsComeBeforePublicListsBeforeTheDirectory) {
  po.addUser("alice", "alicepw");
  int64_t alice = count("SELECT id FROM entries WHERE name = 'alice'");
  int64_t admin = count("SELECT id FROM entries WHERE name = 'admin'");
  int64_t team = po.addEntry("team", 260);
  int64_t pat = po.addEntry("pat", kTypeLocalUser);
  // One name three times, as only a post office of schema version 1 can
  // hold it (a new list may not take a name held already).
  po.execute(
      "INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team'), "
      "((SELECT id FROM entries WHERE name = 'alice'), 'Team', 'team')");
  // this-> is needed because the local variable admin, an entry id, hides the method of that name.
  Handle publicLists = book(this->admin(), "PO_PUBLIC");
  ASSERT_EQ(addMember(publicLists, "team", "admin"), kSuccess);
  Handle privateLists = book(signOn("alice", "alicepw"), "PO_PRIVATE");
  ASSERT_EQ(addMember(privateLists, "team", "pat"), kSuccess);

  // Alice gets pat, from her own list. The administrator has no private list of that name and gets
  // the member of the public one.
  EXPECT_EQ(ids(resolve(alice, "team")), std::vector<int64_t>{pat});
  EXPECT_EQ(ids(resolve(admin, "team")), std::vector<int64_t>{admin});
  // With the public list gone, the next lookup by the administrator falls through to the directory
  // entry.
  ASSERT_EQ(engine.RemoveEntry(publicLists, 0, "team"), kSuccess);
  auto direct = resolve(admin, "TEAM");
  EXPECT_EQ(ids(direct), std::vector<int64_t>{team});
  EXPECT_FALSE(direct[0].local);

  // The empty name is treated as unknown too, and both are reported by an exception, not by an
  // empty result.
  for (const char* name : {"nobody", ""}) {
    try {
      resolve(alice, name);
      ADD_FAILURE() << "resolved '" << name << "'";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), postrix::engine::Errc::kRecipientNotFound);
    }
  }
}

// Regression: a list was expanded when the send named it, so a member taken
// off the list before the send committed still received the message.
TEST_F(RecipientResolution, ListsExpandWhenTheSendCommitsNotWhenTheyAreNamed) {
  int64_t alice = po.addUser("alice", "alicepw");
  int64_t ann = po.addEntry("ann", kTypeLocalUser);
  int64_t ben = po.addEntry("ben", kTypeLocalUser);
  int64_t cal = po.addEntry("cal", kTypeLocalUser);
  Handle lists = book(admin(), "PO_PUBLIC");
  for (const char* name : {"crew", "solo"}) ASSERT_EQ(createList(lists, name), kSuccess);
  for (auto [group, member] : {std::pair{"crew", "ann"}, {"crew", "ben"}, {"solo", "ben"}}) {
    ASSERT_EQ(addMember(lists, group, member), kSuccess);
  }
  Handle sender = signOn("alice", "alicepw");
  // The inboxes of ann, ben and cal, and alice's log.
  auto held = [&] {
    std::vector<int64_t> counts;
    for (auto [owner, category] : {std::pair{ann, 58}, {ben, 58}, {cal, 58}, {alice, 83}}) {
      std::string sql = "SELECT count(*) FROM mailbox WHERE owner = " + std::to_string(owner) +
                        " AND category = " + std::to_string(category);
      counts.push_back(count(sql.c_str()));
    }
    return counts;
  };
  // A draft addressed to list; change runs between naming it and sending.
  auto sendTo = [&](const char* list, auto change) {
    Handle draft = 0;
    EXPECT_EQ(engine.CreateMessage(sender, "PO_MAIL", &draft), kSuccess);
    RecipientRecord recipient{};
    recipient.kind = 101;
    recipient.nameKind = 55;
    std::snprintf(recipient.name, sizeof recipient.name, "%s", list);
    EXPECT_EQ(engine.SetMessageRecipient(draft, 97, &recipient), kSuccess);
    // Runs once the recipient has been accepted and before the send, which is the span this test
    // is about.
    change();
    StatusCode status = engine.SendMessage(draft, 0, 0);
    // A refused send leaves the draft open, so it is closed here before the next case starts.
    if (status != kSuccess) engine.CloseMessage(draft);
    return status;
  };

  // crew holds ann and ben when it is named, ann and cal when it is sent. One message each for
  // ann, cal and the log and none for ben gives {1, 0, 1, 1}.
  EXPECT_EQ(sendTo("crew",
                   [&] {
                     ASSERT_EQ(removeMember(lists, "crew", "ben"), kSuccess);
                     ASSERT_EQ(addMember(lists, "crew", "cal"), kSuccess);
                   }),
            kSuccess);
  EXPECT_EQ(held(), (std::vector<int64_t>{1, 0, 1, 1}));

  // A list emptied meanwhile reaches no one; one removed is not found. Both
  // leave no trace.
  EXPECT_EQ(sendTo("solo", [&] { ASSERT_EQ(removeMember(lists, "solo", "ben"), kSuccess); }),
            kNoRecipients);
  EXPECT_EQ(sendTo("crew", [&] { ASSERT_EQ(engine.RemoveEntry(lists, 0, "crew"), kSuccess); }),
            kRecipientNotFound);
  // The same totals as after the first send, so neither failed send reached an inbox or entered
  // alice's log.
  EXPECT_EQ(held(), (std::vector<int64_t>{1, 0, 1, 1}));
}

// Runs the command-line program at POSTRIX_PO_PATH as its own process and compares its whole
// output. The rows are inserted out of time order and must come out by queued_at.
TEST(PostrixPoQueue, ListsWaitingMessagesOnePerLineAndWhetherTheirEntryIsGone) {
  TempPostOffice po;
  po.addEntry("relay", 259);
  // The queue times turn into the dates expected below: 1798113600 is 2026-12-24T12:00:00Z, and
  // 1798200000 is 86400 seconds, one day, later. The third row has no entry_id and so must be
  // shown as "removed".
  po.execute(
      "INSERT INTO contents(id, sender, subject, sent_at, holders) VALUES "
      "(1, 'admin', 'Status\treport', 0, 1), (2, 'admin', 'Later', 0, 1), "
      "(3, 'admin', 'Orphaned', 0, 1);"
      "INSERT INTO outbound(entry_id, recipient, address, content_id, queued_at) VALUES "
      "((SELECT id FROM entries WHERE name = 'relay'), 'relay', 'smtp:b@example.org', 2, "
      "1798200000),"
      "((SELECT id FROM entries WHERE name = 'relay'), 'relay', 'smtp:a@example.org', 1, "
      "1798113600),"
      "(NULL, 'gone', 'smtp:c@example.org', 3, 1798300000);");
  // Appends the program's standard output to *out and returns its exit code. The command passes
  // through a shell, which is why the paths are quoted.
  auto run = [](const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
    // The pipe has been read to its end by now; closing it waits for the program, and WEXITSTATUS
    // takes the exit code out of the wait status.
    return WEXITSTATUS(pclose(pipe));
  };
  std::string out;
  EXPECT_EQ(run(std::string(POSTRIX_PO_PATH) + " queue '" + po.pathText() + "'", &out), 0);
  // The tab inside the first subject is printed as a backslash and a t, so a line can still be
  // split into its columns at the tabs.
  EXPECT_EQ(out,
            "2026-12-24T12:00:00Z\trelay\tsmtp:a@example.org\tadmin\tStatus\\treport\tpresent"
            "\twaiting\t0\tnow\t\n"
            "2026-12-25T12:00:00Z\trelay\tsmtp:b@example.org\tadmin\tLater\tpresent"
            "\twaiting\t0\tnow\t\n"
            "2026-12-26T15:46:40Z\tgone\tsmtp:c@example.org\tadmin\tOrphaned\tremoved"
            "\twaiting\t0\tnow\t\n");

  TempPostOffice empty;
  // run() appends, so the text of the first call has to go before the empty result can be checked.
  out.clear();
  EXPECT_EQ(run(std::string(POSTRIX_PO_PATH) + " queue '" + empty.pathText() + "'", &out), 0);
  EXPECT_EQ(out, "");
  // Exit code 2 stands for a command without a path, 1 for a path that cannot be opened. An empty
  // queue is no error and gives 0 with no output.
  EXPECT_EQ(run(std::string(POSTRIX_PO_PATH) + " queue 2>/dev/null", &out), 2);
  EXPECT_EQ(run(std::string(POSTRIX_PO_PATH) + " queue /nonexistent/po 2>/dev/null", &out), 1);
}

}  // namespace
}  // namespace postrix

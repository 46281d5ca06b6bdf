// The engine's mail store: sending, scanning, reading, saving, folders,
// removal with the release of stored content, replies and forwards, and the
// refusals, driven through the messaging service on temporary post offices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Files.h"
#include "postoffice/sqlite/BlobFiles.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/MailStore.h"
#include "service/Selectors.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

namespace fs = std::filesystem;
using engine::kChunkBytes;
using engine::kEntryTypeLocalUser;
using sqlite::BlobFiles;
using sqlite::checkBlobFiles;
using sqlite::checkConsistency;
using sqlite::Connection;
using sqlite::kInlineItemBytes;
using sqlite::Statement;
using testing::randomBytes;
using testing::TempFolder;
using testing::TempPostOffice;

// One message of a scan, as the rows of its five descriptors held it.
struct ScanRow {
  // The low 32 bits of the row's 64-bit reference; messageRef turns it back into one.
  uint32_t id;
  MessageDate date;
  std::string sender;
  std::string subject;
  uint16_t readState;
};

// Reads byte for byte, with no change of line ends. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next line sees the complete file.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The error code keeps a missing folder from throwing, so a post office that has stored no blob
// file yet counts as 0.
size_t blobFileCount(const fs::path& postOffice) {
  std::error_code error;
  size_t count = 0;
  for (auto it = fs::directory_iterator(postOffice / BlobFiles::kFolderName, error);
       !error && it != fs::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// Fixture with a temporary post office for each test and two users, alice and bob, each with a
// session and an open message container. The helpers wrap the engine's calls in the order the mail
// commands make them; the tests then compare mailboxes, database rows and blob files.
class MailStoreTest : public ::testing::Test {
 protected:
  // The users have to exist before they sign on, and a container is opened on a session, so the
  // steps cannot change places.
  void SetUp() override {
    ASSERT_EQ(engine_.Initialize(), kSuccess);
    po_.addUser("alice", "pw-a");
    bobId_ = po_.addUser("bob", "pw-b");
    alice_ = signOn("alice", "pw-a");
    bob_ = signOn("bob", "pw-b");
    aliceBox_ = open(alice_);
    bobBox_ = open(bob_);
  }
  // Runs before the members are destroyed, so the engine is shut down while the post office folder
  // still exists.
  void TearDown() override { engine_.Terminate(); }

  Handle signOn(const char* name, const char* password) {
    Handle session = 0;
    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(engine_.OpenSession(po_.pathText().c_str(), name, password, 100, 16, &session),
              kSuccess);
    return session;
  }
  Handle open(Handle session) {
    Handle container = 0;
    EXPECT_EQ(engine_.OpenMessageContainer(session, nullptr, &container), kSuccess);
    return container;
  }

  // The record starts zeroed and the copy leaves out the last byte, so the name is terminated
  // however long it is; a longer one is cut.
  static RecipientRecord recipient(const std::string& name) {
    RecipientRecord record{};
    record.kind = 101;
    record.nameKind = 55;
    std::strncpy(record.name, name.c_str(), sizeof record.name - 1);
    return record;
  }
  // The length goes beside the pointer, so the text needs no NUL. The cast is there because the
  // descriptor's pointer is not const.
  StatusCode addText(Handle draft, const std::string& text) {
    ItemDataDescriptor data{static_cast<uint32_t>(text.size()), const_cast<char*>(text.data()), 0,
                            nullptr};
    return engine_.SetMessageItem(draft, kItemNote, "PO_TEXT", 0, "Text_Item", &data);
  }
  // With a path and no buffer, the engine is to read the content from the file. The path has to
  // stay valid for the length of the call.
  StatusCode addFile(Handle draft, const std::string& path, const char* name) {
    ItemDataDescriptor data{0, nullptr, 0, path.c_str()};
    return engine_.SetMessageItem(draft, kItemAttachment, nullptr, 55, name, &data);
  }

  // Composes and sends as prx_MsgSend does; the first failing status.
  StatusCode send(Handle session, const std::string& to, const std::string& subject,
                  const std::string* text = nullptr, const std::string* file = nullptr) {
    Handle draft = 0;
    // Status 0 is success, so the branch is taken only on failure, when there is no draft to
    // close.
    if (StatusCode status = engine_.CreateMessage(session, "PO_MAIL", &draft)) return status;
    RecipientRecord record = recipient(to);
    StatusCode status = engine_.SetMessageRecipient(draft, 97, &record);
    if (!status)
      status = engine_.SetMessageHeader(draft, kSelectorSubject, subject.size(), subject.data());
    // From here a step runs only while the status is still 0, so the first failure is what the
    // function returns. A null text or file leaves that item out.
    if (!status && text) status = addText(draft, *text);
    if (!status && file) status = addFile(draft, *file, fs::path(*file).filename().c_str());
    if (!status) status = engine_.SendMessage(draft, 0, 0);
    // Only a draft that failed needs closing: a successful send uses the draft up and its handle
    // is refused afterwards.
    if (status) engine_.CloseMessage(draft);
    return status;
  }
  // Here the text item is added even when the text is empty, because the pointer passed on is not
  // null.
  StatusCode send(Handle session, const std::string& to, const std::string& subject,
                  const std::string& text) {
    return send(session, to, subject, &text);
  }

  // Walks a listing as prx_MsgScan does: 5 rows, then as many as the last
  // reply gave, while "more" is set.
  std::vector<ScanRow> scan(Handle container, uint32_t category = kCategoryInbox,
                            const char* folder = nullptr, StatusCode* failed = nullptr) {
    // The buffers are static and shared by all calls, so the rows are copied into ScanRow before
    // the next batch overwrites them.
    static MessageRef refs[5];
    static char senders[5][1024];
    static char subjects[5][61];
    static MessageDate dates[5];
    static uint16_t states[5];
    // The sizes are the distances between rows and must match the arrays above. A 61-byte subject
    // row holds 60 bytes and the NUL.
    AttributeDescriptor descriptors[] = {{kSelectorRef, 8, refs},
                                         {kSelectorSender, 1024, senders},
                                         {kSelectorSubject, 61, subjects},
                                         {kSelectorDate, 12, dates},
                                         {kSelectorReadState, 2, states}};
    std::vector<ScanRow> rows;
    Position position = 0;
    // The row count works both ways: it goes in as the number of rows wanted and comes out as the
    // number given. It is not reset in the loop, so the next call asks for what the last one
    // returned.
    uint16_t rowCount = 5, more = 0;
    do {
      StatusCode status = engine_.EnumerateMessages(container, &position, 1, 5, descriptors,
                                                    &rowCount, category, folder, 0, &more);
      // Written on each pass, so after the loop it holds the status of the last call. On failure
      // the rows read so far are returned.
      if (failed) *failed = status;
      if (status) return rows;
      EXPECT_LE(rowCount, 5);
      for (int i = 0; i < rowCount; ++i) {
        rows.push_back(
            {static_cast<uint32_t>(refs[i]), dates[i], senders[i], subjects[i], states[i]});
      }
      // The count is carried over, so an empty reply with "more" set would make the next call ask
      // for 0 rows.
      EXPECT_TRUE(rowCount > 0 || !more) << "0 rows while more follow";
    } while (more);
    return rows;
  }
  // The ids come in listing order, which for the inbox is arrival order: at(0) is the oldest
  // message and back() the newest.
  std::vector<uint32_t> ids(Handle container, uint32_t category = kCategoryInbox,
                            const char* folder = nullptr) {
    std::vector<uint32_t> ids;
    for (const ScanRow& row : scan(container, category, folder)) ids.push_back(row.id);
    return ids;
  }

  // Fetches one record per call, and the engine keeps its place in the position. A message without
  // items answers with a row count of 0, and no record is added.
  std::vector<ItemRecord> items(Handle message) {
    std::vector<ItemRecord> records;
    Position position = 0;
    uint16_t rowCount = 1, more = 0;
    do {
      ItemRecord record{};
      EXPECT_EQ(
          engine_.EnumerateMessageItems(message, &position, 1, &rowCount, &record, 58, 0, &more),
          kSuccess);
      if (rowCount == 1) records.push_back(record);
    } while (more);
    return records;
  }
  // The buffer is sized from the item's record, so the item must come from a listing of the same
  // message.
  std::string content(Handle message, const ItemRecord& item) {
    std::string bytes(item.size, '\0');
    ItemDataDescriptor data{item.size, bytes.data(), 0, nullptr};
    EXPECT_EQ(engine_.GetMessageItem(message, item.itemRef, "PO_TEXT", 0, &data), kSuccess);
    return bytes;
  }
  // The caller closes the handle; otherwise it stays open until the session closes.
  Handle openMessage(Handle container, uint32_t id) {
    Handle message = 0;
    EXPECT_EQ(engine_.OpenMessage(container, messageRef(id), 0, &message), kSuccess);
    return message;
  }
  int32_t unread(Handle container) {
    // Starts at -1 so that a call that fails to set the count cannot pass for a count of 0.
    int32_t count = -1;
    EXPECT_EQ(engine_.QueryUnreadCount(container, &count), kSuccess);
    return count;
  }
  // Runs the database check and the blob file check over a connection of their own and joins the
  // findings; an empty list means that neither found a problem. The notes are dropped because they
  // report orphan files, which do not count as damage.
  std::vector<std::string> checkProblems() {
    Connection db(po_.databaseFile().string());
    auto findings = checkConsistency(db);
    std::vector<std::string> notes;
    auto files = checkBlobFiles(db, po_.path(), notes);
    findings.insert(findings.end(), files.begin(), files.end());
    return findings;
  }
  int64_t rows(const char* table) {
    Connection db(po_.databaseFile().string());
    // A table name cannot be bound as an SQL parameter, so it is joined into the statement. The
    // callers pass fixed names.
    std::string sql = std::string("SELECT count(*) FROM ") + table;
    Statement count(db, sql.c_str());
    return count.step() ? count.columnInt(0) : -1;
  }

  MessagingService& engine_ = postOfficeEngine();
  TempPostOffice po_;
  // Files to attach and files saved go here, apart from the post office, so they cannot disturb
  // the count of its blob files.
  TempFolder work_;
  int64_t bobId_ = 0;
  Handle alice_ = 0, bob_ = 0, aliceBox_ = 0, bobBox_ = 0;
};

TEST_F(MailStoreTest, MailWithAttachmentArrivesAndSavesByteIdentical) {
  // Several copy steps' worth of random bytes, and a text beside them.
  const std::string attachment = randomBytes(3 * kChunkBytes + 12345, 1);
  const std::string path = (work_.path() / "report.bin").string();
  writeFile(path, attachment);
  const std::string text = "Hello Bob";
  const std::time_t before = std::time(nullptr);
  // The recipient is written in capitals, and the mail must still reach bob.
  ASSERT_EQ(send(alice_, "BOB", "Quarterly", &text, &path), kSuccess);

  auto inbox = scan(bobBox_);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].sender, "alice");
  EXPECT_EQ(inbox[0].subject, "Quarterly");
  // A read state of 1 means unread; marking the message read turns it to 0 further down.
  EXPECT_EQ(inbox[0].readState, 1);
  std::tm local{};
  localtime_r(&before, &local);
  // The year sits above the low 16 bits of word1 and the month in bits 8 to 15. For March 2024,
  // word1 >> 16 is 2024 and word1 >> 8 & 0xFF is 3. The tm fields count years from 1900 and months
  // from 0, hence the two additions.
  EXPECT_EQ(inbox[0].date.word1 >> 16, static_cast<uint32_t>(local.tm_year + 1900));
  EXPECT_EQ(inbox[0].date.word1 >> 8 & 0xFF, static_cast<uint32_t>(local.tm_mon + 1));
  EXPECT_TRUE(scan(aliceBox_).empty());

  Handle message = openMessage(bobBox_, inbox[0].id);
  auto records = items(message);
  ASSERT_EQ(records.size(), 2u);
  // Items are listed in the order they were added, so the text comes before the attachment. The
  // attachment's name is the last part of its path, which is what send passes on.
  EXPECT_EQ(records[0].itemClass, kItemNote);
  EXPECT_STREQ(records[0].typeName, "PO_TEXT");
  EXPECT_STREQ(records[0].itemName, "Text_Item");
  EXPECT_EQ(content(message, records[0]), text);
  EXPECT_EQ(records[1].itemClass, kItemAttachment);
  EXPECT_STREQ(records[1].itemName, "report.bin");
  EXPECT_EQ(records[1].size, attachment.size());

  const fs::path saved = work_.path() / "saved.bin";
  ItemDataDescriptor data{0, nullptr, 0, saved.c_str()};
  ASSERT_EQ(engine_.GetMessageItem(message, records[1].itemRef, nullptr, 55, &data), kSuccess);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long byte strings.
  EXPECT_TRUE(readFile(saved) == attachment) << "the saved attachment differs";
  EXPECT_EQ(engine_.CloseMessage(message), kSuccess);

  // Opening did not mark it read; only MarkMessageRead does.
  EXPECT_EQ(unread(bobBox_), 1);
  EXPECT_EQ(engine_.MarkMessageRead(bobBox_, messageRef(inbox[0].id)), kSuccess);
  EXPECT_EQ(unread(bobBox_), 0);
  EXPECT_EQ(scan(bobBox_)[0].readState, 0);

  // The sender's log holds the message, read.
  auto log = scan(aliceBox_, kCategoryLog);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].subject, "Quarterly");
  EXPECT_EQ(log[0].readState, 0);
  // Recipient and sender have entries of their own, so one send uses two message ids.
  EXPECT_NE(log[0].id, inbox[0].id);
  EXPECT_TRUE(scan(bobBox_, kCategoryDrafts).empty());
  EXPECT_EQ(checkProblems(), std::vector<std::string>{});
}

TEST_F(MailStoreTest, ScanPagesInArrivalOrderAcrossBatches) {
  // More than one batch of the engine's read-ahead.
  for (int i = 0; i < 600; ++i) {
    // The subject carries the number, so both a lost message and a swapped pair show below. At 5
    // rows a call, listing the 600 takes at least 120 calls.
    ASSERT_EQ(send(alice_, "bob", "m" + std::to_string(i), ""), kSuccess);
  }
  auto listed = scan(bobBox_);
  ASSERT_EQ(listed.size(), 600u);
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].subject, "m" + std::to_string(i));
    if (i > 0) {
      EXPECT_LT(listed[i - 1].id, listed[i].id);
    }
  }

  // Fewer rows asked for get no more; what another session removes while
  // the listing runs is not shown.
  MessageRef refs[5];
  // A listing may ask for a single column; the 1 before the descriptor's address in the call is
  // the number of descriptors.
  AttributeDescriptor descriptor{kSelectorRef, 8, refs};
  Position position = 0;
  uint16_t rowCount = 3, more = 0;
  ASSERT_EQ(engine_.EnumerateMessages(bobBox_, &position, 1, 1, &descriptor, &rowCount,
                                      kCategoryInbox, nullptr, 0, &more),
            kSuccess);
  EXPECT_EQ(rowCount, 3);
  EXPECT_EQ(more, 1);
  // A second session of the same user, so the removal does not pass through the container whose
  // listing is under way.
  Handle bob2 = open(signOn("bob", "pw-b"));
  EXPECT_EQ(engine_.RemoveMessage(bob2, messageRef(listed[3].id)), kSuccess);
  // The same position goes on after listed[2]. As listed[3] was just removed, the three rows have
  // to start at listed[4].
  ASSERT_EQ(engine_.EnumerateMessages(bobBox_, &position, 1, 1, &descriptor, &rowCount,
                                      kCategoryInbox, nullptr, 0, &more),
            kSuccess);
  ASSERT_EQ(rowCount, 3);
  EXPECT_EQ(refs[0], listed[4].id);
}

TEST_F(MailStoreTest, ScanRowsStayWithinTheirSizes) {
  // 59 ASCII bytes and a 3-byte character: a 61-byte row takes the ASCII
  // and its NUL, not a piece of the character.
  const std::string subject = std::string(59, 's') + "\xE2\x82\xAC" + "tail";
  // The subject row has room for 60 bytes. 59 are plain letters, so a cut at 60 would leave one
  // byte of the 3-byte character; the engine has to stop at 59.
  ASSERT_EQ(send(alice_, "bob", subject, ""), kSuccess);
  ASSERT_EQ(send(alice_, "bob", "second", ""), kSuccess);

  char subjects[3][61];
  // The X bytes and the 7s mark memory that has not been written. One row is asked for, so rows 1
  // and 2 must keep them.
  std::memset(subjects, 'X', sizeof subjects);
  uint16_t states[3] = {7, 7, 7};
  AttributeDescriptor descriptors[] = {{kSelectorSubject, 61, subjects},
                                       {kSelectorReadState, 2, states}};
  Position position = 0;
  uint16_t rowCount = 1, more = 0;
  ASSERT_EQ(engine_.EnumerateMessages(bobBox_, &position, 1, 2, descriptors, &rowCount,
                                      kCategoryInbox, nullptr, 1, &more),
            kSuccess);
  ASSERT_EQ(rowCount, 1);
  EXPECT_EQ(std::string(subjects[0]), std::string(59, 's'));
  EXPECT_EQ(subjects[1][0], 'X') << "a row beyond the row count was written";
  EXPECT_EQ(states[1], 7);

  // An unknown selector is refused before anything is written.
  AttributeDescriptor unknown[] = {{kSelectorSubject, 61, subjects}, {999, 4, states}};
  std::memset(subjects, 'X', sizeof subjects);
  // The earlier call moved the position on and changed the row count, so both are set again to ask
  // for a fresh listing from the start.
  position = 0;
  rowCount = 5;
  EXPECT_EQ(engine_.EnumerateMessages(bobBox_, &position, 1, 2, unknown, &rowCount, kCategoryInbox,
                                      nullptr, 0, &more),
            kInvalidSelector);
  EXPECT_EQ(subjects[0][0], 'X');
  // The descriptors are valid this time, but the category 77 is not, and it is refused with the
  // same status.
  EXPECT_EQ(engine_.EnumerateMessages(bobBox_, &position, 1, 2, descriptors, &rowCount, 77, nullptr,
                                      0, &more),
            kInvalidSelector);

  // An item fetched into a smaller buffer fills only the buffer.
  auto inbox = scan(bobBox_);
  ASSERT_EQ(send(alice_, "bob", "text", "0123456789"), kSuccess);
  Handle message = openMessage(bobBox_, ids(bobBox_).back());
  auto records = items(message);
  ASSERT_EQ(records.size(), 1u);
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // The descriptor admits to 4 of the buffer's 8 bytes. The call still succeeds, with the first 4
  // bytes of the item, and the last 4 keep their X.
  ItemDataDescriptor data{4, buffer, 0, nullptr};
  EXPECT_EQ(engine_.GetMessageItem(message, records[0].itemRef, "PO_TEXT", 0, &data), kSuccess);
  EXPECT_EQ(std::string(buffer, 8), "0123XXXX");
  engine_.CloseMessage(message);
}

// A move creates the folder it names if there is none, and a message is in one place at a time.
// Seven moves of one message therefore leave seven folders, of which the last holds it.
TEST_F(MailStoreTest, FoldersAreMadeByAMoveAndStay) {
  for (const char* subject : {"one", "two", "three"}) {
    ASSERT_EQ(send(alice_, "bob", subject, ""), kSuccess);
  }
  auto inbox = ids(bobBox_);
  const char* folders[] = {"work", "Zeta", "alpha", "Beta", "gamma", "delta", "Epsilon"};
  for (const char* folder : folders) {
    EXPECT_EQ(engine_.MoveMessageToFolder(bobBox_, messageRef(inbox[0]), folder), kSuccess);
  }
  // The last move wins; the message left the inbox.
  EXPECT_EQ(ids(bobBox_), (std::vector<uint32_t>{inbox[1], inbox[2]}));
  EXPECT_EQ(ids(bobBox_, kCategoryFolder, "epsilon"), std::vector<uint32_t>{inbox[0]});
  EXPECT_TRUE(ids(bobBox_, kCategoryFolder, "work").empty());
  EXPECT_TRUE(ids(bobBox_, kCategoryFolder, "no such folder").empty());
  // Matches the folder made as "work" although the case differs: the listing below still shows
  // seven names, with the first spelling.
  EXPECT_EQ(engine_.MoveMessageToFolder(bobBox_, messageRef(inbox[1]), "WORK"), kSuccess);
  EXPECT_EQ(ids(bobBox_, kCategoryFolder, "work"), std::vector<uint32_t>{inbox[1]});

  // Name order without regard to case, five names per call as the command
  // asks; the removed message's folder stays.
  EXPECT_EQ(engine_.RemoveMessage(bobBox_, messageRef(inbox[0])), kSuccess);
  // A row of 64 bytes holds a name of 63 and its NUL, the same limit that the refused moves test
  // further down.
  char names[5][64];
  std::vector<std::string> listed;
  Position position = 0;
  uint16_t rowCount = 5, more = 0;
  std::vector<int> batches;
  do {
    // Set again before each call, unlike in scan, so each call offers room for five names: seven
    // folders come as 5 and 2.
    rowCount = 5;
    ASSERT_EQ(engine_.EnumerateFolderNames(bobBox_, 256, &position, 1, 64, &names[0][0], &rowCount,
                                           &more),
              kSuccess);
    batches.push_back(rowCount);
    for (int i = 0; i < rowCount; ++i) listed.push_back(names[i]);
  } while (more);
  // Plain byte order would put Beta, Epsilon and Zeta before alpha, because capitals sort before
  // small letters.
  EXPECT_EQ(listed, (std::vector<std::string>{"alpha", "Beta", "delta", "Epsilon", "gamma", "work",
                                              "Zeta"}));
  EXPECT_EQ(batches, (std::vector<int>{5, 2}));

  // Each user has folders of their own.
  position = 0;
  rowCount = 5;
  ASSERT_EQ(engine_.EnumerateFolderNames(aliceBox_, 256, &position, 1, 64, &names[0][0], &rowCount,
                                         &more),
            kSuccess);
  EXPECT_EQ(rowCount, 0);
  EXPECT_EQ(more, 0);

  struct {
    std::string folder;
    StatusCode status;
  } refused[] = {{"", kBadParam}, {std::string(64, 'f'), kNameTooLong}};
  for (const auto& c : refused) {
    EXPECT_EQ(engine_.MoveMessageToFolder(bobBox_, messageRef(inbox[2]), c.folder.c_str()),
              c.status)
        << "folder of " << c.folder.size() << " bytes";
  }
  EXPECT_EQ(engine_.MoveMessageToFolder(bobBox_, messageRef(inbox[2]), nullptr), kBadParam);
  // The longest name that fits, one byte shorter than the one refused above.
  EXPECT_EQ(
      engine_.MoveMessageToFolder(bobBox_, messageRef(inbox[2]), std::string(63, 'f').c_str()),
      kSuccess);
  EXPECT_EQ(checkProblems(), std::vector<std::string>{});
}

TEST_F(MailStoreTest, OtherUsersMessagesAreRefusedEverywhere) {
  ASSERT_EQ(send(alice_, "bob", "for bob", "secret"), kSuccess);
  // at() throws when the listing is empty, so a missing message fails the test instead of reading
  // past the end.
  const uint32_t bobs = ids(bobBox_).at(0);
  const uint32_t alicesLog = ids(aliceBox_, kCategoryLog).at(0);
  // Another user's message, two extreme values, alice's own id with bit 32 set, and an id not in
  // use. With a log id of 2, the fourth is 0x100000002, which an engine that looked at just the
  // low 32 bits would take for her message 2.
  const MessageRef refs[] = {messageRef(bobs), 0, 0xFFFFFFFFull, (1ull << 32) | alicesLog,
                             messageRef(bobs + 1000)};
  for (MessageRef ref : refs) {
    Handle message = 0;
    // Bob's real message gets the same status as an id that does not exist, so the answer does not
    // tell alice which ids are in use.
    EXPECT_EQ(engine_.OpenMessage(aliceBox_, ref, 0, &message), kInvalidMessage) << ref;
    EXPECT_EQ(engine_.MarkMessageRead(aliceBox_, ref), kInvalidMessage) << ref;
    EXPECT_EQ(engine_.RemoveMessage(aliceBox_, ref), kInvalidMessage) << ref;
    EXPECT_EQ(engine_.MoveMessageToFolder(aliceBox_, ref, "stolen"), kInvalidMessage) << ref;
  }
  // Nothing changed: bob's message is unread where it was, and the refused
  // move made no folder.
  EXPECT_EQ(scan(bobBox_).at(0).readState, 1);
  Position position = 0;
  uint16_t rowCount = 5, more = 0;
  char names[5][64];
  ASSERT_EQ(engine_.EnumerateFolderNames(aliceBox_, 256, &position, 1, 64, &names[0][0], &rowCount,
                                         &more),
            kSuccess);
  EXPECT_EQ(rowCount, 0);
}

TEST_F(MailStoreTest, HandlesAreCheckedAndCloseWithTheirSession) {
  ASSERT_EQ(send(alice_, "bob", "hi", "text"), kSuccess);
  const uint32_t id = ids(bobBox_).at(0);
  int32_t count = 0;
  Handle message = 0;
  // An administrator session has container handle 0.
  EXPECT_EQ(engine_.QueryUnreadCount(0, &count), kInvalidObject);
  EXPECT_EQ(engine_.OpenMessage(0, messageRef(id), 0, &message), kInvalidObject);
  EXPECT_EQ(engine_.MarkMessageRead(0, messageRef(id)), kInvalidObject);
  // A session handle is no container, a container no draft.
  EXPECT_EQ(engine_.OpenMessage(bob_, messageRef(id), 0, &message), kInvalidObject);
  // Handles of different kinds share one type in the calls, so the engine has to check what a
  // handle stands for as well as whether it is open.
  EXPECT_EQ(engine_.SendMessage(bobBox_, 0, 0), kInvalidObject);

  message = openMessage(bobBox_, id);
  Handle draft = 0;
  ASSERT_EQ(engine_.CreateMessage(bob_, "PO_MAIL", &draft), kSuccess);
  // A received message is no draft and a draft no received message.
  EXPECT_EQ(engine_.SetMessageHeader(message, kSelectorSubject, 1, "x"), kInvalidObject);
  ItemRecord record{};
  Position position = 0;
  uint16_t rowCount = 1, more = 0;
  EXPECT_EQ(engine_.EnumerateMessageItems(draft, &position, 1, &rowCount, &record, 58, 0, &more),
            kInvalidObject);

  // Closing the session also closes what was opened under it. The received message, the draft and
  // the container are refused afterwards without having been closed one by one.
  ASSERT_EQ(engine_.CloseSession(bob_), kSuccess);
  EXPECT_EQ(engine_.CloseMessage(message), kInvalidObject);
  EXPECT_EQ(engine_.CloseMessage(draft), kInvalidObject);
  EXPECT_EQ(engine_.QueryUnreadCount(bobBox_, &count), kInvalidObject);

  // A sent draft is gone.
  ASSERT_EQ(engine_.CreateMessage(alice_, "PO_MAIL", &draft), kSuccess);
  RecipientRecord to = recipient("bob");
  ASSERT_EQ(engine_.SetMessageRecipient(draft, 97, &to), kSuccess);
  ASSERT_EQ(engine_.SendMessage(draft, 0, 0), kSuccess);
  EXPECT_EQ(engine_.CloseMessage(draft), kInvalidObject);
}

TEST_F(MailStoreTest, StoredContentGoesWithItsLastHolder) {
  po_.addUser("carol", "pw-c");
  Handle carolBox = open(signOn("carol", "pw-c"));
  // Three times the inline limit, so the attachment is stored as a file of its own; the short text
  // beside it adds no file.
  const std::string attachment = randomBytes(kInlineItemBytes * 3, 2);
  const std::string path = (work_.path() / "big.bin").string();
  writeFile(path, attachment);
  const std::string text = "see attached";
  ASSERT_EQ(send(alice_, "bob", "Plans", &text, &path), kSuccess);
  EXPECT_EQ(blobFileCount(po_.path()), 1u);

  // Bob forwards it to carol with a note: the attachment is shared.
  const uint32_t original = ids(bobBox_).at(0);
  Handle received = openMessage(bobBox_, original);
  Handle forward = 0;
  // The forward starts with the two items of the original, so the note added below becomes the
  // third.
  ASSERT_EQ(engine_.CreateDerivedMessage(received, kDeriveForward, 1, &forward), kSuccess);
  RecipientRecord to = recipient("carol");
  ASSERT_EQ(engine_.SetMessageRecipient(forward, 97, &to), kSuccess);
  ASSERT_EQ(addText(forward, "FYI"), kSuccess);
  ASSERT_EQ(engine_.SendMessage(forward, 0, 0), kSuccess);
  engine_.CloseMessage(received);
  // Still one file after the second send: the forward refers to the stored attachment and makes no
  // copy.
  EXPECT_EQ(blobFileCount(po_.path()), 1u);

  // Removing the original from every mailbox leaves the forward whole.
  EXPECT_EQ(engine_.RemoveMessage(bobBox_, messageRef(original)), kSuccess);
  // Alice's log entry holds the first message as well, so it has to go along with bob's before the
  // original has no holder left.
  EXPECT_EQ(engine_.RemoveMessage(aliceBox_, messageRef(ids(aliceBox_, kCategoryLog).at(0))),
            kSuccess);
  EXPECT_EQ(blobFileCount(po_.path()), 1u);
  auto carols = scan(carolBox);
  ASSERT_EQ(carols.size(), 1u);
  EXPECT_EQ(carols[0].subject, "Fw: Plans");
  Handle forwarded = openMessage(carolBox, carols[0].id);
  auto records = items(forwarded);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(content(forwarded, records[0]), text);
  // The original is gone from both mailboxes by now, so this reads the attachment through the
  // forward's hold on the shared file.
  EXPECT_TRUE(content(forwarded, records[1]) == attachment);
  EXPECT_EQ(content(forwarded, records[2]), "FYI");
  engine_.CloseMessage(forwarded);

  // With the last holders gone, so are the content, its items and the file.
  EXPECT_EQ(engine_.RemoveMessage(carolBox, messageRef(carols[0].id)), kSuccess);
  // Bob's log entry for the forward is the last holder. Removing it must release the rows and
  // delete the file in the same call, with nothing left waiting in released_files.
  EXPECT_EQ(engine_.RemoveMessage(bobBox_, messageRef(ids(bobBox_, kCategoryLog).at(0))), kSuccess);
  EXPECT_EQ(blobFileCount(po_.path()), 0u);
  for (const char* table : {"mailbox", "contents", "items", "blobs", "released_files"}) {
    EXPECT_EQ(rows(table), 0) << table;
  }
  EXPECT_EQ(engine_.RemoveMessage(bobBox_, messageRef(original)), kInvalidMessage);
}

TEST_F(MailStoreTest, DeletingAnEntryReleasesWhatOnlyItHeld) {
  const std::string path = (work_.path() / "big.bin").string();
  // One byte over the inline limit is enough to have the content stored as a file.
  writeFile(path, randomBytes(kInlineItemBytes + 1, 3));
  const std::string text = "x";
  ASSERT_EQ(send(alice_, "bob", "to bob only", &text, &path), kSuccess);
  ASSERT_EQ(send(bob_, "alice", "to alice", "y"), kSuccess);
  // Gives bob a folder, so that the count of 0 folders below shows that it went with him.
  ASSERT_EQ(engine_.MoveMessageToFolder(bobBox_, messageRef(ids(bobBox_).at(0)), "kept"), kSuccess);
  // Without alice's log entry, bob's copy is the last holder of the first message and its
  // attachment.
  ASSERT_EQ(engine_.RemoveMessage(aliceBox_, messageRef(ids(aliceBox_, kCategoryLog).at(0))),
            kSuccess);

  // The entry is deleted by an SQL statement and not through the engine. The rows go at once, but
  // the file stays on disk, noted in released_files, until a sweep removes it.
  po_.execute("DELETE FROM entries WHERE name = 'bob'");
  // Bob's rows went; alice's copy of bob's mail stays.
  EXPECT_EQ(rows("mailbox"), 1);
  EXPECT_EQ(rows("folders"), 0);
  EXPECT_EQ(rows("contents"), 1);
  EXPECT_EQ(rows("blobs"), 0);
  EXPECT_EQ(rows("released_files"), 1);
  EXPECT_EQ(scan(aliceBox_).at(0).subject, "to alice");
  // Bob's open session is refused now.
  int32_t count = 0;
  // The status differs from that of a closed handle: the container is still open, but its user no
  // longer exists.
  EXPECT_EQ(engine_.QueryUnreadCount(bobBox_, &count), kUnknownUser);
  {
    // The block closes this connection before the file count and the checks that follow.
    Connection db(po_.databaseFile().string());
    sweepReleasedFiles(db, po_.path());
  }
  EXPECT_EQ(blobFileCount(po_.path()), 0u);
  EXPECT_EQ(checkProblems(), std::vector<std::string>{});
}

TEST_F(MailStoreTest, RepliesAndForwardsTakeTheirSubjectsAndAddressees) {
  po_.addUser("carol", "pw-c");
  Handle carolBox = open(signOn("carol", "pw-c"));
  ASSERT_EQ(send(alice_, "bob", "Lunch", "noon?"), kSuccess);
  ASSERT_EQ(send(alice_, "bob", "Re: Dinner", "eight?"), kSuccess);
  auto inbox = ids(bobBox_);

  // Each case derives a message from one in bob's inbox. "Re: Dinner" already has its prefix and
  // must not get a second one. A reply holds just the answer, while a forward also carries the
  // original text, hence 1 and 2 items.
  struct {
    size_t message;
    uint32_t kind;
    const char* to;  // null: a reply, addressed by the engine
    const char* subject;
    Handle box;
    size_t items;
  } cases[] = {
      {0, kDeriveReply, nullptr, "Re: Lunch", aliceBox_, 1},
      {1, kDeriveReply, nullptr, "Re: Dinner", aliceBox_, 1},
      {0, kDeriveForward, "carol", "Fw: Lunch", carolBox, 2},
  };
  for (const auto& c : cases) {
    Handle received = openMessage(bobBox_, inbox[c.message]);
    Handle derived = 0;
    ASSERT_EQ(engine_.CreateDerivedMessage(received, c.kind, c.kind == kDeriveForward, &derived),
              kSuccess);
    // A reply gets no recipient here, so its arrival in alice's inbox shows that the engine
    // addressed it to the sender.
    if (c.to) {
      RecipientRecord to = recipient(c.to);
      ASSERT_EQ(engine_.SetMessageRecipient(derived, 97, &to), kSuccess);
    }
    ASSERT_EQ(addText(derived, "answer"), kSuccess);
    ASSERT_EQ(engine_.SendMessage(derived, 0, 0), kSuccess);
    engine_.CloseMessage(received);

    auto got = scan(c.box);
    ASSERT_FALSE(got.empty()) << c.subject;
    // The newest message is the one just sent; alice's inbox already holds the first reply when
    // the second is checked.
    EXPECT_EQ(got.back().subject, c.subject);
    EXPECT_EQ(got.back().sender, "bob");
    Handle message = openMessage(c.box, got.back().id);
    auto records = items(message);
    EXPECT_EQ(records.size(), c.items) << c.subject;
    EXPECT_EQ(content(message, records.back()), "answer");
    engine_.CloseMessage(message);
  }
  EXPECT_EQ(ids(aliceBox_).size(), 2u);

  // A reply to a sender who left the directory has no one to go to.
  Handle received = openMessage(bobBox_, inbox[0]);
  // Bob's message is open and stays so; what is gone is the entry the reply would be addressed to.
  po_.execute("DELETE FROM entries WHERE name = 'alice'");
  Handle derived = 0;
  EXPECT_EQ(engine_.CreateDerivedMessage(received, kDeriveReply, 0, &derived), kRecipientNotFound);
  // A kind that is neither reply nor forward is refused, also while the sender is missing.
  EXPECT_EQ(engine_.CreateDerivedMessage(received, 99, 0, &derived), kBadParam);
  engine_.CloseMessage(received);
}

TEST_F(MailStoreTest, RefusedSendsStoreNothing) {
  const std::string path = (work_.path() / "big.bin").string();
  writeFile(path, randomBytes(kInlineItemBytes * 2, 4));
  // Run after each refused send. The file count matters as much as the rows, because the draft
  // carries an attachment large enough to be stored as a file.
  auto noChange = [&](const char* what) {
    EXPECT_TRUE(scan(bobBox_).empty()) << what;
    EXPECT_TRUE(scan(aliceBox_, kCategoryLog).empty()) << what;
    EXPECT_EQ(rows("contents"), 0) << what;
    EXPECT_EQ(blobFileCount(po_.path()), 0u) << what;
  };

  Handle draft = 0;
  ASSERT_EQ(engine_.CreateMessage(alice_, "PO_MAIL", &draft), kSuccess);
  ASSERT_EQ(addFile(draft, path, "big.bin"), kSuccess);
  // The refusal leaves the draft open, and the steps below go on using it.
  EXPECT_EQ(engine_.SendMessage(draft, 0, 0), kNoRecipients);
  noChange("no recipient");
  RecipientRecord unknown = recipient("nobody");
  // An unknown name is refused when it is set and not at the send, and the draft does not gain a
  // recipient by it.
  EXPECT_EQ(engine_.SetMessageRecipient(draft, 97, &unknown), kRecipientNotFound);
  RecipientRecord unterminated{};
  // Fills the name to its last byte, so there is no NUL to end it.
  std::memset(unterminated.name, 'n', sizeof unterminated.name);
  EXPECT_EQ(engine_.SetMessageRecipient(draft, 97, &unterminated), kNameTooLong);

  // Message ids used up: the send fails whole and the draft stays open.
  RecipientRecord bob = recipient("bob");
  ASSERT_EQ(engine_.SetMessageRecipient(draft, 97, &bob), kSuccess);
  ASSERT_EQ(send(alice_, "bob", "first", ""), kSuccess);
  // Both copies of the first message are removed so that noChange can again expect empty
  // mailboxes.
  ASSERT_EQ(engine_.RemoveMessage(bobBox_, messageRef(ids(bobBox_).at(0))), kSuccess);
  ASSERT_EQ(engine_.RemoveMessage(aliceBox_, messageRef(ids(aliceBox_, kCategoryLog).at(0))),
            kSuccess);
  // 4294967294 is one below the largest 32-bit number, so at most one id is left. A send to one
  // person needs two, for the recipient's copy and the sender's log.
  po_.execute("INSERT OR REPLACE INTO settings(key, value) VALUES ('last_message_id', 4294967294)");
  EXPECT_EQ(engine_.SendMessage(draft, 0, 0), kMaximumExceeded);
  noChange("ids used up");

  // A recipient removed after it was set.
  po_.execute("DELETE FROM settings WHERE key = 'last_message_id'");
  po_.addEntry("leaving", kEntryTypeLocalUser, "pw");
  RecipientRecord leaving = recipient("leaving");
  ASSERT_EQ(engine_.SetMessageRecipient(draft, 97, &leaving), kSuccess);
  po_.execute("DELETE FROM entries WHERE name = 'leaving'");
  // The draft is addressed to bob as well, who still exists, but one missing recipient stops the
  // whole send and bob gets nothing.
  EXPECT_EQ(engine_.SendMessage(draft, 0, 0), kRecipientNotFound);
  noChange("recipient gone");
  EXPECT_EQ(engine_.CloseMessage(draft), kSuccess);

  // Named twice, a person still gets one copy; the draft sends once fixed.
  ASSERT_EQ(engine_.CreateMessage(alice_, "PO_MAIL", &draft), kSuccess);
  ASSERT_EQ(engine_.SetMessageRecipient(draft, 97, &bob), kSuccess);
  // Differs from the first recipient only in case, so it names the same person and is accepted
  // without adding a second copy.
  RecipientRecord bobAgain = recipient("Bob");
  ASSERT_EQ(engine_.SetMessageRecipient(draft, 97, &bobAgain), kSuccess);
  ASSERT_EQ(engine_.SendMessage(draft, 0, 0), kSuccess);
  EXPECT_EQ(ids(bobBox_).size(), 1u);
  EXPECT_EQ(checkProblems(), std::vector<std::string>{});
}

TEST_F(MailStoreTest, AttachmentFilesAreCheckedWhenSetAndSavesWhenWritten) {
  Handle draft = 0;
  ASSERT_EQ(engine_.CreateMessage(alice_, "PO_MAIL", &draft), kSuccess);
  const fs::path huge = work_.path() / "huge.bin";
  {
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 4 GiB is 4294967296 bytes, one more than a 32-bit size can express. The file takes up next
    // to no disk space because nothing is written to it.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(4ull << 30)), 0);  // sparse
    ::close(fd);
  }
  const fs::path unreadable = work_.path() / "unreadable";
  writeFile(unreadable, "x");
  fs::permissions(unreadable, fs::perms::none);
  // Root may read a file whatever its permissions, so the unreadable file is accepted when the
  // tests run as root.
  const bool root = ::geteuid() == 0;
  struct {
    std::string path;
    StatusCode status;
  } cases[] = {
      {(work_.path() / "missing").string(), kOpenFailure},
      {work_.path().string(), kOpenFailure},
      {huge.string(), kMaximumExceeded},
      {unreadable.string(), root ? kSuccess : kOpenFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(addFile(draft, c.path, "a"), c.status) << c.path;
  // Gives a size but neither a buffer nor a path, so there is nothing to take the content from.
  ItemDataDescriptor neither{4, nullptr, 0, nullptr};
  EXPECT_EQ(engine_.SetMessageItem(draft, kItemNote, "PO_TEXT", 0, nullptr, &neither), kBadParam);
  ItemDataDescriptor text{1, const_cast<char*>("t"), 0, nullptr};
  EXPECT_EQ(
      engine_.SetMessageItem(draft, kItemNote, "PO_TEXT", 0, std::string(512, 'n').c_str(), &text),
      kNameTooLong);
  EXPECT_EQ(engine_.SetMessageHeader(draft, 35, 1, "x"), kInvalidSelector);
  engine_.CloseMessage(draft);

  // Saving: a path that cannot be opened, or a symbolic link, fails; an
  // existing file is replaced.
  const std::string path = (work_.path() / "att.bin").string();
  // Large enough to be kept as a blob file, so the saves below copy from that file.
  const std::string attachment = randomBytes(kInlineItemBytes + 100, 5);
  writeFile(path, attachment);
  const std::string note = "n";
  ASSERT_EQ(send(alice_, "bob", "file", &note, &path), kSuccess);
  Handle message = openMessage(bobBox_, ids(bobBox_).at(0));
  auto records = items(message);
  ASSERT_EQ(records.size(), 2u);
  const fs::path link = work_.path() / "link";
  // The link's target does not exist, so a save that followed the link would create it. The check
  // after the loop looks for that.
  fs::create_symlink(work_.path() / "target", link);
  const fs::path existing = work_.path() / "existing";
  // Filled with other bytes at four times the inline limit, so that a remainder of the old content
  // would show in the comparison.
  writeFile(existing, std::string(kInlineItemBytes * 4, 'e'));
  struct {
    fs::path target;
    StatusCode status;
  } saves[] = {{work_.path() / "no" / "such" / "dir", kOpenFailure},
               {link, kOpenFailure},
               {work_.path(), kOpenFailure},
               {existing, kSuccess}};
  // The refused targets come first and the good one last, so the message must stay usable after a
  // failed save.
  for (const auto& s : saves) {
    ItemDataDescriptor data{0, nullptr, 0, s.target.c_str()};
    EXPECT_EQ(engine_.GetMessageItem(message, records[1].itemRef, nullptr, 55, &data), s.status)
        << s.target;
  }
  EXPECT_FALSE(fs::exists(work_.path() / "target"));
  EXPECT_TRUE(readFile(existing) == attachment);
  ItemDataDescriptor bad{0, nullptr, 0, nullptr};
  EXPECT_EQ(engine_.GetMessageItem(message, records[1].itemRef, nullptr, 55, &bad), kBadParam);
  EXPECT_EQ(engine_.GetMessageItem(message, 99, nullptr, 55, &bad), kBadParam);
  engine_.CloseMessage(message);
}

TEST_F(MailStoreTest, CheckFindsDamagedBlobFilesAndCollectsOldOrphans) {
  const std::string path = (work_.path() / "big.bin").string();
  writeFile(path, randomBytes(kInlineItemBytes + 1, 6));
  const std::string text = "x";
  ASSERT_EQ(send(alice_, "bob", "file", &text, &path), kSuccess);
  const fs::path folder = po_.path() / BlobFiles::kFolderName;
  fs::path blob;
  // The folder holds one file at this point, so the loop ends with the path of the stored
  // attachment.
  for (const auto& entry : fs::directory_iterator(folder)) blob = entry.path();

  // Orphans of sends that never committed: an old one is collected, a
  // recent one may belong to a send in progress.
  writeFile(folder / "old-orphan", "o");
  fs::last_write_time(folder / "old-orphan",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  writeFile(folder / "new-orphan", "n");
  Connection db(po_.databaseFile().string());
  std::vector<std::string> notes;
  // Orphans are reported as notes and not as findings, because no message refers to them and no
  // content is lost.
  EXPECT_EQ(checkBlobFiles(db, po_.path(), notes), std::vector<std::string>{});
  // A folder is read in no particular order, so the notes are sorted before the comparison.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "removed the orphan blob file old-orphan",
                       "the orphan blob file new-orphan is recent and was left in place"}));
  EXPECT_FALSE(fs::exists(folder / "old-orphan"));
  EXPECT_TRUE(fs::exists(folder / "new-orphan"));

  const std::string name = blob.filename().string();
  // Cuts the file short behind the engine's back. The check compares its length with the size in
  // the database, here 10 bytes against the inline limit plus 1.
  fs::resize_file(blob, 10);
  notes.clear();
  EXPECT_EQ(checkBlobFiles(db, po_.path(), notes),
            std::vector<std::string>{"the file " + name + " of blob 1 holds 10 bytes, not " +
                                     std::to_string(kInlineItemBytes + 1)});
  // With the file gone, the finding changes from a wrong size to a missing file. The recent orphan
  // is still in the folder, but it adds to the notes and not to the findings.
  fs::remove(blob);
  EXPECT_EQ(checkBlobFiles(db, po_.path(), notes),
            std::vector<std::string>{"the file " + name + " of blob 1 is missing"});
}

}  // namespace
}  // namespace postrix

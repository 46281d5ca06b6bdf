// Mail taken in from outside through the engine's API (engine/TakeIn.h):
// what a mailbox shows of messages Python's email package wrote, their
// standard form (their bytes exactly), batches and the idempotent mode,
// delivery to several mailboxes stored once, and the failures.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "message/Streams.h"
#include "message/TclText.h"
#include "postoffice/engine/Draft.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/engine/TakenInView.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "postoffice/store/Store.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/Memory.h"
#include "tests/support/TakeInCases.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using engine::Errc;
using engine::Mailbox;
using engine::Message;
using engine::Place;
using engine::PostOffice;
using engine::Session;
using engine::Spool;
using engine::SpooledMessage;
using engine::TakeInBatch;
using engine::TakenIn;
using testing::failure;
using testing::TempFolder;
using testing::TempPostOffice;

// The same second as the Date header in the listing test: 09:07:09 at -0500 is 14:07:09 UTC on 5
// March 2024.
constexpr int64_t kArrival = 1709647629;

// bytes spooled in pieces of step bytes.
SpooledMessage spooled(PostOffice& postOffice, const std::string& bytes, size_t step = 4096) {
  Spool spool(postOffice);
  // The last piece is cut to what is left: 10000 bytes at the default step go in as 4096, 4096 and
  // 1808. Empty bytes write nothing and finish an empty spool. A step of 0 would loop forever.
  for (size_t at = 0; at < bytes.size(); at += step) {
    spool.write(bytes.data() + at, std::min(step, bytes.size() - at));
  }
  return spool.finish();
}

// Reads the whole item in one call. EXPECT rather than ASSERT, because a fatal gtest assertion
// returns without a value and cannot stand in a function that returns one; a short read therefore
// fails the test but still returns the buffer.
std::string itemBytes(Message& message, size_t index) {
  engine::ItemReader reader = message.openItem(index);
  std::string bytes(reader.size(), '\0');
  EXPECT_EQ(reader.readAt(0, bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

// Collects in memory what the message writes to a sink, so it suits the small and middling
// messages here, not the large attachment at the end.
std::string standardForm(Message& message) {
  message::StringSink sink;
  message.writeStandardForm(sink);
  return sink.bytes;
}

// Runs the query on the engine's own SQLite connection and gives the first column of the first row
// as text, so counts are compared as strings such as "2". The cast to a reference throws
// std::bad_cast if the store is not the SQLite one.
std::string oneText(PostOffice& postOffice, const char* sql) {
  auto& db = dynamic_cast<sqlite::SqliteStore&>(postOffice.store()).connection();
  sqlite::Statement select(db, sql);
  return select.step() ? select.columnText(0) : "(no row)";
}

// The order of the members matters: the users are added before the engine opens the folder, the
// session needs the engine and alice's id, and the mailbox needs the session. They are destroyed
// in reverse. gtest builds a new fixture for each test, so each starts with an empty post office.
struct TakeInTest : ::testing::Test {
  TempPostOffice po;
  int64_t alice = po.addUser("alice", "alicepw");
  int64_t bob = po.addUser("bob", "bobpw");
  std::unique_ptr<PostOffice> postOffice = PostOffice::open(po.pathText());
  Session session{*postOffice, alice};
  Mailbox mailbox{session};

  // Takes in one message as a batch of its own and returns its id in alice's mailbox. An empty
  // folder name means the inbox, which is where the listing test finds such messages. The arrival
  // is fixed, so expectations about time can be exact.
  int64_t takeIn(const std::string& bytes, const std::string& folder = {}, bool read = false) {
    TakeInBatch batch(*postOffice, alice, folder);
    batch.add(spooled(*postOffice, bytes), read, kArrival);
    return batch.commit().at(0).id;
  }
};

TEST_F(TakeInTest, ShowsWhatPythonPutInAndKeepsTheBytesExactly) {
  TempFolder folder;
  const auto cases = testing::makeTakeInCases(folder.path().string());
  // Guards the loop below, which would pass without checking anything if no cases were made.
  ASSERT_EQ(cases.size(), 9u);
  for (const testing::TakeInCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = takeIn(c.bytes);
    Message message = mailbox.open(id);
    EXPECT_EQ(message.header().sender, c.sender);
    EXPECT_EQ(message.header().subject, c.subject);
    // The sender is text from the message and no local user, hence the id 0.
    EXPECT_EQ(message.header().senderId, 0);
    ASSERT_NE(message.takenIn(), nullptr);
    // Position of the next item to check. The text, where a case has one, is item 0 and moves the
    // attachments up by one; without it they begin at 0.
    size_t index = 0;
    const auto& items = message.items();
    if (c.text) {
      ASSERT_FALSE(items.empty());
      EXPECT_EQ(items[0].typeName, "PO_TEXT");
      EXPECT_EQ(items[0].itemClass, engine::kItemClassNote);
      // Note text is held in Tcl's form of UTF-8, so it is converted before it is compared with
      // the plain UTF-8 Python gave.
      const std::string text = message::utf8FromTcl(itemBytes(message, 0));
      if (c.textExact) {
        EXPECT_EQ(text, *c.text);
      } else {
        EXPECT_NE(text.find(*c.text), std::string::npos) << text;
      }
      index = 1;
    }
    // Must stop the test on a mismatch, since the loop below indexes items without a check of its
    // own.
    ASSERT_EQ(items.size(), index + c.attachments.size());
    for (const testing::ExpectedAttachment& expected : c.attachments) {
      SCOPED_TRACE(items[index].name);
      EXPECT_EQ(items[index].itemClass, engine::kItemClassAttachment);
      // A case may leave the name open, but even then the item has to be shown under some name, as
      // the check after this one asks.
      if (expected.name) {
        EXPECT_EQ(items[index].name, *expected.name);
      }
      EXPECT_FALSE(items[index].name.empty());
      const std::string bytes = itemBytes(message, index);
      // The size in the item list and the size the reader reports have to agree; itemBytes reads
      // as many bytes as the reader says.
      EXPECT_EQ(bytes.size(), items[index].size);
      if (expected.exact) {
        EXPECT_EQ(bytes, expected.data);
      } else {
        EXPECT_NE(bytes.find(expected.data), std::string::npos);
      }
      ++index;
    }
    // Its standard form is its bytes as they came.
    EXPECT_EQ(message.standardSize(), c.bytes.size());
    EXPECT_EQ(standardForm(message), c.bytes);
  }
  // The two large ones went to blob files, the rest inline.
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM blobs"), "2");
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
}

TEST_F(TakeInTest, ListsWithTheEnvelopeAndKeepsReadStateArrivalAndThreading) {
  const std::string bytes =
      "From: Ann <ann@example.net>\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\n"
      "Date: Tue, 05 Mar 2024 09:07:09 -0500\nMessage-ID: <m1@example.net>\n"
      "References: <a@x> <b@y>\n\nbody\n";
  const int64_t unread = takeIn(bytes);
  const int64_t read = takeIn("Subject: no date\n\nbody\n", "", true);
  const auto listed = mailbox.list(Place::kInbox, 0, 0, 10, 100);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, unread);
  EXPECT_EQ(listed[0].sender, "Ann <ann@example.net>");
  // The encoded word is shown decoded. The literal is split because a hex escape takes every hex
  // digit that follows: written together, the final e would become part of the escape before it.
  EXPECT_EQ(listed[0].subject,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // The header's own time turned into UTC: 09:07:09 plus five hours.
  EXPECT_EQ(listed[0].sentAt, 1709647629);
  EXPECT_TRUE(listed[0].unread);
  EXPECT_EQ(listed[1].id, read);
  EXPECT_FALSE(listed[1].unread);
  EXPECT_EQ(listed[1].sentAt, kArrival) << "no Date: the arrival stands in";
  // Of the two messages, the second was taken in as read and does not count.
  EXPECT_EQ(mailbox.unreadCount(), 1);
  Message message = mailbox.open(unread);
  EXPECT_EQ(message.messageId(), "<m1@example.net>");
  EXPECT_EQ(message.header().references, "<a@x> <b@y>");
  EXPECT_EQ(message.takenIn()->receivedAt, kArrival);
}

TEST_F(TakeInTest, AReplyGoesToTheOutsideSenderThroughTheQueueAndAForwardCarriesTheView) {
  const std::string bytes =
      "From: Ann <ann@example.net>\nTo: alice@example.org\nSubject: Plans\n"
      "Message-ID: <m1@example.net>\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\n\nSee the plan.\n--b\nContent-Type: application/octet-stream; name=plan.bin\n"
      "Content-Transfer-Encoding: base64\n\nAAEC/w==\n--b--\n";
  const int64_t id = takeIn(bytes);
  Message original = mailbox.open(id);
  // The reply gets its recipient from the original's From header; the test adds none. The display
  // name Ann is dropped and the bare address is queued.
  engine::Draft reply = engine::Draft::replyTo(original);
  reply.addItem(engine::kItemClassNote, "PO_TEXT", "", "Sounds good.");
  const int64_t sent = reply.send();
  const auto queue = postOffice->outboundQueue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].address, "SMTP:ann@example.net");
  EXPECT_EQ(queue[0].recipient, "SMTP:ann@example.net");
  EXPECT_TRUE(queue[0].outside);
  EXPECT_FALSE(queue[0].entryRemoved);
  // The id send() returned opens in alice's mailbox: it is her own copy of what she sent, and its
  // standard form shows the headers made for the outside.
  Message log = mailbox.open(sent);
  EXPECT_EQ(log.header().subject, "Re: Plans");
  const std::string form = standardForm(log);
  // The search includes the line breaks on both sides, so it matches a whole header line and not
  // part of a longer one.
  EXPECT_NE(form.find("\r\nTo: ann@example.net\r\n"), std::string::npos) << form;
  EXPECT_NE(form.find("\r\nIn-Reply-To: <m1@example.net>\r\n"), std::string::npos) << form;
  // Opened anew, because original was loaded before the reply was sent.
  EXPECT_TRUE(mailbox.open(id).answered());

  engine::Draft forward = engine::Draft::forwardOf(original);
  forward.addRecipient("bob");
  forward.send();
  Session bobSession(*postOffice, bob);
  Mailbox bobs(bobSession);
  const auto listed = bobs.list(Place::kInbox, 0, 0, 10, 100);
  ASSERT_EQ(listed.size(), 1u);
  Message got = bobs.open(listed[0].id);
  // Bob gets an ordinary message built from the items alice saw, not a second copy of the mail
  // from outside, so there is no taken-in record.
  EXPECT_EQ(got.takenIn(), nullptr);
  EXPECT_EQ(got.header().subject, "Fw: Plans");
  ASSERT_EQ(got.items().size(), 2u);
  EXPECT_EQ(itemBytes(got, 0), "See the plan.");  // the line break ends the part
  EXPECT_EQ(got.items()[1].name, "plan.bin");
  // The base64 text AAEC/w== decodes to the four bytes 00 01 02 ff. The length is given because
  // the first byte is a NUL, which would otherwise end the string at once.
  EXPECT_EQ(itemBytes(got, 1), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});

  // Mail that names no sender cannot be answered.
  Message anonymous = mailbox.open(takeIn("Subject: who\n\nbody\n"));
  // The refusal comes when the draft is made, before anything could be sent.
  EXPECT_EQ(failure([&] { engine::Draft::replyTo(anonymous); }), Errc::kRecipientNotFound);
}

TEST_F(TakeInTest, TheIdempotentModeSkipsBytesTheFolderHolds) {
  const std::string a = "Subject: a\n\none\n", b = "Subject: b\n\ntwo\n";
  // Takes the given messages into one folder as a single batch; the results come back in the order
  // the messages were added, which the index checks below rely on.
  auto batchOf = [&](const std::string& folder, TakeInBatch::Mode mode,
                     const std::vector<std::string>& messages) {
    TakeInBatch batch(*postOffice, alice, folder, mode);
    for (const std::string& bytes : messages) batch.add(spooled(*postOffice, bytes), false, 1);
    return batch.commit();
  };
  using Outcome = TakenIn::Outcome;
  const auto first = batchOf("Archive", TakeInBatch::Mode::kIdempotent, {a, a, b});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].outcome, Outcome::kTaken);
  EXPECT_EQ(first[1].outcome, Outcome::kAlreadyThere) << "twice in one batch";
  EXPECT_EQ(first[1].id, first[0].id);
  EXPECT_EQ(first[2].outcome, Outcome::kTaken);
  // Again, the folder named in another letter case: nothing new.
  const auto again = batchOf("ARCHIVE", TakeInBatch::Mode::kIdempotent, {b, a});
  EXPECT_EQ(again[0].outcome, Outcome::kAlreadyThere);
  EXPECT_EQ(again[0].id, first[2].id);
  // The results follow this batch's order, b then a, while the ids are those given to a and b the
  // first time.
  EXPECT_EQ(again[1].id, first[0].id);
  // Another folder, the inbox, and appending take them again.
  EXPECT_EQ(batchOf("Other", TakeInBatch::Mode::kIdempotent, {a})[0].outcome, Outcome::kTaken);
  EXPECT_EQ(batchOf("", TakeInBatch::Mode::kIdempotent, {a})[0].outcome, Outcome::kTaken);
  // A message moved away is no longer in its folder.
  mailbox.moveToFolder(first[0].id, "Elsewhere");
  EXPECT_EQ(batchOf("Archive", TakeInBatch::Mode::kIdempotent, {a})[0].outcome, Outcome::kTaken);
  EXPECT_EQ(batchOf("Archive", TakeInBatch::Mode::kAppend, {a})[0].outcome, Outcome::kTaken);
  const auto archive = mailbox.findFolder("archive");
  ASSERT_TRUE(archive);
  // b from the first batch, a taken again after the first copy moved away, and a once more by
  // appending: 1 + 1 + 1 = 3.
  EXPECT_EQ(mailbox.list(Place::kFolder, *archive, 0, 10, 10).size(), 3u);
}

TEST_F(TakeInTest, OneDeliveryToSeveralMailboxesIsStoredOnce) {
  // The body of 100000 bytes is large enough to be kept in a blob file, so the test covers the
  // sharing of the content and of its blob.
  const std::string bytes = "From: x@example.net\nSubject: all\n\n" + std::string(100000, 'x');
  const auto ids = engine::deliverTakenIn(*postOffice, spooled(*postOffice, bytes),
                                          {alice, bob, alice}, kArrival);
  ASSERT_EQ(ids.size(), 3u);
  // Alice is named twice but gets one message; each position in the list of owners still has its
  // id.
  EXPECT_EQ(ids[0], ids[2]);
  // One content held by two mailboxes, alice's and bob's.
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) || ' ' || max(holders) FROM contents"), "1 2");
  // The blob's one holder is the shared content, however many mailboxes hold that content.
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) || ' ' || max(holders) FROM blobs"), "1 1");
  Session bobSession(*postOffice, bob);
  Mailbox bobs(bobSession);
  // Removing alice's message must leave the content for bob, whose copy still gives every byte.
  // When he removes his, the last holder is gone and both content and blob go too.
  mailbox.remove(ids[0]);
  Message message = bobs.open(ids[1]);
  EXPECT_EQ(standardForm(message), bytes);
  bobs.remove(ids[1]);
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM contents"), "0");
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM blobs"), "0");
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
}

// Messages spooled through other connections (a server's workers) and
// delivered together through one: one transaction, each message stored
// once, a blob from another connection kept as its message's. A group with
// one owner that is no local user stores nothing and keeps its messages,
// which can then be delivered one by one.
TEST_F(TakeInTest, DeliversMessagesOfOtherConnectionsTogether) {
  // A second engine on the same folder, with a connection of its own, plays the part of a server's
  // worker.
  std::unique_ptr<PostOffice> worker = PostOffice::open(po.pathText());
  const std::string large = "From: x@example.net\nSubject: large\n\n" + std::string(200000, 'l');
  const std::string small = "From: y@example.net\nSubject: small\n\nhello\n";
  std::vector<engine::TakenInDelivery> group;
  group.push_back({spooled(*worker, large), {alice, bob}});
  // The worker hands the large message over before the other connection delivers it. The small
  // message has no blob, as the count of one further down shows, and is delivered without this
  // step.
  engine::handOver(*worker, group.back().message);
  group.push_back({spooled(*worker, small), {bob}});
  engine::deliverEachTakenIn(*postOffice, group, kArrival);
  ASSERT_EQ(group[0].ids.size(), 2u);
  ASSERT_EQ(group[1].ids.size(), 1u);
  EXPECT_NE(group[0].ids[0], 0);
  EXPECT_NE(group[1].ids[0], 0);
  // Two contents, and the larger number of holders is 2: the large message belongs to alice and
  // bob, the small one to bob alone.
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) || ' ' || max(holders) FROM contents"), "2 2");
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM blobs"), "1");
  Message message = mailbox.open(group[0].ids[0]);
  EXPECT_EQ(standardForm(message), large);
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});

  // An owner that is no local user is passed over; the message that
  // reaches nobody else is not stored, and its blob goes with it.
  const int64_t gateway = po.addEntry("gateway", 259);
  // Two deliveries in one group, one to a local user and one to the gateway, to show that the
  // second does not hold back the first.
  std::vector<engine::TakenInDelivery> passing;
  passing.push_back({spooled(*worker, small), {alice}});
  passing.push_back({spooled(*worker, large), {gateway}});
  engine::handOver(*worker, passing.back().message);
  engine::deliverEachTakenIn(*postOffice, passing, kArrival);
  EXPECT_NE(passing[0].ids[0], 0);
  // An id of 0 marks an owner that was passed over.
  EXPECT_EQ(passing[1].ids[0], 0);
  // The two contents of the first group and the small message alice just got.
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM contents"), "3");
  passing.clear();  // the message never stored discards its blob
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
}

TEST_F(TakeInTest, FailuresStoreNothing) {
  // Past the size limit the spool refuses at once.
  engine::TakeInLimits limits;
  limits.maxMessageBytes = 10;
  Spool small(*postOffice, limits);
  // Exactly 10 bytes are still within the limit; the eleventh, written next, is refused.
  small.write("0123456789", 10);
  EXPECT_EQ(failure([&] { small.write("x", 1); }), Errc::kMaximumExceeded);
  // An owner that is no local user: nothing stored; the batch keeps its
  // messages.
  const int64_t gateway = po.addEntry("gateway", 259);
  // Making a batch for an owner that is no local user succeeds; the refusal comes at commit.
  TakeInBatch batch(*postOffice, gateway);
  batch.add(spooled(*postOffice, "Subject: x\n\n" + std::string(70000, 'y')), false, 1);
  EXPECT_EQ(failure([&] { batch.commit(); }), Errc::kUnknownUser);
  // The message is still in the batch after the failed commit, and so is its spooled blob, until
  // the batch is replaced below.
  EXPECT_EQ(batch.size(), 1u);
  // A folder name of 64 characters is refused as soon as the batch is made.
  EXPECT_EQ(failure([&] { TakeInBatch(*postOffice, alice, std::string(64, 'f')); }),
            Errc::kNameTooLong);
  // An empty list of owners is an error here, while an owner that is no local user is passed over
  // in a group delivery.
  EXPECT_EQ(failure([&] { engine::deliverTakenIn(*postOffice, spooled(*postOffice, "a"), {}, 1); }),
            Errc::kNoRecipients);
  EXPECT_EQ(oneText(*postOffice, "SELECT count(*) FROM contents"), "0");
  // The blob the failed batch spooled goes with it.
  batch = TakeInBatch(*postOffice, alice);
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
  // Looks at the folder on disk itself, besides what the check reports, so a leftover file of any
  // kind would show.
  EXPECT_TRUE(std::filesystem::is_empty(po.path() / "blobs"));
}

TEST_F(TakeInTest, TheLimitsAreSettingsOfThePostOffice) {
  engine::TakeInLimits limits;
  limits.maxParts = 3;
  engine::setTakeInLimits(*postOffice, limits);
  EXPECT_EQ(engine::takeInLimits(*postOffice).maxParts, 3u);
  EXPECT_EQ(oneText(*postOffice, "SELECT value FROM settings WHERE key = 'intake_max_parts'"), "3");
  // A limit of 0 is refused.
  limits.maxParts = 0;
  EXPECT_EQ(failure([&] { engine::setTakeInLimits(*postOffice, limits); }), Errc::kBadParam);
  std::string bytes = "Content-Type: multipart/mixed; boundary=b\n\n";
  // Six parts against the limit of 3 set above. The spool below is given no limits of its own, so
  // the warning shows that it uses the post office's setting.
  for (int i = 0; i < 6; ++i) bytes += "--b\n\npart " + std::to_string(i) + "\n";
  bytes += "--b--\n";
  SpooledMessage message = spooled(*postOffice, bytes);
  EXPECT_EQ(message.warnings(), std::vector<std::string>{"limit-parts"});
  // Going past the limit on parts is a warning and not a failure: the message is still taken in
  // and can be opened.
  Message opened = mailbox.open(takeIn(bytes));
  EXPECT_EQ(standardForm(opened), bytes) << "cut in its view, whole in its bytes";
}

TEST_F(TakeInTest, TheCheckReportsMailFromOutsideThatLostItsBytesOrItsPartMap) {
  const int64_t damagedMap = takeIn("Subject: one\n\nfirst\n");
  const int64_t lostBytes = takeIn("Subject: two\n\nsecond\n");
  // The damage below is done by content id, which differs from the message id that takeIn returns.
  // Both ids have to be fetched while the fixture's mailbox still works.
  const auto contentOf = [&](int64_t id) { return mailbox.open(id).contentId(); };
  const std::string mapped = std::to_string(contentOf(damagedMap));
  const std::string emptied = std::to_string(contentOf(lostBytes));
  // The engine is closed while the tables are changed from outside. The fixture's session and
  // mailbox were built on it and must not be used from here on, which is why the last check makes
  // a session of its own.
  postOffice.reset();
  po.execute(("UPDATE contents SET part_map = x'00' WHERE id = " + mapped + ";" +
              "DELETE FROM first_items WHERE content_id = " + emptied)
                 .c_str());
  postOffice = PostOffice::open(po.pathText());
  const auto findings = postOffice->check().findings;
  // Stops here if the number is wrong, because the next checks read findings 0 and 1.
  ASSERT_EQ(findings.size(), 2u) << ::testing::PrintToString(findings);
  EXPECT_NE(findings[0].find("content " + mapped + ": the stored part map"), std::string::npos)
      << findings[0];
  // The 21 bytes are 12 for "Subject: two", 2 line breaks, and 7 for "second" with its line break.
  EXPECT_EQ(findings[1],
            "content " + emptied + " was taken in but does not hold its 21 bytes as one item");
  Session again(*postOffice, alice);
  // A damaged part map makes the open itself fail, rather than showing a message without its
  // items.
  EXPECT_EQ(failure([&] { Mailbox(again).open(damagedMap); }), Errc::kReadFailure);
}

// A message with one large base64 attachment, written to a file, taken in
// from it and the attachment saved as prx_MsgFile saves it: 32 MiB in
// `make test`, 256 MiB under `make soak`.
TEST_F(TakeInTest, TakesInAndSavesALargeAttachmentInBoundedMemory) {
  // The size counts decoded bytes, rounded down to whole lines: 32 MiB is 33554432 bytes, which
  // gives 588674 lines or 33554418 bytes. Each line takes 78 bytes in the file, so the file is
  // about a third larger.
  const uint64_t lines = (std::getenv("POSTRIX_SOAK") ? 256ull << 20 : 32ull << 20) / 57;
  // 57 bytes 0..56 make one line of 76 characters.
  const std::string line =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
  const std::string file = (po.path() / "large.eml").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << "From: Big <big@example.net>\r\nSubject: large\r\n"
           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nThe file.\r\n"
           "--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string block;
    // Writes go out in blocks of 1024 lines, and the remainder line by line: 588674 lines are 574
    // blocks and 898 single lines. The message is not built in memory, which would spoil the
    // measurement.
    for (int i = 0; i < 1024; ++i) block += line;
    for (uint64_t i = 0; i < lines / 1024; ++i) out << block;
    for (uint64_t i = 0; i < lines % 1024; ++i) out << line;
    out << "--b--\r\n";
  }
  // Read after the file is written, so that making the test data does not count as growth.
  const long before = testing::residentKiB();
  const auto start = std::chrono::steady_clock::now();
  int64_t id = 0;
  {
    // The descriptor, the spool and the batch end with this scope, before memory is read again.
    engine::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    Spool spool(*postOffice);
    spool.copyFrom(fd.get());
    TakeInBatch batch(*postOffice, alice);
    batch.add(spool.finish(), false, kArrival);
    id = batch.commit().at(0).id;
  }
  const long afterTakeIn = testing::residentKiB();
  Message message = mailbox.open(id);
  ASSERT_EQ(message.items().size(), 2u);
  // The listed size is that of the decoded attachment, not of its base64 text.
  EXPECT_EQ(message.items()[1].size, lines * 57);
  const std::string saved = (po.path() / "big.bin").string();
  message.saveItem(1, saved.c_str());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The larger of the two readings counts, so growth while taking in still shows if memory was
  // given back before the save ended.
  const long grown = std::max(afterTakeIn, testing::residentKiB()) - before;
  // Every byte in its place: the file is lines of bytes 0..56.
  std::ifstream in(saved, std::ios::binary);
  std::string chunk(57 * 4096, '\0');
  uint64_t total = 0, wrong = 0;
  // The last read is usually short: it sets the stream's fail state but leaves gcount above 0, so
  // its bytes are still checked. The next read yields 0 and ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // total is the offset of this chunk in the file, so total + i is the byte's own offset:
      // offset 56 must hold 56 and offset 57 holds 0 again. The cast keeps bytes above 127 from
      // turning negative where char is signed.
      if (static_cast<unsigned char>(chunk[static_cast<size_t>(i)]) != (total + i) % 57) ++wrong;
    }
    total += static_cast<uint64_t>(in.gcount());
  }
  EXPECT_EQ(total, lines * 57);
  EXPECT_EQ(wrong, 0u);
  // The bound is 64 MiB for both sizes, so in the 256 MiB run holding the whole attachment in
  // memory would fail it.
  EXPECT_LT(grown, 64 * 1024) << "KiB of memory grown";
  std::printf("took in and saved %llu bytes of attachment in %.2f s: memory grew %ld KiB\n",
              static_cast<unsigned long long>(total), seconds, grown);
}

}  // namespace
}  // namespace postrix

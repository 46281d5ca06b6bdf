// The engine's API (postoffice/engine/Engine.h) as a server or a tool calls
// it, run against every backend in tests/support/Backends.h: signing on,
// sending and listing, items streamed in chunks, the mailbox change mark,
// rights, a removed user, and connections on many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/Engine.h"
#include "tests/support/Backends.h"
#include "tests/support/EngineChecks.h"

namespace postrix {
namespace {

using engine::Directory;
using engine::Draft;
using engine::EngineError;
using engine::Errc;
using engine::ListedMessage;
using engine::Mailbox;
using engine::MailingLists;
using engine::Place;
using engine::PostOffice;
using engine::Session;
using testing::BackendFactory;
using testing::failure;
using testing::randomBytes;
using testing::TestPostOffice;

// Keeps the listing's order and its duplicates, so a message delivered twice shows up as a second
// subject.
std::vector<std::string> subjects(const std::vector<ListedMessage>& messages) {
  std::vector<std::string> out;
  for (const ListedMessage& message : messages) out.push_back(message.subject);
  return out;
}

// Runs each test once per backend. SetUp gives it a new post office with the administrator signed
// on; tests add their own users and sign them on over postOffice_, or open a second connection on
// the same path to stand for another process.
class EngineApi : public ::testing::TestWithParam<BackendFactory> {
 protected:
  // The order is fixed: the engine is initialised, then the post office is made, opened by its
  // path, and signed on to. The administrator's session refers to the opened post office, so it
  // comes last.
  void SetUp() override {
    ASSERT_TRUE(engine::initialize());
    po_ = GetParam().make();
    postOffice_ = PostOffice::open(po_->path());
    admin_.emplace(Session::signOn(*postOffice_, "admin", "adminpw"));
  }

  void addUser(const std::string& name, const std::string& password = "pw") {
    engine::NewEntry entry;
    entry.name = name;
    entry.password = password;
    Directory(*admin_).create(entry);
  }

  std::vector<ListedMessage> inbox(Session& session) {
    return Mailbox(session).list(Place::kInbox, 0, 0, 100, 100);
  }

  // Destroyed in reverse order: the session goes before the connection it uses, and the connection
  // before the post office under it.
  std::unique_ptr<TestPostOffice> po_;
  std::unique_ptr<PostOffice> postOffice_;
  std::optional<Session> admin_;
};

// The gate entry has no password either, yet the answer is about its being remote, so the type is
// looked at before the password. An entry without a password is not opened by an empty one. Names
// match without regard to case, and the session reports the stored spelling.
TEST_P(EngineApi, SigningOnAnswersEachRefusalWithItsOwnCondition) {
  addUser("alice", "secret");
  engine::NewEntry gate;
  gate.name = "gate";
  gate.type = 259;
  Directory(*admin_).create(gate);
  engine::NewEntry mute;
  mute.name = "mute";
  Directory(*admin_).create(mute);
  struct Case {
    const char* name;
    const char* password;
    Errc expected;
  } cases[] = {
      {"nobody", "secret", Errc::kUnknownUser},
      {"gate", "secret", Errc::kRemoteUserNoLocalAccess},
      {"alice", "wrong", Errc::kIncorrectPassword},
      {"mute", "", Errc::kIncorrectPassword},  // an entry without a password
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] { Session::signOn(*postOffice_, c.name, c.password); }), c.expected)
        << c.name;
  }
  Session alice = Session::signOn(*postOffice_, "ALICE", "secret");
  EXPECT_EQ(alice.userName(), "alice");
  EXPECT_FALSE(alice.isAdministrator());
  EXPECT_TRUE(admin_->isAdministrator());
  EXPECT_EQ(postOffice_->administrator(), "admin");
}

// bob is reached twice, by name and through the list, which is itself named in another case. His
// inbox must still hold one copy.
TEST_P(EngineApi, ASendReachesEachRecipientOnceAndTheSendersLog) {
  for (const char* name : {"alice", "bob", "carol"}) addUser(name);
  MailingLists lists = MailingLists::publicLists(*admin_);
  lists.create("team");
  lists.addMember({0, "team"}, "bob");
  lists.addMember({0, "team"}, "carol");
  Session alice = Session::signOn(*postOffice_, "alice", "pw");
  Session bob = Session::signOn(*postOffice_, "bob", "pw");
  Session carol = Session::signOn(*postOffice_, "carol", "pw");

  Draft draft(alice);
  draft.setSubject("Hello");
  draft.addRecipient("bob");
  draft.addRecipient("TEAM");
  draft.addItem(62, "PO_TEXT", "", "Hi all");
  const int64_t logId = draft.send();

  EXPECT_EQ(subjects(inbox(bob)), std::vector<std::string>{"Hello"});
  EXPECT_EQ(subjects(inbox(carol)), std::vector<std::string>{"Hello"});
  EXPECT_EQ(Mailbox(bob).unreadCount(), 1);
  auto log = Mailbox(alice).list(Place::kLog, 0, 0, 10, 100);
  ASSERT_EQ(log.size(), 1u);
  // send() returns the id of the sender's own log copy, which is listed as already read.
  EXPECT_EQ(log[0].id, logId);
  EXPECT_FALSE(log[0].unread);
  EXPECT_EQ(log[0].sender, "alice");

  // A reply goes to the sender; the original stays unread until marked.
  engine::Message original = Mailbox(bob).open(inbox(bob)[0].id);
  EXPECT_TRUE(inbox(bob)[0].unread);
  Draft reply = Draft::replyTo(original);
  EXPECT_EQ(reply.subject(), "Re: Hello");
  reply.send();
  EXPECT_EQ(subjects(inbox(alice)), std::vector<std::string>{"Re: Hello"});
  Mailbox(bob).markRead(original.id());
  EXPECT_EQ(Mailbox(bob).unreadCount(), 0);
  EXPECT_EQ(postOffice_->check().findings, std::vector<std::string>{});
}

// A refused recipient does not spoil the draft: after "nobody" fails, the same draft takes bob and
// an item.
TEST_P(EngineApi, AFailedSendStoresNothingAndMaySendAgain) {
  addUser("alice");
  addUser("bob");
  Session alice = Session::signOn(*postOffice_, "alice", "pw");
  Draft draft(alice);
  EXPECT_EQ(failure([&] { draft.send(); }), Errc::kNoRecipients);
  EXPECT_EQ(failure([&] { draft.addRecipient("nobody"); }), Errc::kRecipientNotFound);
  draft.addRecipient("bob");
  // Three MiB of content, so there is something sizeable to leave behind when the send fails.
  const std::string big = randomBytes(3 << 20, 7);
  draft.addItem(6, "PO_FILE", "big.bin", big);
  // The recipient leaves before the send.
  Directory(*admin_).remove({0, "bob"});
  // Recipients are looked up again at the send, so having been accepted earlier is not enough.
  EXPECT_EQ(failure([&] { draft.send(); }), Errc::kRecipientNotFound);
  EXPECT_TRUE(Mailbox(alice).list(Place::kLog, 0, 0, 10, 10).empty());
  EXPECT_EQ(postOffice_->check().findings, std::vector<std::string>{});
  // Findings cover damage; the notes would list content that no message owns, so both must be
  // empty.
  EXPECT_EQ(postOffice_->check().notes, std::vector<std::string>{}) << "no orphan left behind";

  // The name is free again once its entry is gone. The log then holds one message, this send's,
  // and none from the failed one.
  addUser("bob");
  Draft again(alice);
  again.addRecipient("bob");
  again.addItem(6, "PO_FILE", "big.bin", big);
  again.send();
  EXPECT_EQ(Mailbox(alice).list(Place::kLog, 0, 0, 10, 10).size(), 1u);
}

TEST_P(EngineApi, ItemsAreWrittenAndReadInChunks) {
  addUser("alice");
  Session alice = Session::signOn(*postOffice_, "alice", "pw");
  // One item that stays small and one that outgrows what an item row keeps.
  const std::string small = "a short note";
  // 5,243,201 bytes. In pieces of 100,000 that makes 52 full writes and a last one of 43,201,
  // which is why the length below is capped by std::min.
  const std::string large = randomBytes((5 << 20) + 321, 3);
  Draft draft(alice);
  draft.addRecipient("alice");
  engine::ItemWriter note = draft.writeItem(62, "PO_TEXT", "");
  note.write(small.data(), 5);
  note.write(small.data() + 5, small.size() - 5);
  // The second writer is opened while the first is still in scope. Items are numbered in the order
  // their writers were made, so the note is 0 and the file 1.
  engine::ItemWriter file = draft.writeItem(6, "PO_FILE", "large.bin");
  for (size_t at = 0; at < large.size(); at += 100000) {
    file.write(large.data() + at, std::min<size_t>(100000, large.size() - at));
  }
  draft.send();

  engine::Message message = Mailbox(alice).open(inbox(alice)[0].id);
  ASSERT_EQ(message.items().size(), 2u);
  EXPECT_EQ(message.items()[1].name, "large.bin");
  // Reads until a call gives 0 bytes, then compares the total with the size the reader reports.
  // For the large item that is 80 full chunks of 65,536 and a last one of 321.
  auto readAll = [&](size_t index) {
    engine::ItemReader reader = message.openItem(index);
    std::string bytes;
    char chunk[65536];
    while (size_t n = reader.read(chunk, sizeof chunk)) bytes.append(chunk, n);
    EXPECT_EQ(bytes.size(), reader.size());
    return bytes;
  };
  EXPECT_EQ(readAll(0), small);
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print megabytes of random
  // bytes.
  EXPECT_TRUE(readAll(1) == large);
  testing::TempFolder scratch;
  const std::string saved = (scratch.path() / "saved.bin").string();
  message.saveItem(1, saved.c_str());
  std::ifstream in(saved, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == large);
  // Indexes run from 0, so with two items 2 is the first one out of range.
  EXPECT_EQ(failure([&] { message.openItem(2); }), Errc::kBadParam);

  Mailbox(alice).remove(message.id());
  // The Message object outlives the stored message, and its items are no longer to be had through
  // it.
  EXPECT_EQ(failure([&] { message.openItem(0); }), Errc::kInvalidMessage);
  EXPECT_EQ(postOffice_->check().findings, std::vector<std::string>{});
}

TEST_P(EngineApi, TheMailboxChangeMarkMovesWhenMailArrivesFromAnotherConnection) {
  addUser("alice");
  addUser("bob");
  Session bob = Session::signOn(*postOffice_, "bob", "pw");
  Mailbox mailbox(bob);
  mailbox.unreadCount();
  // The mark is compared, not read: two marks taken with nothing between them match, and one
  // arrival makes them differ.
  engine::ChangeMark seen = mailbox.changeMark();
  EXPECT_TRUE(seen.matches(mailbox.changeMark())) << "nothing happened";

  // The mail is sent over a second connection, so bob's connection has done nothing itself that
  // could have moved its mark.
  auto other = PostOffice::open(po_->path());
  Session alice = Session::signOn(*other, "alice", "pw");
  Draft draft(alice);
  draft.addRecipient("bob");
  draft.send();
  EXPECT_FALSE(seen.matches(mailbox.changeMark()));
  EXPECT_EQ(mailbox.unreadCount(), 1);
}

// An ordinary user may read the directory and keep private lists, but not change entries or public
// lists. Private lists belong to their owner alone; even the administrator gets kNameNotFound, as
// if the list did not exist.
TEST_P(EngineApi, OnlyTheAdministratorChangesTheDirectoryAndPublicLists) {
  addUser("alice");
  Session alice = Session::signOn(*postOffice_, "alice", "pw");
  engine::NewEntry entry;
  entry.name = "eve";
  EXPECT_EQ(failure([&] { Directory(alice).create(entry); }), Errc::kPermissionDenied);
  EXPECT_EQ(failure([&] { Directory(alice).remove({0, "admin"}); }), Errc::kPermissionDenied);
  EXPECT_EQ(failure([&] { MailingLists::publicLists(alice).create("all"); }),
            Errc::kPermissionDenied);
  MailingLists::privateLists(alice).create("mine");
  EXPECT_EQ(MailingLists::privateLists(alice).get({0, "MINE"}).name, "mine");
  EXPECT_EQ(failure([&] {
              MailingLists::privateLists(*admin_).get({0, "mine"});
            }),
            Errc::kNameNotFound)
      << "no one else sees a user's own lists";
  EXPECT_EQ(failure([&] {
              Directory(*admin_).remove({0, "admin"});
            }),
            Errc::kPermissionDenied)
      << "the administrator's entry stays";
  // The post office's owner (postrix-po) may change everything.
  Directory(*postOffice_).create(entry);
  EXPECT_TRUE(Directory(alice).find("EVE"));
}

// The session and mailbox are made while bob still exists, and checkUser passes once, so the
// failures below come from the removal alone.
TEST_P(EngineApi, ARemovedUsersSessionFailsWithUnknownUser) {
  addUser("bob");
  Session bob = Session::signOn(*postOffice_, "bob", "pw");
  Mailbox mailbox(bob);
  bob.checkUser();
  // Removed through another connection, as another process would.
  auto other = PostOffice::open(po_->path());
  Session admin = Session::signOn(*other, "admin", "adminpw");
  Directory(admin).remove({0, "bob"});
  EXPECT_EQ(failure([&] { bob.checkUser(); }), Errc::kUnknownUser);
  // bob has no mail, so message 1 is not his; the answer is still about the user, who is checked
  // before the message.
  EXPECT_EQ(failure([&] { mailbox.markRead(1); }), Errc::kUnknownUser);
  // The recipient exists, so the condition can only concern the sender.
  EXPECT_EQ(failure([&] { Draft(bob).addRecipient("admin"); }), Errc::kUnknownUser);
}

// A session keeps what its names resolved to across its own sends; every
// change of the directory or the lists, through this connection or another,
// makes it resolve them again.
TEST_P(EngineApi, NamesResolvedBeforeFollowEveryChangeOfTheDirectory) {
  for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) addUser(name);
  MailingLists::publicLists(*admin_).create("team");
  MailingLists::publicLists(*admin_).addMember({0, "team"}, "carol");
  Session alice = Session::signOn(*postOffice_, "alice", "pw");
  // Makes a new draft each time, so what carries over from one send to the next is held by the
  // session and not by the draft.
  auto sendTo = [&](const char* name) {
    Draft draft(alice);
    draft.addRecipient(name);
    draft.send();
  };
  // Resolves a user, a list and another user once, so that each removal below meets a name the
  // session already knows.
  for (const char* name : {"bob", "team", "dave"}) sendTo(name);
  sendTo("bob");  // known now, and still there after alice's own send

  // Through the same connection, as an administrator's session in the same
  // process would.
  Directory(*admin_).remove({0, "bob"});
  EXPECT_EQ(failure([&] { Draft(alice).addRecipient("bob"); }), Errc::kRecipientNotFound);
  MailingLists::publicLists(*admin_).remove({0, "team"});
  EXPECT_EQ(failure([&] { Draft(alice).addRecipient("team"); }), Errc::kRecipientNotFound);
  // Through another connection, as another process would.
  auto other = PostOffice::open(po_->path());
  Session admin = Session::signOn(*other, "admin", "adminpw");
  Directory(admin).remove({0, "dave"});
  EXPECT_EQ(failure([&] { Draft(alice).addRecipient("dave"); }), Errc::kRecipientNotFound);
  // Named on a draft, then removed before the send.
  sendTo("erin");
  Draft pending(alice);
  pending.addRecipient("erin");
  Directory(*admin_).remove({0, "erin"});
  // The draft had accepted erin, but the send checks again and refuses.
  EXPECT_EQ(failure([&] { pending.send(); }), Errc::kRecipientNotFound);
  // The sender's own removal, right after a send of its own.
  sendTo("carol");
  Directory(*admin_).remove({0, "alice"});
  // carol is still there, so a recipient error would be wrong: the sender's own absence has to be
  // noticed, even just after a successful send.
  EXPECT_EQ(failure([&] { Draft(alice).addRecipient("carol"); }), Errc::kUnknownUser);
}

// Four senders with ten messages each write to one inbox at the same time, so 40 must arrive.
TEST_P(EngineApi, ConnectionsOnManyThreadsServeOnePostOffice) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 10;
  addUser("sink");
  for (int t = 0; t < kThreads; ++t) addUser("sender" + std::to_string(t));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      // An exception that left a thread's function would end the whole program, so it is turned
      // into a test failure and counted.
      try {
        // One engine connection per thread.
        auto postOffice = PostOffice::open(po_->path());
        Session sender = Session::signOn(*postOffice, "sender" + std::to_string(t), "pw");
        for (int i = 0; i < kMessages; ++i) {
          Draft draft(sender);
          draft.setSubject(std::to_string(t) + "/" + std::to_string(i));
          draft.addRecipient("sink");
          draft.send();
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << "thread " << t << ": " << error.what();
        ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Stops here if a sender failed, since the counts below would only repeat that failure in a less
  // clear form.
  ASSERT_EQ(failures, 0);
  Session sink = Session::signOn(*postOffice_, "sink", "pw");
  auto listed = Mailbox(sink).list(Place::kInbox, 0, 0, 1000, 100);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kThreads * kMessages));
  std::set<std::string> seen;
  for (size_t i = 0; i < listed.size(); ++i) {
    seen.insert(listed[i].subject);
    if (i > 0) {
      // Ids must rise strictly through the listing, even though the messages came from several
      // connections.
      EXPECT_LT(listed[i - 1].id, listed[i].id);
    }
  }
  // Subjects such as "2/7" are unique to a thread and message, so a repeated one would make the
  // set smaller than the list.
  EXPECT_EQ(seen.size(), listed.size()) << "each message arrived once";
}

// One run of each test per backend under test, with BackendName supplying the suffix that tells
// them apart.
INSTANTIATE_TEST_SUITE_P(Backends, EngineApi, ::testing::ValuesIn(testing::backendsUnderTest()),
                         testing::BackendName());

}  // namespace
}  // namespace postrix

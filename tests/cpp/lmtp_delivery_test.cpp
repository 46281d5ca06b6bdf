// The LMTP server's owner over a real post office: each recipient's reply
// after the message comes from what the post office did with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/Streams.h"
#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Directory.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/Session.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "smtp/Server.h"
#include "smtp/server/Delivery.h"
#include "smtp/server/DeliveryQueue.h"
#include "tests/support/TempPostOffice.h"

namespace postrix::smtp {
namespace {

// gtest builds a new fixture for each test, so each starts from its own post office holding alice,
// bob and alice's alias al. session() plays commands through a fresh dialogue on it, and codes()
// cuts the output down to the part the tests compare.
class LmtpDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    po_.addUser("alice", "apw");
    po_.addUser("bob", "bpw");
    postOffice_ = engine::PostOffice::open(po_.pathText());
    engine::Addresses addresses(*postOffice_);
    addresses.setDomain("example.org");
    addresses.addAlias("alice", "al");
  }

  // The replies to commands, the greeting and LHLO's left out.
  std::string session(const std::vector<std::string>& commands) {
    // Built without a queue, unlike the owners in the many-connections test below. It is declared
    // before the dialogue that uses it, so it is destroyed after it.
    Delivery owner(*postOffice_, [this](const std::string& line) { log_ += line + "\n"; });
    Link link;
    link.hostname = "po.example.org";
    link.loopback = true;
    ServerDialogue dialogue(Protocol::kLmtp, link, owner);
    dialogue.feed("LHLO mx\r\n");
    dialogue.takeOutput();
    std::string out;
    for (const std::string& command : commands) {
      // This and "remove bob" are not LMTP commands. They change the directory behind the
      // dialogue's back, between two feeds, so that a recipient already accepted at RCPT is gone
      // when the message ends. They add nothing to the output, and the change lasts for later
      // sessions of the same test.
      if (command == "remove al") {
        engine::Addresses(*postOffice_).removeAlias("alice", "al");
        continue;
      }
      if (command == "remove bob") {
        engine::EntryKey bob;
        bob.name = "bob";
        engine::Directory(*postOffice_).remove(bob);
        continue;
      }
      dialogue.feed(command);
      // With no queue behind the owner, the replies that follow a message are ready as soon as
      // feed returns, so no committing loop is needed here.
      out += dialogue.takeOutput();
    }
    return out;
  }

  // The reply codes of out, one per line.
  static std::vector<std::string> codes(const std::string& out) {
    std::vector<std::string> found;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find("\r\n", at);
      // Keeps the reply code and the five characters after the first space: "250 2.1.5 ..."
      // becomes "250 2.1.5", and the answer to DATA, which has no enhanced code, becomes "354 End
      // d". The input must be whole lines, each with a space in it and ended by CRLF.
      found.push_back(out.substr(at, out.find(' ', at) - at) + " " +
                      out.substr(out.find(' ', at) + 1, 5));
      at = end + 2;
    }
    return found;
  }

  // Declared before postOffice_, so the open post office is closed before the temporary one
  // beneath it is destroyed.
  testing::TempPostOffice po_;
  std::unique_ptr<engine::PostOffice> postOffice_;
  // Collects the lines of every session of a test; it is not cleared between them.
  std::string log_;
};

TEST_F(LmtpDeliveryTest, AnswersEachRecipientFromWhatThePostOfficeDid) {
  // The body holds the word "secret" so that the check on the log at the end can tell whether
  // message text leaked into it.
  const std::string message = "DATA\r\nSubject: hello\r\n\r\nsecret body\r\n.\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> replies;
  };
  // In the first case the alias matches whatever its letter case, while carol, who has no entry in
  // this fixture, and bob at a foreign domain are refused at RCPT. Only the two accepted
  // recipients are answered after the message, so five commands and one text give eight replies.
  // The second case has to stay last, because it removes al for good.
  const std::vector<Case> cases = {
      {"an alias, a user and an unknown address",
       {"MAIL FROM:<x@out.test>\r\n", "RCPT TO:<AL@example.ORG>\r\n",
        "RCPT TO:<bob@example.org>\r\n", "RCPT TO:<carol@example.org>\r\n",
        "RCPT TO:<bob@elsewhere.test>\r\n", message},
       {"250 2.1.0", "250 2.1.5", "250 2.1.5", "550 5.1.1", "550 5.1.1", "354 End d", "250 2.0.0",
        "250 2.0.0"}},
      {"an address removed before the message ends",
       {"MAIL FROM:<x@out.test>\r\n", "RCPT TO:<al@example.org>\r\n",
        "RCPT TO:<bob@example.org>\r\n", "remove al", message},
       {"250 2.1.0", "250 2.1.5", "250 2.1.5", "354 End d", "550 5.1.1", "250 2.0.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codes(session(c.commands)), c.replies);
  }
  // The log must show that something was stored, but nothing of what the message said.
  EXPECT_NE(log_.find(" stored size="), std::string::npos);
  EXPECT_EQ(log_.find("secret"), std::string::npos) << log_;
}

// The message a dialogue shows as committing goes through queue; answers
// the dialogue's replies once it is committed.
std::string commitThrough(Delivery& owner, ServerDialogue& dialogue) {
  // Goes round as long as the dialogue has a message waiting to be committed; with none waiting it
  // just returns the pending output.
  while (MessageSink* sink = dialogue.committing()) {
    // The queue answers through a callback, which may run on another thread. The promise turns
    // that into a wait: get() below blocks until the verdicts are in, so the callback's reference
    // to this local still holds when it is used.
    std::promise<std::vector<Verdict>> verdicts;
    std::future<std::vector<Verdict>> answered = verdicts.get_future();
    owner.queueCommit(*sink, [&](std::vector<Verdict> v) { verdicts.set_value(std::move(v)); });
    // The dialogue can word its replies only now, since the verdicts tell it what became of the
    // message for each recipient.
    dialogue.committed(answered.get());
  }
  return dialogue.takeOutput();
}

std::string oneText(engine::PostOffice& postOffice, const char* sql) {
  // The cast to a reference throws std::bad_cast if the post office runs on some other store,
  // which fails the test instead of reading through a wrong type.
  auto& db = dynamic_cast<sqlite::SqliteStore&>(postOffice.store()).connection();
  sqlite::Statement select(db, sql);
  return select.step() ? select.columnText(0) : "(no row)";
}

// Connections on threads of their own, each with its own connection to
// the post office as the server's workers have, deliver through one queue:
// every recipient is answered 250 and every message is in each mailbox it
// reached exactly once, stored once. The queue resolves the recipients
// when it stores: an address removed meanwhile is refused alone.
TEST_F(LmtpDeliveryTest, CommitsTheDeliveriesOfManyConnectionsThroughOneQueue) {
  DeliveryQueue queue(po_.pathText());
  constexpr int kConnections = 8;
  constexpr int kMessages = 25;
  // Three recipients but two mailboxes: alice is named both directly and by her alias. Each
  // transaction should therefore give three replies and two mailbox entries.
  const std::string transaction =
      "MAIL FROM:<x@out.test>\r\nRCPT TO:<alice@example.org>\r\nRCPT TO:<al@example.org>\r\n"
      "RCPT TO:<bob@example.org>\r\nDATA\r\nSubject: hello\r\n\r\nbody\r\n.\r\n";
  // Sized before the threads start, so each one appends to its own element and no lock is needed.
  std::vector<std::string> replies(kConnections);
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    // c is captured by value because the loop goes on changing it while the thread runs.
    // Everything else is captured by reference and outlives the threads, which are joined below.
    connections.emplace_back([&, c] {
      std::unique_ptr<engine::PostOffice> worker = engine::PostOffice::open(po_.pathText());
      Delivery owner(
          *worker, [](const std::string&) {}, &queue);
      ServerDialogue dialogue(Protocol::kLmtp, Link{}, owner);
      dialogue.feed("LHLO mx\r\n");
      dialogue.takeOutput();
      for (int m = 0; m < kMessages; ++m) {
        dialogue.feed(transaction);
        replies[c] += commitThrough(owner, dialogue);
      }
    });
  }
  // The replies and the table counts are read only after every connection has finished.
  for (std::thread& connection : connections) connection.join();
  for (int c = 0; c < kConnections; ++c) {
    const std::vector<std::string> found = codes(replies[c]);
    // Three recipients for each of 25 messages make 75 final replies per connection.
    EXPECT_EQ(std::count(found.begin(), found.end(), "250 2.0.0"), 3 * kMessages) << replies[c];
  }
  // 8 connections times 25 messages make 200.
  const std::string total = std::to_string(kConnections * kMessages);
  // One count per mailbox owner, joined by a space, so "200 200" is expected. A second entry for
  // alice's alias would show up as 400.
  EXPECT_EQ(oneText(*postOffice_,
                    "SELECT group_concat(n, ' ') FROM (SELECT count(*) AS n FROM mailbox "
                    "GROUP BY owner ORDER BY owner)"),
            total + " " + total);
  // The text of each message is stored once and shared: 200 rows, none with more than the two
  // holders alice and bob.
  EXPECT_EQ(oneText(*postOffice_, "SELECT count(*) || ' ' || max(holders) FROM contents"),
            total + " 2");

  // One more connection on the same queue, this time with an alias that disappears between RCPT
  // and DATA.
  Delivery owner(
      *postOffice_, [](const std::string&) {}, &queue);
  ServerDialogue dialogue(Protocol::kLmtp, Link{}, owner);
  dialogue.feed(
      "LHLO mx\r\nMAIL FROM:<x@out.test>\r\nRCPT TO:<al@example.org>\r\n"
      "RCPT TO:<bob@example.org>\r\n");
  engine::Addresses(*postOffice_).removeAlias("alice", "al");
  // Drops the replies up to the last RCPT, so the comparison below starts at the answer to DATA.
  dialogue.takeOutput();
  dialogue.feed("DATA\r\nSubject: late\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(codes(commitThrough(owner, dialogue)),
            (std::vector<std::string>{"354 End d", "550 5.1.1", "250 2.0.0"}));
}

// The standard form of each message in user's inbox, oldest first.
std::vector<std::string> inbox(engine::PostOffice& postOffice, int64_t user) {
  engine::Session session(postOffice, user);
  engine::Mailbox mailbox(session);
  std::vector<std::string> out;
  for (const engine::ListedMessage& listed : mailbox.list(engine::Place::kInbox, 0, 0, 100, 100)) {
    // A new sink for each message, so that texts do not run together.
    message::StringSink sink;
    mailbox.open(listed.id).writeStandardForm(sink);
    out.push_back(sink.bytes);
  }
  return out;
}

// The List-Id lines of each message of a user's inbox ("-" for none).
std::vector<std::string> listIds(engine::PostOffice& postOffice, int64_t user) {
  std::vector<std::string> out;
  for (const std::string& bytes : inbox(postOffice, user)) {
    // Takes the first match anywhere in the text, header or body, up to the end of its line; the
    // messages sent here have no such words in their bodies.
    const size_t at = bytes.find("List-Id: ");
    out.push_back(at == std::string::npos ? "-" : bytes.substr(at, bytes.find("\r\n", at) - at));
  }
  return out;
}

// Adds carol, a gateway entry and four lists, one nested in another, to the base fixture, and
// keeps the user ids so tests can look into each inbox.
class LmtpListTest : public LmtpDeliveryTest {
 protected:
  void SetUp() override {
    // Carol is added before the base SetUp opens the post office, like the other users; her id
    // comes from addUser, while the others are looked up by name.
    carol_ = po_.addUser("carol", "cpw");
    LmtpDeliveryTest::SetUp();
    admin_ = engine::Directory(*postOffice_).find("admin")->id;
    alice_ = engine::Directory(*postOffice_).find("alice")->id;
    bob_ = engine::Directory(*postOffice_).find("bob")->id;
    engine::NewEntry gateway;
    gateway.name = "friend";
    gateway.type = 100;  // a gateway entry, known by its address
    gateway.tagText = "Friend@Out.test";
    engine::Directory(*postOffice_).create(gateway);
    // The public lists are created and filled through a session of the administrator.
    engine::Session admin(*postOffice_, admin_);
    engine::MailingLists lists = engine::MailingLists::publicLists(admin);
    // team: alice, bob, the gateway friend and the list crew (carol);
    // news (open): bob; remote: the gateway only.
    for (const char* name : {"team", "crew", "news", "remote"}) lists.create(name);
    const std::vector<std::pair<const char*, const char*>> members = {
        {"team", "alice"}, {"team", "bob"}, {"team", "friend"},  {"team", "crew"},
        {"crew", "carol"}, {"news", "bob"}, {"remote", "friend"}};
    for (const auto& [list, member] : members) {
      engine::EntryKey key;
      key.name = list;
      lists.addMember(key, member);
    }
    // The other lists keep the setting they were created with.
    engine::Addresses(*postOffice_).setListPosting("news", engine::ListPosting::kOpen);
  }

  int64_t admin_ = 0, alice_ = 0, bob_ = 0, carol_ = 0;
};

TEST_F(LmtpListTest, ListsTakeMailFromWhomTheirSettingLetsPost) {
  const std::string message = "DATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\n";
  struct Case {
    const char* sender;
    const char* list;
    const char* reply;  // after the message
  };
  const std::vector<Case> cases = {
      {"x@out.test", "team", "550 5.7.1"},         // an outsider
      {"", "team", "550 5.7.1"},                   // a bounce
      {"AL@example.org", "team", "250 2.0.0"},     // a member by an alias
      {"carol@example.org", "team", "250 2.0.0"},  // a member of a list inside it
      {"admin@example.org", "team", "250 2.0.0"},  // local, no member
      {"friend@OUT.test", "team", "250 2.0.0"},    // a gateway member by its address
      {"x@out.test", "news", "250 2.0.0"},         // open to anyone
  };
  // Counts the accepted posts to team, four in this table, so the inbox checks follow if cases are
  // added.
  size_t delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " to " + c.list);
    // RCPT accepts the list even from a sender who may not post; the refusal comes in the reply
    // after the message.
    EXPECT_EQ(codes(session({"MAIL FROM:<" + std::string(c.sender) + ">\r\n",
                             "RCPT TO:<" + std::string(c.list) + "@example.org>\r\n", message})),
              (std::vector<std::string>{"250 2.1.0", "250 2.1.5", "354 End d", c.reply}));
    if (std::string(c.reply) == "250 2.0.0" && std::string(c.list) == "team") ++delivered;
  }
  // Refused mail was never stored; the list's mail carries its List-Id.
  EXPECT_EQ(listIds(*postOffice_, alice_),
            std::vector<std::string>(delivered, "List-Id: team <team.example.org>"));
  // Bob gets one more than alice and carol because he is also the member of news, which took the
  // outsider's mail.
  EXPECT_EQ(inbox(*postOffice_, bob_).size(), delivered + 1);
  EXPECT_EQ(inbox(*postOffice_, carol_).size(), delivered);
  // The name is found in any letter case. The members setting is the one under which the local
  // non-member admin could post above.
  EXPECT_EQ(engine::Addresses(*postOffice_).listPosting("TEAM"), engine::ListPosting::kMembers);
}

TEST_F(LmtpListTest, EachMemberGetsOneCopyWithTheListIdOfTheFirstRecipientReachingIt) {
  // alice directly, then team (alice again, bob, carol), then news (bob
  // again): alice's copy has no List-Id, bob's and carol's team's.
  EXPECT_EQ(codes(session({"MAIL FROM:<alice@example.org>\r\n", "RCPT TO:<al@example.org>\r\n",
                           "RCPT TO:<team@example.org>\r\n", "RCPT TO:<news@example.org>\r\n",
                           "DATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\n"})),
            (std::vector<std::string>{"250 2.1.0", "250 2.1.5", "250 2.1.5", "250 2.1.5",
                                      "354 End d", "250 2.0.0", "250 2.0.0", "250 2.0.0"}));
  EXPECT_EQ(listIds(*postOffice_, alice_), std::vector<std::string>{"-"});
  EXPECT_EQ(listIds(*postOffice_, bob_),
            std::vector<std::string>{"List-Id: team <team.example.org>"});
  EXPECT_EQ(listIds(*postOffice_, carol_),
            std::vector<std::string>{"List-Id: team <team.example.org>"});
  EXPECT_NE(log_.find(" stored size="), std::string::npos);
  // Three recipients were answered and three mailboxes written, but not one for one: the list news
  // added no mailbox of its own.
  EXPECT_NE(log_.find(" mailboxes=3"), std::string::npos) << log_;
}

TEST_F(LmtpListTest, AnswersWhatIsTrueOfAListWithNoLocalUserAndOfAUserRemovedMeanwhile) {
  // A list that reaches only a gateway is refused at RCPT: nobody here
  // would get the message.
  EXPECT_EQ(codes(session({"MAIL FROM:<friend@out.test>\r\n", "RCPT TO:<remote@example.org>\r\n"})),
            (std::vector<std::string>{"250 2.1.0", "550 5.2.1"}));
  // bob removed between RCPT and the end of the message: only he fails;
  // the list reaches those left.
  EXPECT_EQ(
      codes(session({"MAIL FROM:<alice@example.org>\r\n", "RCPT TO:<alice@example.org>\r\n",
                     "RCPT TO:<bob@example.org>\r\n", "RCPT TO:<news@example.org>\r\n",
                     "RCPT TO:<team@example.org>\r\n", "remove bob",
                     "DATA\r\nSubject: hi\r\n\r\nbody\r\n.\r\n"})),
      (std::vector<std::string>{"250 2.1.0", "250 2.1.5", "250 2.1.5", "250 2.1.5", "250 2.1.5",
                                "354 End d", "250 2.0.0", "550 5.1.1", "550 5.2.1", "250 2.0.0"}));
  // Alice was named directly and reached again through team, yet has one copy. The list news was
  // refused because bob was its sole member.
  EXPECT_EQ(inbox(*postOffice_, alice_).size(), 1u);
  EXPECT_EQ(inbox(*postOffice_, carol_).size(), 1u);
}

// Goes below the LMTP layer and hands the engine user ids that were valid when looked up, one of
// which no longer is.
TEST_F(LmtpListTest, AStoreOfSeveralCopiesPassesOverAUserRemovedSinceTheLookUp) {
  auto spooled = [&](const std::string& bytes) {
    engine::Spool spool(*postOffice_);
    spool.write(bytes.data(), bytes.size());
    return spool.finish();
  };
  engine::EntryKey bob;
  bob.name = "bob";
  engine::Directory(*postOffice_).remove(bob);
  std::vector<engine::TakenInDelivery> deliveries;
  // Alice is listed twice around the removed bob, which tests both a repeated user and a gap
  // within one delivery.
  deliveries.push_back({spooled("Subject: one\r\n\r\n1\r\n"), {alice_, bob_, alice_}});
  deliveries.push_back({spooled("Subject: two\r\n\r\n2\r\n"), {bob_}});
  deliveries.push_back({spooled("Subject: three\r\n\r\n3\r\n"), {carol_}});
  engine::deliverEachTakenIn(*postOffice_, deliveries, 1700000000);
  // ids runs parallel to the users of the delivery: 0 where no copy was stored, and the same id
  // again for the repeated user.
  EXPECT_NE(deliveries[0].ids[0], 0);
  EXPECT_EQ(deliveries[0].ids[1], 0);
  EXPECT_EQ(deliveries[0].ids[2], deliveries[0].ids[0]);
  // A delivery with nobody left stores nothing and does not stop the one after it.
  EXPECT_EQ(deliveries[1].ids, std::vector<int64_t>{0});
  EXPECT_NE(deliveries[2].ids[0], 0);
  EXPECT_EQ(inbox(*postOffice_, alice_).size(), 1u);
  EXPECT_EQ(inbox(*postOffice_, carol_).size(), 1u);
  // The post office's own check must find nothing amiss, even after the message that reached no
  // mailbox.
  EXPECT_EQ(postOffice_->check().findings, std::vector<std::string>{});
}

TEST_F(LmtpDeliveryTest, RefusesEveryRecipientOfAMessageOverTheTakeInLimit) {
  engine::TakeInLimits limits;
  // The text sent below is 2000 characters, well over this limit.
  limits.maxMessageBytes = 1000;
  engine::setTakeInLimits(*postOffice_, limits);
  const std::string text(2000, 'x');
  // The size is judged after the text has been taken in: DATA is still answered 354, and then each
  // accepted recipient gets its own 552.
  EXPECT_EQ(codes(session({"MAIL FROM:<x@out.test>\r\n", "RCPT TO:<alice@example.org>\r\n",
                           "RCPT TO:<bob@example.org>\r\n",
                           "DATA\r\nSubject: big\r\n\r\n" + text + "\r\n.\r\n"})),
            (std::vector<std::string>{"250 2.1.0", "250 2.1.5", "250 2.1.5", "354 End d",
                                      "552 5.3.4", "552 5.3.4"}));
}

}  // namespace
}  // namespace postrix::smtp

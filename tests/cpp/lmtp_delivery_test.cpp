// The LMTP server's owner over a real post office: each recipient's reply
// after the message comes from what the post office did with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "smtp/Server.h"
#include "smtp/server/Delivery.h"
#include "smtp/server/DeliveryQueue.h"
#include "tests/support/TempPostOffice.h"

namespace postrix::smtp {
namespace {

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
    Delivery owner(*postOffice_, [this](const std::string& line) { log_ += line + "\n"; });
    Link link;
    link.hostname = "po.example.org";
    link.loopback = true;
    ServerDialogue dialogue(Protocol::kLmtp, link, owner);
    dialogue.feed("LHLO mx\r\n");
    dialogue.takeOutput();
    std::string out;
    for (const std::string& command : commands) {
      if (command == "remove al") {
        engine::Addresses(*postOffice_).removeAlias("alice", "al");
        continue;
      }
      dialogue.feed(command);
      out += dialogue.takeOutput();
    }
    return out;
  }

  // The reply codes of out, one per line.
  static std::vector<std::string> codes(const std::string& out) {
    std::vector<std::string> found;
    for (size_t at = 0; at < out.size();) {
      const size_t end = out.find("\r\n", at);
      found.push_back(out.substr(at, out.find(' ', at) - at) + " " +
                      out.substr(out.find(' ', at) + 1, 5));
      at = end + 2;
    }
    return found;
  }

  testing::TempPostOffice po_;
  std::unique_ptr<engine::PostOffice> postOffice_;
  std::string log_;
};

TEST_F(LmtpDeliveryTest, AnswersEachRecipientFromWhatThePostOfficeDid) {
  const std::string message = "DATA\r\nSubject: hello\r\n\r\nsecret body\r\n.\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::vector<std::string> replies;
  };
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
  EXPECT_NE(log_.find(" stored size="), std::string::npos);
  EXPECT_EQ(log_.find("secret"), std::string::npos) << log_;
}

// The message a dialogue shows as committing goes through queue; answers
// the dialogue's replies once it is committed.
std::string commitThrough(Delivery& owner, ServerDialogue& dialogue) {
  while (MessageSink* sink = dialogue.committing()) {
    std::promise<std::vector<Verdict>> verdicts;
    std::future<std::vector<Verdict>> answered = verdicts.get_future();
    owner.queueCommit(*sink, [&](std::vector<Verdict> v) { verdicts.set_value(std::move(v)); });
    dialogue.committed(answered.get());
  }
  return dialogue.takeOutput();
}

std::string oneText(engine::PostOffice& postOffice, const char* sql) {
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
  const std::string transaction =
      "MAIL FROM:<x@out.test>\r\nRCPT TO:<alice@example.org>\r\nRCPT TO:<al@example.org>\r\n"
      "RCPT TO:<bob@example.org>\r\nDATA\r\nSubject: hello\r\n\r\nbody\r\n.\r\n";
  std::vector<std::string> replies(kConnections);
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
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
  for (std::thread& connection : connections) connection.join();
  for (int c = 0; c < kConnections; ++c) {
    const std::vector<std::string> found = codes(replies[c]);
    EXPECT_EQ(std::count(found.begin(), found.end(), "250 2.0.0"), 3 * kMessages) << replies[c];
  }
  const std::string total = std::to_string(kConnections * kMessages);
  EXPECT_EQ(oneText(*postOffice_,
                    "SELECT group_concat(n, ' ') FROM (SELECT count(*) AS n FROM mailbox "
                    "GROUP BY owner ORDER BY owner)"),
            total + " " + total);
  EXPECT_EQ(oneText(*postOffice_, "SELECT count(*) || ' ' || max(holders) FROM contents"),
            total + " 2");

  Delivery owner(
      *postOffice_, [](const std::string&) {}, &queue);
  ServerDialogue dialogue(Protocol::kLmtp, Link{}, owner);
  dialogue.feed(
      "LHLO mx\r\nMAIL FROM:<x@out.test>\r\nRCPT TO:<al@example.org>\r\n"
      "RCPT TO:<bob@example.org>\r\n");
  engine::Addresses(*postOffice_).removeAlias("alice", "al");
  dialogue.takeOutput();
  dialogue.feed("DATA\r\nSubject: late\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(codes(commitThrough(owner, dialogue)),
            (std::vector<std::string>{"354 End d", "550 5.1.1", "250 2.0.0"}));
}

TEST_F(LmtpDeliveryTest, RefusesEveryRecipientOfAMessageOverTheTakeInLimit) {
  engine::TakeInLimits limits;
  limits.maxMessageBytes = 1000;
  engine::setTakeInLimits(*postOffice_, limits);
  const std::string text(2000, 'x');
  EXPECT_EQ(codes(session({"MAIL FROM:<x@out.test>\r\n", "RCPT TO:<alice@example.org>\r\n",
                           "RCPT TO:<bob@example.org>\r\n",
                           "DATA\r\nSubject: big\r\n\r\n" + text + "\r\n.\r\n"})),
            (std::vector<std::string>{"250 2.1.0", "250 2.1.5", "250 2.1.5", "354 End d",
                                      "552 5.3.4", "552 5.3.4"}));
}

}  // namespace
}  // namespace postrix::smtp

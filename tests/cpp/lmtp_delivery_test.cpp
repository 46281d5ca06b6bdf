// The LMTP server's owner over a real post office: each recipient's reply
// after the message comes from what the post office did with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "postoffice/engine/Addresses.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "smtp/Server.h"
#include "smtp/server/Delivery.h"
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

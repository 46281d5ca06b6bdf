// Mail a signed-in user submits (engine/TakeIn.h, Submission): one
// transaction for the sender's log, local inboxes and the outbound queue;
// the log keeps the exact bytes, recipients get them without Bcc; the
// From must be the user's; and IMAP's APPEND of the same message to Sent
// is that log entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/Streams.h"
#include "postoffice/engine/Draft.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/TakeIn.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using engine::Errc;
using engine::Mailbox;
using engine::Place;
using engine::PostOffice;
using engine::Session;
using engine::Submission;
using testing::failure;
using testing::TempPostOffice;

// Passed to every send as the time of submission, so no run depends on the clock.
constexpr int64_t kNow = 1766655494;

// Members are built in the order they are declared, and that order matters: the users are added to
// the post office before it is opened by path, and the session needs both the open post office and
// alice's id. Destruction runs backwards, so the sessions go before the post office they refer to.
struct SubmissionTest : ::testing::Test {
  TempPostOffice po;
  int64_t alice = po.addUser("alice", "alicepw");
  int64_t bob = po.addUser("bob", "bobpw");
  int64_t carol = po.addUser("carol", "carolpw");
  std::unique_ptr<PostOffice> postOffice = PostOffice::open(po.pathText());
  std::unique_ptr<Session> admin;
  Session session{*postOffice, alice};

  // Makes example.org the local domain, so example.net addresses count as outside. The alias gives
  // alice a second address of her own. The team list holds bob and carol but not alice, so mail to
  // it must leave her inbox empty.
  void SetUp() override {
    engine::Addresses addresses(*postOffice);
    addresses.setDomain("example.org");
    addresses.addAlias("alice", "al");
    admin = std::make_unique<Session>(Session::signOn(*postOffice, "admin", "adminpw"));
    engine::MailingLists lists = engine::MailingLists::publicLists(*admin);
    lists.create("team");
    lists.addMember({0, "team"}, "bob");
    lists.addMember({0, "team"}, "carol");
  }

  // bytes submitted in pieces of step bytes.
  engine::Submitted submit(const std::string& bytes, const std::vector<std::string>& to,
                           size_t step = 4096) {
    // Each call has its own Submission, fed by write and finished by one send; a refusal leaves as
    // an exception. step must be above zero, or the loop would not advance.
    Submission submission(session);
    for (size_t at = 0; at < bytes.size(); at += step) {
      submission.write(bytes.data() + at, std::min(step, bytes.size() - at));
    }
    return submission.send(to, kNow);
  }

  // The messages of user's inbox or log, each in its standard form.
  std::vector<std::string> held(int64_t user, Place place) {
    // Reads through a fresh session of the owner, so the result is what that user would see, not
    // what the sender's session holds.
    Session owner(*postOffice, user);
    Mailbox mailbox(owner);
    std::vector<std::string> forms;
    for (const auto& listed : mailbox.list(place, 0, 0, 100, 100)) {
      message::StringSink sink;
      mailbox.open(listed.id).writeStandardForm(sink);
      forms.push_back(sink.bytes);
    }
    return forms;
  }

  // Runs sql on the store's own connection and gives the first column of the first row. No row
  // gives -1, which no count can equal. A store of another type makes the cast throw.
  int64_t count(const std::string& sql) {
    auto& db = dynamic_cast<sqlite::SqliteStore&>(postOffice->store()).connection();
    sqlite::Statement select(db, sql.c_str());
    return select.step() ? select.columnInt(0) : -1;
  }
};

// The From is alice's alias in mixed case, so accepting it needs a match that ignores case. There
// is no Received line; tests that want one put it in front.
const std::string kMessage =
    "From: Alice <AL@Example.org>\r\nTo: team@example.org\r\nSubject: Plans\r\n"
    "Message-ID: <plans.1@example.org>\r\n\r\nSee you at noon.\r\n";

TEST_F(SubmissionTest, DeliversLocallyQueuesOutsideAndLogsTheExactBytesInOneGo) {
  const std::string received = "Received: from laptop by po.example.org; x\r\n";
  // Four addresses come down to three deliveries: team gives bob and carol, Bob is already among
  // them, and the two spellings of jane are one outside address.
  const engine::Submitted sent =
      submit(received + kMessage,
             {"team@example.org", "Bob@example.org", "jane@example.net", "JANE@example.net"});
  EXPECT_EQ(sent.mailboxes, 2u);  // bob once, by the list and by name
  EXPECT_EQ(sent.queued, 1u);
  EXPECT_EQ(held(alice, Place::kLog), std::vector<std::string>{received + kMessage});
  EXPECT_EQ(held(bob, Place::kInbox), std::vector<std::string>{received + kMessage});
  EXPECT_EQ(held(carol, Place::kInbox).size(), 1u);
  EXPECT_TRUE(held(alice, Place::kInbox).empty());
  EXPECT_EQ(count("SELECT count(*) FROM contents"), 1);  // stored once for all

  // The commands show the user's bare name, as for mail composed here.
  const auto listed = Mailbox(session).list(Place::kLog, 0, 0, 10, 100);
  // An assertion that stops the test, since the next lines index the first element.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].sender, "alice");
  EXPECT_FALSE(listed[0].unread);
  const auto queue = postOffice->outboundQueue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].address, "SMTP:jane@example.net");
  EXPECT_TRUE(queue[0].outside);
  EXPECT_EQ(queue[0].subject, "Plans");
  EXPECT_TRUE(postOffice->check().findings.empty());

  // A reply to it goes to alice here, not out through the queue.
  Session bobSession(*postOffice, bob);
  Mailbox bobBox(bobSession);
  const int64_t got = bobBox.list(Place::kInbox, 0, 0, 10, 100).at(0).id;
  engine::Message original = bobBox.open(got);
  engine::Draft reply = engine::Draft::replyTo(original);
  reply.addItem(62, "PO_TEXT", "", "Fine.");
  reply.send();
  // Her inbox was empty above, so this one message is the reply. The queue still holds only jane's
  // entry; a reply sent outside would have made it two.
  EXPECT_EQ(held(alice, Place::kInbox).size(), 1u);
  EXPECT_EQ(postOffice->outboundQueue().size(), 1u);
}

TEST_F(SubmissionTest, RecipientsGetTheMessageWithoutBccTheLogWithIt) {
  struct Case {
    const char* name;
    std::string header;    // as submitted
    std::string stripped;  // as the recipients get it
  };
  // Its leading CRLF is the blank line that ends the header, so the Bcc line after it is text and
  // must survive.
  const std::string body = "\r\nBcc: in the body stays\r\n";
  // The field is 300010 bytes, so even in steps of 65536 it is spread over at least five writes.
  const std::string longField = "X-Long: " + std::string(300000, 'x') + "\r\n";
  // A continuation line shares the fate of its field: the one under BCC goes, the one under
  // Subject stays. The name must match as a whole, so Bccx is kept.
  const std::vector<Case> cases = {
      {"plain", "From: al@example.org\r\nBcc: eve@example.net\r\nSubject: s\r\n",
       "From: al@example.org\r\nSubject: s\r\n"},
      {"folded, any case, blank before the colon",
       "From: al@example.org\r\nBCC : eve@example.net,\r\n\tmallory@example.net\r\n"
       "Subject: s\r\n\tfolded\r\n",
       "From: al@example.org\r\nSubject: s\r\n\tfolded\r\n"},
      {"two, one last", "Bcc:\r\nFrom: al@example.org\r\nbcc: x@example.net\r\n",
       "From: al@example.org\r\n"},
      {"a name that only starts so", "From: al@example.org\r\nBccx: kept\r\nBcc: y@example.net\r\n",
       "From: al@example.org\r\nBccx: kept\r\n"},
      {"after a header line longer than what is held",
       "From: al@example.org\r\n" + longField + "Bcc: z@example.net\r\n",
       "From: al@example.org\r\n" + longField},
  };
  // Counts the submissions really made: four short cases in three step sizes and the long one in
  // two, 14 in all, which makes 28 contents below.
  int n = 0;
  for (const Case& c : cases) {
    // Steps of 1 split the input at every possible point, even between CR and LF or inside the
    // name Bcc; 65536 hands over a short message whole.
    for (const size_t step : {size_t{1}, size_t{7}, size_t{65536}}) {
      // Spares some 300000 one-byte writes. It comes before n is raised, so the totals stay right.
      if (step == 1 && c.header.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + " in steps of " + std::to_string(step));
      const std::string id = "Message-ID: <b" + std::to_string(++n) + "@example.org>\r\n";
      submit(c.header + id + body, {"bob@example.org", "jane@example.net"}, step);
      // back() is the message just submitted, which relies on the list running from oldest to
      // newest.
      EXPECT_EQ(held(alice, Place::kLog).back(), c.header + id + body);
      EXPECT_EQ(held(bob, Place::kInbox).back(), c.stripped + id + body);
    }
  }
  // The log's copy and the recipients' are two contents; the queue has the second.
  EXPECT_EQ(count("SELECT count(*) FROM contents"), 2 * n);
  EXPECT_EQ(count("SELECT count(DISTINCT content_id) FROM outbound"), n);
  // Pairs each queue entry with bob's copy of the same content. Exactly n pairs also shows that no
  // Bcc address was queued: recipients come from the list given to send, not from the header.
  EXPECT_EQ(count("SELECT count(*) FROM outbound q JOIN mailbox m ON m.content_id = q.content_id "
                  "WHERE m.owner = " +
                  std::to_string(bob)),
            n);
  EXPECT_TRUE(postOffice->check().findings.empty());
}

TEST_F(SubmissionTest, RefusesAFromNotTheUsersAndRecipientsGoneAndStoresNothing) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> to;
    Errc error;
  };
  // Each case has one cause: a bad sender goes with a good recipient, and a bad recipient with
  // alice's own From. In the unknown address case carol is valid, yet she must get nothing either.
  const std::vector<Case> cases = {
      {"From another user",
       "From: bob@example.org\r\n",
       {"carol@example.org"},
       Errc::kPermissionDenied},
      {"one of two Froms another's",
       "From: alice@example.org, bob@example.org\r\n",
       {"carol@example.org"},
       Errc::kPermissionDenied},
      {"Sender another's",
       "From: alice@example.org\r\nSender: bob@example.org\r\n",
       {"carol@example.org"},
       Errc::kPermissionDenied},
      {"a list's address",
       "From: team@example.org\r\n",
       {"carol@example.org"},
       Errc::kPermissionDenied},
      {"the domain of another",
       "From: alice@example.net\r\n",
       {"carol@example.org"},
       Errc::kPermissionDenied},
      {"no From", "Subject: anonymous\r\n", {"carol@example.org"}, Errc::kPermissionDenied},
      {"an unknown address here",
       "From: alice@example.org\r\n",
       {"carol@example.org", "nobody@example.org"},
       Errc::kRecipientNotFound},
      {"no address", "From: alice@example.org\r\n", {"carol"}, Errc::kBadParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { submit(c.header + "\r\nbody\r\n", c.to); }), c.error);
  }
  // Checked once after all the cases, so a single content or log entry left by any refusal shows
  // up here.
  EXPECT_EQ(count("SELECT count(*) FROM contents"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM mailbox"), 0);
  EXPECT_TRUE(postOffice->outboundQueue().empty());
  EXPECT_TRUE(postOffice->check().findings.empty());

  // A user removed while the message came in sends nothing.
  Session carolSession(*postOffice, carol);
  // The session and all the bytes come before the removal, so only send can notice that the user
  // is gone. The lambda below holds send alone for that reason.
  Submission late(carolSession);
  const std::string bytes = "From: carol@example.org\r\n\r\nbody\r\n";
  late.write(bytes.data(), bytes.size());
  engine::Directory(*admin).remove({carol, std::nullopt});
  EXPECT_EQ(failure([&] { late.send({"bob@example.org"}, kNow); }), Errc::kUnknownUser);
  EXPECT_EQ(count("SELECT count(*) FROM mailbox"), 0);
}

TEST_F(SubmissionTest, AnAppendToSentOfTheSubmittedMessageIsItsLogEntry) {
  submit("Received: by po.example.org; x\r\n" + kMessage, {"bob@example.org"});
  engine::FolderView view(session);
  const auto sent = view.find("Sent");
  // Must hold before sent is dereferenced below.
  ASSERT_TRUE(sent);
  const auto before = view.snapshot(*sent).messages;
  ASSERT_EQ(before.size(), 1u);
  // The client's copy has no Received line; its Message-ID is the same.
  message::StringSource copy(kMessage);
  // The second part of append's result is the message's uid. Getting the existing uid back, with
  // the count still one, shows that nothing was added although the bytes differ.
  EXPECT_EQ(view.append("Sent", copy, kMessage.size(), {}, std::nullopt).second, before[0].uid);
  EXPECT_EQ(view.snapshot(*sent).messages.size(), 1u);
  // Bob's APPEND of it to his own Sent is a message of his.
  Session bobSession(*postOffice, bob);
  engine::FolderView bobs(bobSession);
  message::StringSource again(kMessage);
  // Bob has this message in his inbox but not in his Sent, so the match must look at the user's
  // own log and here a new entry is made.
  bobs.append("Sent", again, kMessage.size(), {}, std::nullopt);
  EXPECT_EQ(bobs.snapshot(*bobs.find("Sent")).messages.size(), 1u);
}

}  // namespace
}  // namespace postrix

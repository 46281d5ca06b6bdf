// The relay's client dialogue against scripted servers: the commands it
// writes, STARTTLS and AUTH, pipelining, each recipient's result and its
// class; and against the server dialogue itself, the message arriving
// byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "smtp/Client.h"
#include "smtp/Dsn.h"
#include "smtp/Server.h"

namespace postrix::smtp {
namespace {

// Builds the envelope that the dialogues below carry. The size is fixed at 30 and is not tied to
// the text a test later writes. It appears as SIZE=30 in MAIL when the server offers SIZE, and it
// is what exceeds the SIZE 20 of the classification test.
OutgoingMessage message(std::vector<std::string> recipients) {
  OutgoingMessage out;
  out.sender = "alice@example.org";
  out.recipients = std::move(recipients);
  out.size = 30;
  return out;
}

// Sets only the name given in EHLO. TLS, credentials, loopback and keepOpen stay at their
// defaults, and a test that needs one of them sets it on its own copy.
ClientConfig config() {
  ClientConfig out;
  out.heloName = "po.example.org";
  return out;
}

// One exchange: what the server sends, and what the client must write back.
struct Turn {
  // May hold several replies at once, as a server answering pipelined commands sends them, or be
  // empty when the client is expected to write without being prompted.
  std::string server;
  // The exact bytes expected after the feed. An empty string is a check too: the client must stay
  // silent.
  std::string client;
};

// Runs the turns in order on one dialogue. takeOutput() hands over what was written since it was
// last called, so each comparison covers one turn alone. Output left untaken before play() would
// show up in the first turn.
void play(ClientDialogue& client, const std::vector<Turn>& turns) {
  for (const Turn& turn : turns) {
    client.feed(turn.server);
    EXPECT_EQ(client.takeOutput(), turn.client) << "after " << turn.server;
  }
}

// Covers the full path: greeting, STARTTLS, a second EHLO, AUTH, a pipelined envelope, the data
// and QUIT.
TEST(SmtpClient, UpgradesToTlsSignsInAndPipelinesTheTransaction) {
  ClientConfig settings = config();
  // Says that the owner is able to do a handshake. With it set, the client answers the STARTTLS
  // offer before it sends credentials or an envelope.
  settings.tlsAvailable = true;
  settings.user = "relay";
  settings.password = "pw";
  ClientDialogue client(settings, message({"bob@example.net", "ghost@example.net"}));
  play(client,
       {{"220 smarthost ESMTP\r\n", "EHLO po.example.org\r\n"},
        {"250-smarthost\r\n250-PIPELINING\r\n250-STARTTLS\r\n250 SIZE 1000\r\n", "STARTTLS\r\n"},
        {"220 2.0.0 go ahead\r\n", ""}});
  // The dialogue does no handshake itself. It stops in this step, and the owner reports back with
  // tlsStarted(). This is an ASSERT because the rest of the test has no meaning in another step.
  ASSERT_EQ(client.step(), ClientDialogue::Step::kStartTls);
  // What the server offered before TLS no longer counts, so the client must greet again. Here the
  // second reply differs: it drops STARTTLS and adds AUTH.
  client.tlsStarted();
  EXPECT_EQ(client.takeOutput(), "EHLO po.example.org\r\n");
  // PLAIN is taken although LOGIN is listed first. Once signed in, the client sends MAIL, both
  // RCPTs and DATA in one write because PIPELINING was offered. The four replies are then matched
  // to them by position: 250 for MAIL, 250 for bob, 550 for ghost, 354 for DATA.
  play(client, {{"250-smarthost\r\n250-PIPELINING\r\n250-SIZE 1000\r\n250 AUTH LOGIN PLAIN\r\n",
                 "AUTH PLAIN AHJlbGF5AHB3\r\n"},
                {"235 2.7.0 ok\r\n",
                 "MAIL FROM:<alice@example.org> SIZE=30\r\nRCPT TO:<bob@example.net>\r\n"
                 "RCPT TO:<ghost@example.net>\r\nDATA\r\n"},
                {"250 2.1.0 ok\r\n250 2.1.5 ok\r\n550 5.1.1 no such user\r\n354 go\r\n", ""}});
  // One accepted recipient is enough to go on to the data; the refused one does not stop the
  // transaction.
  ASSERT_EQ(client.step(), ClientDialogue::Step::kSendData);
  // The text ends without a line end and its last line starts with a dot. The encoder has to
  // double the dot, and endData() has to close the line before it writes the final dot.
  client.writeData("Subject: x\r\n\r\n.dot");
  client.endData();
  EXPECT_EQ(client.takeOutput(), "Subject: x\r\n\r\n..dot\r\n.\r\n");
  play(client, {{"250 2.0.0 queued\r\n", "QUIT\r\n"}});
  EXPECT_EQ(client.step(), ClientDialogue::Step::kDone);
  ASSERT_EQ(client.results().size(), 2u);
  // Results stand in the order of the recipients given. The 250 after the data settles bob, while
  // ghost keeps the 550 of its own RCPT.
  EXPECT_EQ(client.results()[0].outcome, Outcome::kDelivered);
  EXPECT_EQ(client.results()[1].outcome, Outcome::kPermanent);
  EXPECT_EQ(client.results()[1].reply.wire(), "550 5.1.1 no such user\r\n");
  // A refused recipient is not a failure of the session, so the text stays empty.
  EXPECT_EQ(client.failure(), "");
}

// The server knows neither EHLO nor pipelining, so each command waits for the reply to the one
// before it.
TEST(SmtpClient, WaitsForEachReplyWithoutPipelining) {
  ClientDialogue client(config(), message({"a@example.net", "b@example.net"}));
  // The 502 makes the client fall back to HELO. No extensions are known after that, so MAIL
  // carries no SIZE. The 450 for the first recipient does not keep the second RCPT from being
  // sent.
  play(client, {{"220 old\r\n", "EHLO po.example.org\r\n"},
                {"502 what\r\n", "HELO po.example.org\r\n"},
                {"250 old\r\n", "MAIL FROM:<alice@example.org>\r\n"},
                {"250 ok\r\n", "RCPT TO:<a@example.net>\r\n"},
                {"450 4.2.1 try later\r\n", "RCPT TO:<b@example.net>\r\n"},
                {"250 ok\r\n", "DATA\r\n"},
                {"354 go\r\n", ""}});
  client.writeData("hi\r\n");
  client.endData();
  EXPECT_EQ(client.takeOutput(), "hi\r\n.\r\n");
  play(client, {{"250 ok\r\n", "QUIT\r\n"}});
  // The 250 after the data must not turn the recipient deferred at RCPT into a delivered one.
  EXPECT_EQ(client.results()[0].outcome, Outcome::kTemporary);
  EXPECT_EQ(client.results()[1].outcome, Outcome::kDelivered);
}

// How each way a delivery can end is classified: delivered, for now
// (tried again), for good (a delivery status notification).
TEST(SmtpClient, ClassifiesEveryEndOfTheDialogue) {
  struct Case {
    const char* name;
    ClientConfig settings;
    std::vector<std::string> server;  // fed in turn
    // Reports the link as lost after the last feed, so the dialogue has to end without a further
    // reply.
    bool loseConnection;
    Outcome outcome;
    // Empty where the session ends without even a QUIT, as after a 421 or after bytes that are no
    // reply.
    const char* lastCommands;  // what the client wrote after the last feed
  };
  // Has credentials but neither TLS nor loopback, so the client must give up before it writes
  // them.
  ClientConfig withPassword = config();
  withPassword.user = "relay";
  withPassword.password = "pw";
  ClientConfig needsTls = config();
  needsTls.requireTls = true;
  // SIZE 20 is below the 30 declared by message(), so the client can fail the message for good
  // from the EHLO reply alone, without sending MAIL.
  const std::string ehlo = "250-smarthost\r\n250-PIPELINING\r\n250 SIZE 20\r\n";
  // A 5xx is permanent only when it answers the message. The 554 greeting refuses the session, so
  // it counts as temporary. In the refused MAIL case the three replies answer the pipelined MAIL,
  // RCPT and DATA, and the 553 is the one that decides.
  const Case cases[] = {
      {"greeted with 554",
       config(),
       {"554 no service\r\n"},
       false,
       Outcome::kTemporary,
       "QUIT\r\n"},
      {"a 421 mid-dialogue",
       config(),
       {"220 x\r\n", "421 4.3.2 going down\r\n"},
       false,
       Outcome::kTemporary,
       ""},
      {"the message over the server's SIZE",
       config(),
       {"220 x\r\n", ehlo},
       false,
       Outcome::kPermanent,
       "QUIT\r\n"},
      {"MAIL refused for good",
       config(),
       {"220 x\r\n", "250-smarthost\r\n250 PIPELINING\r\n",
        "553 5.7.1 no\r\n503 5.5.1 no\r\n503 5.5.1 no\r\n"},
       false,
       Outcome::kPermanent,
       "QUIT\r\n"},
      {"credentials over plain text to another host",
       withPassword,
       {"220 x\r\n", "250-smarthost\r\n250 AUTH PLAIN\r\n"},
       false,
       Outcome::kTemporary,
       "QUIT\r\n"},
      {"TLS required and not offered",
       needsTls,
       {"220 x\r\n", "250 smarthost\r\n"},
       false,
       Outcome::kTemporary,
       "QUIT\r\n"},
      {"not a reply", config(), {"220 x\r\n", "hello there\r\n"}, false, Outcome::kTemporary, ""},
      {"the link lost after the greeting",
       config(),
       {"220 x\r\n"},
       true,
       Outcome::kTemporary,
       "EHLO po.example.org\r\n"},
  };
  for (const Case& c : cases) {
    ClientDialogue client(c.settings, message({"bob@example.net"}));
    std::string written;
    for (const std::string& bytes : c.server) {
      client.feed(bytes);
      // Overwritten on each pass, so after the loop it holds only what the last feed brought out.
      written = client.takeOutput();
    }
    // Comes after the output was taken, which is why the case with the lost link still expects the
    // EHLO line.
    if (c.loseConnection) client.connectionLost();
    EXPECT_EQ(client.step(), ClientDialogue::Step::kDone) << c.name;
    EXPECT_EQ(client.results()[0].outcome, c.outcome) << c.name;
    // In contrast to a refused RCPT, each of these ends must leave a text that says why.
    EXPECT_NE(client.failure(), "") << c.name;
    EXPECT_EQ(written, c.lastCommands) << c.name;
  }
  // The end of data sent and no answer: not known to be delivered, so it
  // is sent again rather than lost.
  ClientDialogue client(config(), message({"bob@example.net"}));
  // The replies answer, in turn, the connection, EHLO, MAIL, RCPT and DATA. Without PIPELINING
  // each one releases the next command, and the last one leaves the client ready to send the data.
  for (const char* bytes :
       {"220 x\r\n", "250 smarthost\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
    client.feed(bytes);
  }
  client.writeData("hi\r\n");
  client.endData();
  client.connectionLost();
  EXPECT_EQ(client.results()[0].outcome, Outcome::kTemporary);
  // The first digit of the reply to the data decides the outcome: 250 delivers, 452 is tried
  // again, 554 is final. Each reply gets a dialogue of its own because the first one has already
  // ended.
  for (const auto& [reply, outcome] :
       std::vector<std::pair<std::string, Outcome>>{{"250 ok\r\n", Outcome::kDelivered},
                                                    {"452 4.3.1 full\r\n", Outcome::kTemporary},
                                                    {"554 5.6.0 spam\r\n", Outcome::kPermanent}}) {
    ClientDialogue each(config(), message({"bob@example.net"}));
    for (const char* bytes :
         {"220 x\r\n", "250 smarthost\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
      each.feed(bytes);
    }
    each.writeData("hi\r\n");
    each.endData();
    // The output was never taken here. The dialogue moves on by what it is fed and does not wait
    // for its output to be collected.
    each.feed(reply);
    EXPECT_EQ(each.results()[0].outcome, outcome) << reply;
  }
}

// With nobody to deliver to, the dialogue is finished as soon as it is constructed.
TEST(SmtpClient, IsDoneAtOnceWithNoRecipient) {
  ClientDialogue client(config(), message({}));
  EXPECT_EQ(client.step(), ClientDialogue::Step::kDone);
  // A greeting that arrives after the end must not start the dialogue: no EHLO and no QUIT
  // follows.
  client.feed("220 x\r\n");
  EXPECT_EQ(client.takeOutput(), "");
  EXPECT_EQ(client.failure(), "no recipients");
}

// Pipelined and every recipient refused: DATA's 354 is ended at once with
// an empty message, which the client never sends.
TEST(SmtpClient, EndsAPipelinedDataAtOnceWhenNoRecipientWasTaken) {
  // DATA goes out before the answer to RCPT is known, so the server may say 354 although the only
  // recipient was refused. A lone dot line then ends the data, and QUIT waits until the reply to
  // it has been read.
  ClientDialogue client(config(), message({"a@example.net"}));
  play(client, {{"220 x\r\n", "EHLO po.example.org\r\n"},
                {"250-x\r\n250 PIPELINING\r\n",
                 "MAIL FROM:<alice@example.org>\r\nRCPT TO:<a@example.net>\r\nDATA\r\n"},
                {"250 ok\r\n550 5.1.1 unknown\r\n354 go\r\n", ".\r\n"},
                {"554 5.5.1 no recipients\r\n", "QUIT\r\n"}});
  // The recipient keeps the 550 of its RCPT. The 554 that came later for the empty message must
  // not replace it.
  EXPECT_EQ(client.results()[0].outcome, Outcome::kPermanent);
  EXPECT_EQ(client.results()[0].reply.code, 550);
}

// The client and the server dialogue talking to each other: the message
// the owner's sink receives is the one the client was given, byte for
// byte, dots and all.
// With keepOpen, one link carries many messages: each transaction ends in
// kReady with its own results, the next starts with RSET, and a refused
// transaction (here every recipient, pipelined) leaves the link usable.
TEST(SmtpClient, CarriesManyMessagesOverOneLinkWhenKeptOpen) {
  ClientConfig settings = config();
  settings.keepOpen = true;
  ClientDialogue client(settings, message({"bob@example.net"}));
  play(client, {{"220 smarthost ESMTP\r\n", "EHLO po.example.org\r\n"},
                {"250-smarthost\r\n250 PIPELINING\r\n",
                 "MAIL FROM:<alice@example.org>\r\nRCPT TO:<bob@example.net>\r\nDATA\r\n"},
                {"250 ok\r\n250 ok\r\n354 go\r\n", ""}});
  client.writeData("one\r\n");
  client.endData();
  EXPECT_EQ(client.takeOutput(), "one\r\n.\r\n");
  // Silence is the point here: without keepOpen the same reply would bring out QUIT.
  play(client, {{"250 2.0.0 queued as 1\r\n", ""}});
  ASSERT_EQ(client.step(), ClientDialogue::Step::kReady);
  ASSERT_EQ(client.results().size(), 1u);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kDelivered);

  // Every recipient refused: the pipelined DATA's 554 closes the
  // transaction, not the link.
  client.next(message({"ghost@example.net", "nobody@example.net"}));
  // The empty feed collects the RSET that next() has already queued. MAIL waits for the reply to
  // RSET even though the link can pipeline. EHLO is not repeated, and PIPELINING is remembered
  // from the first transaction.
  play(client,
       {{"", "RSET\r\n"},
        {"250 2.0.0 reset\r\n",
         "MAIL FROM:<alice@example.org>\r\nRCPT TO:<ghost@example.net>\r\n"
         "RCPT TO:<nobody@example.net>\r\nDATA\r\n"},
        {"250 ok\r\n550 5.1.1 no\r\n450 4.2.1 later\r\n554 5.5.1 no valid recipients\r\n", ""}});
  // DATA was answered 554 and not 354, so there is no data to end and the client writes nothing.
  ASSERT_EQ(client.step(), ClientDialogue::Step::kReady);
  // The results now describe this transaction only: two entries, with nothing left over from the
  // first. Each takes its class from its own RCPT reply, 550 or 450.
  ASSERT_EQ(client.results().size(), 2u);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kPermanent);
  EXPECT_EQ(client.results()[1].outcome, Outcome::kTemporary);

  client.next(message({"carol@example.net"}));
  play(client,
       {{"", "RSET\r\n"},
        {"250 ok\r\n", "MAIL FROM:<alice@example.org>\r\nRCPT TO:<carol@example.net>\r\nDATA\r\n"},
        {"250 ok\r\n250 ok\r\n354 go\r\n", ""}});
  client.writeData("three");
  client.endData();
  EXPECT_EQ(client.takeOutput(), "three\r\n.\r\n");
  // A failure after the data is charged to the message and leaves the link ready for another.
  play(client, {{"451 4.3.0 disk trouble\r\n", ""}});
  ASSERT_EQ(client.step(), ClientDialogue::Step::kReady);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kTemporary);
  // Between messages it is the owner who ends the link. QUIT is queued and the dialogue is done at
  // once, without waiting for the server's answer.
  client.finish();
  EXPECT_EQ(client.takeOutput(), "QUIT\r\n");
  EXPECT_EQ(client.step(), ClientDialogue::Step::kDone);
}

// A session that fails between messages (421) ends the link: the message
// it was on fails for now, and the owner opens a new link for the rest.
TEST(SmtpClient, EndsTheKeptLinkWhenTheServerCloses) {
  ClientConfig settings = config();
  settings.keepOpen = true;
  ClientDialogue client(settings, message({"bob@example.net"}));
  // No PIPELINING here, so nothing else is outstanding when MAIL is refused and the client is
  // ready straight away.
  play(client, {{"220 x\r\n", "EHLO po.example.org\r\n"},
                {"250 x\r\n", "MAIL FROM:<alice@example.org>\r\n"},
                {"550 5.7.1 not you\r\n", ""}});
  ASSERT_EQ(client.step(), ClientDialogue::Step::kReady);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kPermanent);
  client.next(message({"carol@example.net"}));
  // The 421 answers RSET, before carol was ever named to the server. Her result must still be
  // filled in, as temporary and with the 421 as its reply, or the owner could not tell that she
  // has to be tried again.
  play(client, {{"", "RSET\r\n"}, {"421 4.3.2 going down\r\n", ""}});
  EXPECT_EQ(client.step(), ClientDialogue::Step::kDone);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kTemporary);
  EXPECT_EQ(client.results()[0].reply.code, 421);
}

// The status a notice gives each recipient: the reply's enhanced code
// when it is one of the reply's own class, else one made of the class.
TEST(SmtpDsn, TakesTheStatusOfTheReplyOnlyWhenItIsWellFormed) {
  // The made-up status is the first digit of the code followed by .0.0. So 550 with 4.1.1 gives
  // 5.0.0, because the classes differ, and 421 with no enhanced code gives 4.0.0.
  const std::pair<Reply, const char*> cases[] = {
      {makeReply(550, "5.1.1", "no such user"), "5.1.1"},
      {makeReply(552, "5.3.4", "too big"), "5.3.4"},
      {makeReply(550, "", "no"), "5.0.0"},
      {makeReply(550, "4.1.1", "class differs"), "5.0.0"},
      {makeReply(554, "5.1.1.1", "too many parts"), "5.0.0"},
      {makeReply(451, "4.4.1", "later"), "4.4.1"},
      {makeReply(421, "", "closing"), "4.0.0"},
  };
  for (const auto& [reply, status] : cases) EXPECT_EQ(dsnStatus(reply), status) << reply.wire();
}

// Joins both dialogues without a socket: what one writes is fed to the other until the client is
// done.
TEST(SmtpClient, HandsAMessageToTheServerDialogueByteForByte) {
  // Appends to a string that belongs to the owner, so the text can still be read after the
  // dialogue has let go of the sink.
  struct Sink : MessageSink {
    explicit Sink(std::string& into) : into_(into) {}
    void write(std::string_view bytes) override { into_.append(bytes); }
    // A single verdict is enough because ghost is refused at RCPT and only bob is left.
    std::vector<Verdict> commit() override { return {Verdict::kOk}; }
    std::string& into_;
  };
  struct Owner : ServerOwner {
    Verdict authenticate(std::string_view user, std::string_view password) override {
      return user == "relay" && password == "pw" ? Verdict::kOk : Verdict::kNotAllowed;
    }
    Verdict checkSender(const Transaction&) override { return Verdict::kOk; }
    Verdict checkRecipient(const Transaction&, const std::string& address) override {
      return address.starts_with("ghost") ? Verdict::kUnknownUser : Verdict::kOk;
    }
    std::unique_ptr<MessageSink> startMessage(const Transaction&) override {
      return std::make_unique<Sink>(received);
    }
    std::string newTraceId() override { return "T1"; }
    std::string received;
  } owner;
  Link link;
  link.hostname = "smarthost";
  // Set on both sides: it lets the server take AUTH, and the client send its password, without
  // TLS.
  link.loopback = true;
  ServerDialogue server(Protocol::kSubmission, link, owner);
  ClientConfig settings = config();
  settings.loopback = true;
  settings.user = "relay";
  settings.password = "pw";
  std::string body;
  for (int i = 0; i < 5000; ++i) body += (i % 3 ? "." : "line ") + std::to_string(i) + "\r\n";
  OutgoingMessage outgoing = message({"bob@example.net", "ghost@example.net"});
  outgoing.size = body.size();
  ClientDialogue client(settings, outgoing);
  // In each round the server's replies go to the client and the client's commands go back. The
  // limit of 20 makes a stalled exchange fail the checks below instead of looping forever.
  for (int rounds = 0; rounds < 20 && client.step() != ClientDialogue::Step::kDone; ++rounds) {
    client.feed(server.takeOutput());
    if (client.step() == ClientDialogue::Step::kSendData) {
      // Pieces of 777 bytes cut lines at odd places, so the encoder has to remember across calls
      // whether it stands at the start of a line.
      for (size_t at = 0; at < body.size(); at += 777) client.writeData(body.substr(at, 777));
      client.endData();
    }
    // Also runs in the round in which the client becomes done, so its QUIT still reaches the
    // server and closed() holds below.
    server.feed(client.takeOutput());
  }
  EXPECT_EQ(owner.received, body);
  EXPECT_EQ(client.results()[0].outcome, Outcome::kDelivered);
  EXPECT_EQ(client.results()[1].outcome, Outcome::kPermanent);
  EXPECT_TRUE(server.closed());
}

}  // namespace
}  // namespace postrix::smtp

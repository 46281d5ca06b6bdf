// The server dialogue, driven through whole LMTP and submission sessions
// against a scripted owner: exact replies, their order under pipelining,
// LMTP's reply per recipient, the message as the sink receives it, and the
// answers to failing sinks, limits and hostile input.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "smtp/Server.h"

namespace postrix::smtp {
namespace {

// What the owner was told and how it answers.
struct Script {
  std::map<std::string, Verdict> recipients;  // others: kOk
  // User to password. A user who is not listed cannot sign in.
  std::map<std::string, std::string> passwords;
  std::map<std::string, std::vector<std::string>> senders;  // user -> addresses
  std::vector<Verdict> commitVerdicts;                      // empty: kOk for each
  // While unset, no write fails.
  std::optional<Verdict> failWriteAfter;  // a sink write beyond failAfterBytes throws this
  size_t failAfterBytes = 0;
  // Throws a std::runtime_error in place of the Refusal, so the verdict above never reaches the
  // dialogue.
  bool throwPlainException = false;
  bool commitLater = false;  // the sink commits outside the dialogue

  // Seen.
  std::string message;
  // The Received header that the dialogue built for the transaction. It comes apart from the
  // message text.
  std::string received;
  // The size of each write, including the one that fails, so tests can check both the chunk size
  // and where writing stopped.
  std::vector<size_t> writes;
  std::vector<std::string> committedFor;
  int commits = 0;
  // Sinks destroyed without a commit() call, which is how an abandoned message shows.
  int sinksDropped = 0;
  std::vector<std::string> authAttempts;
};

// Records what the dialogue does with one message and fails on demand. Everything it sees goes
// into the Script, which outlives it, so a test can look after the sink is gone.
class ScriptedSink : public MessageSink {
 public:
  // Copies the recipients, since commit() needs them later. The text and the write sizes of an
  // earlier message are cleared, so a session with several messages shows the latest one. The
  // counters are kept and add up over the session.
  ScriptedSink(Script& script, const Transaction& transaction)
      : script_(script), recipients_(transaction.recipients) {
    script_.message.clear();
    script_.writes.clear();
    script_.received = transaction.received;
  }
  ~ScriptedSink() override {
    // Being destroyed uncommitted is the only sign that a message was given up. A sink whose
    // commit is left to the owner also counts here if nobody calls commit().
    if (!committed_) ++script_.sinksDropped;
  }
  void write(std::string_view bytes) override {
    // Noted before the failure check, so a failing write is counted as well.
    script_.writes.push_back(bytes.size());
    // Filling up to exactly failAfterBytes still works. With 2048 and writes of 1024 bytes, two
    // succeed and the third throws, leaving the message at 2048 bytes.
    if (script_.failWriteAfter && script_.message.size() + bytes.size() > script_.failAfterBytes) {
      if (script_.throwPlainException) throw std::runtime_error("disk on fire");
      throw Refusal(*script_.failWriteAfter);
    }
    script_.message.append(bytes);
  }
  std::vector<Verdict> commit() override {
    committed_ = true;
    ++script_.commits;
    script_.committedFor = recipients_;
    // Scripted verdicts are returned as they are, without being fitted to the number of
    // recipients. A test must list one for each accepted recipient, in order.
    if (!script_.commitVerdicts.empty()) return script_.commitVerdicts;
    return std::vector<Verdict>(recipients_.size(), Verdict::kOk);
  }
  bool commitsLater() const override { return script_.commitLater; }

 private:
  Script& script_;
  std::vector<std::string> recipients_;
  bool committed_ = false;
};

// Answers the dialogue's questions from the Script. Ids and time are predictable, so replies and
// Received lines can be compared as exact text.
class ScriptedOwner : public ServerOwner {
 public:
  explicit ScriptedOwner(Script& script) : script_(script) {}
  Verdict authenticate(std::string_view user, std::string_view password) override {
    // Recorded before the password is checked, so wrong attempts count too. An empty list proves
    // that the dialogue refused without asking.
    script_.authAttempts.emplace_back(user);
    const auto found = script_.passwords.find(std::string(user));
    return found != script_.passwords.end() && found->second == password ? Verdict::kOk
                                                                         : Verdict::kNotAllowed;
  }
  Verdict checkSender(const Transaction& transaction) override {
    // Looking up a user who is not listed adds an empty entry, so the loop finds nothing and the
    // sender is refused. The LMTP tests script no senders and still get Sender OK, so only the
    // submission tests depend on this answer.
    for (const std::string& address : script_.senders[transaction.user]) {
      if (address == transaction.sender) return Verdict::kOk;
    }
    return Verdict::kNotAllowed;
  }
  Verdict checkRecipient(const Transaction&, const std::string& address) override {
    const auto found = script_.recipients.find(address);
    // Accepts whoever is not listed, so a test names only the recipients it wants refused.
    return found == script_.recipients.end() ? Verdict::kOk : found->second;
  }
  std::unique_ptr<MessageSink> startMessage(const Transaction& transaction) override {
    return std::make_unique<ScriptedSink>(script_, transaction);
  }
  // Incremented first, so the ids run T1, T2, T3 within one owner. A test can tell from the number
  // how many ids were handed out.
  std::string newTraceId() override { return "T" + std::to_string(++traces_); }
  std::time_t now() override { return 1798191494; }  // Fri, 25 Dec 2026 09:38:14 +0000

 private:
  Script& script_;
  int traces_ = 0;
};

// A local peer without a name and without TLS. Submission tests use it too when they want AUTH
// without a handshake, which loopback allows.
Link lmtpLink() {
  Link link;
  link.hostname = "po.example.org";
  link.peerAddress = "127.0.0.1";
  link.loopback = true;
  return link;
}

// A peer from outside, with a name and with TLS on offer. Submission over it must go through
// STARTTLS before AUTH.
Link remoteLink() {
  Link link;
  link.hostname = "po.example.org";
  link.peerAddress = "192.0.2.7";
  link.peerName = "client.example.net";
  link.tlsAvailable = true;
  return link;
}

// A session: feeds bytes (whole, or one byte at a time) and collects replies.
struct Session {
  Session(Protocol protocol, Link link, ServerLimits limits = {})
      : owner(script), dialogue(protocol, std::move(link), owner, limits) {}
  // Returns what was written since the last take, so the greeting would be mixed into the first
  // reply. Tests that compare exact replies take the greeting first.
  std::string send(std::string_view bytes, bool byteByByte = false) {
    if (byteByByte) {
      for (const char c : bytes) dialogue.feed(std::string_view(&c, 1));
    } else {
      dialogue.feed(bytes);
    }
    return dialogue.takeOutput();
  }
  // The order of these three members matters. The owner keeps a reference to the script and the
  // dialogue is given the owner, so they are built in this order and destroyed in reverse. A sink
  // still held when the dialogue ends can then write to the script from its destructor.
  Script script;
  ScriptedOwner owner;
  ServerDialogue dialogue;
};

// What LHLO answers with default limits on lmtpLink(). The SIZE is 50 * 1024 * 1024 = 52428800,
// and neither STARTTLS nor AUTH is listed.
const char kLhloReply[] =
    "250-po.example.org\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250-8BITMIME\r\n"
    "250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n250 HELP\r\n";

// Walks through a whole LMTP session. Each refused recipient gets its own reply at RCPT and leaves
// the transaction open for the others.
TEST(LmtpDialogue, DeliversWithOneReplyPerRecipientAfterTheCommit) {
  Session session(Protocol::kLmtp, lmtpLink());
  session.script.recipients["ghost@example.org"] = Verdict::kUnknownUser;
  session.script.recipients["closed-list@example.org"] = Verdict::kNotAllowed;
  session.script.recipients["full@example.org"] = Verdict::kInsufficientStorage;
  // Two verdicts for five RCPTs, because only alice and bob are accepted. They are matched in the
  // order of acceptance, so the mailbox that is full is bob's.
  session.script.commitVerdicts = {Verdict::kOk, Verdict::kMailboxFull};
  EXPECT_EQ(session.dialogue.takeOutput(), "220 po.example.org LMTP ready\r\n");
  EXPECT_EQ(session.send("LHLO mx.example.org\r\n"), kLhloReply);
  EXPECT_EQ(session.send("MAIL FROM:<jane@example.net> SIZE=40 BODY=8BITMIME\r\n"),
            "250 2.1.0 Sender OK\r\n");
  EXPECT_EQ(session.send("RCPT TO:<alice@example.org>\r\n"), "250 2.1.5 Recipient OK\r\n");
  EXPECT_EQ(session.send("RCPT TO:<ghost@example.org>\r\n"),
            "550 5.1.1 <ghost@example.org> No such user here\r\n");
  EXPECT_EQ(session.send("RCPT TO:<closed-list@example.org>\r\n"),
            "550 5.7.1 <closed-list@example.org> Delivery not authorized\r\n");
  EXPECT_EQ(session.send("RCPT TO:<full@example.org>\r\n"),
            "452 4.3.1 <full@example.org> Insufficient system storage\r\n");
  EXPECT_EQ(session.send("RCPT TO:<bob@example.org>\r\n"), "250 2.1.5 Recipient OK\r\n");
  EXPECT_EQ(session.send("DATA\r\n"), "354 End data with <CR><LF>.<CR><LF>\r\n");
  // LMTP answers the end of data once for each accepted recipient. One message can thus be
  // delivered to alice and deferred for bob, and the three refused at RCPT are not answered again.
  EXPECT_EQ(session.send("Subject: hi\r\n\r\n..leading dot\r\n.\r\n"),
            "250 2.0.0 <alice@example.org> Delivered as T1\r\n"
            "452 4.2.2 <bob@example.org> Mailbox full\r\n");
  // One of the two leading dots is gone, and the Received header is not part of these bytes.
  EXPECT_EQ(session.script.message, "Subject: hi\r\n\r\n.leading dot\r\n");
  EXPECT_EQ(session.script.committedFor,
            (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
  EXPECT_EQ(session.script.received,
            "Received: from mx.example.org ([127.0.0.1])\r\n"
            "\tby po.example.org (Postrix) with LMTP id T1; Fri, 25 Dec 2026 09:38:14 +0000\r\n");
  // The transaction is over: a new one starts clean.
  EXPECT_EQ(session.send("RCPT TO:<alice@example.org>\r\n"), "503 5.5.1 Need MAIL before RCPT\r\n");
  // The command after QUIT is read in the same feed but gets no reply, because the session is
  // already over.
  EXPECT_EQ(session.send("QUIT\r\nNOOP\r\n"), "221 2.0.0 po.example.org closing connection\r\n");
  EXPECT_TRUE(session.dialogue.closed());
}

// The same pipelined session gives the same replies, in command order,
// whether it arrives in one write or one byte at a time.
TEST(LmtpDialogue, AnswersPipelinedCommandsInOrderHoweverTheBytesAreCut) {
  // The whole session from LHLO to QUIT, including message text, is sent without waiting for any
  // reply. The server must notice by itself where commands turn into data and back again.
  const std::string input =
      "LHLO mx\r\nMAIL FROM:<>\r\nRCPT TO:<a@example.org>\r\nRCPT TO:<ghost@example.org>\r\n"
      "RCPT TO:<b@example.org>\r\nDATA\r\nline one\r\n.\r\nNOOP\r\nQUIT\r\n";
  const std::string expected =
      std::string("220 po.example.org LMTP ready\r\n") + kLhloReply +
      "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"
      "550 5.1.1 <ghost@example.org> No such user here\r\n250 2.1.5 Recipient OK\r\n"
      "354 End data with <CR><LF>.<CR><LF>\r\n"
      "250 2.0.0 <a@example.org> Delivered as T1\r\n250 2.0.0 <b@example.org> Delivered as T1\r\n"
      "250 2.0.0 OK\r\n221 2.0.0 po.example.org closing connection\r\n";
  // A session for each way, since both must start from the greeting and give out T1.
  for (const bool byteByByte : {false, true}) {
    Session session(Protocol::kLmtp, lmtpLink());
    session.script.recipients["ghost@example.org"] = Verdict::kUnknownUser;
    std::string replies = session.dialogue.takeOutput();
    replies += session.send(input, byteByByte);
    EXPECT_EQ(replies, expected) << (byteByByte ? "byte by byte" : "in one write");
    EXPECT_EQ(session.script.message, "line one\r\n");
  }
}

// A sink that commits later: at the message's end the dialogue answers
// nothing more and holds what follows until the owner hands it the
// verdicts; then it answers them and goes on, in order, with the held
// bytes, which may end another message that waits in turn. The dialogue
// never calls commit() itself. BDAT's last chunk waits alike.
TEST(LmtpDialogue, WaitsForTheOwnersCommitHoldingWhatFollows) {
  // Three messages in one stream, two with DATA and one with BDAT, each ending at a point where
  // the dialogue must pause. "three\r\n" is 7 bytes, as BDAT declares.
  const std::string input =
      "LHLO mx\r\nMAIL FROM:<>\r\nRCPT TO:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n"
      "DATA\r\none\r\n.\r\nMAIL FROM:<>\r\nRCPT TO:<a@example.org>\r\nDATA\r\ntwo\r\n.\r\n"
      "MAIL FROM:<>\r\nRCPT TO:<b@example.org>\r\nBDAT 7 LAST\r\nthree\r\nNOOP\r\n";
  // Ends at the first 354. The end of the first message is already in the input, but its replies
  // depend on verdicts that have not come yet.
  const std::string start = std::string("220 po.example.org LMTP ready\r\n") + kLhloReply +
                            "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"
                            "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n";
  for (const bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "in one write");
    Session session(Protocol::kLmtp, lmtpLink());
    session.script.commitLater = true;
    std::string replies = session.dialogue.takeOutput() + session.send(input, byteByByte);
    EXPECT_EQ(replies, start);
    // Non-null while a message waits for its verdicts. It becomes null again only when nothing is
    // waiting, as checked at the end.
    ASSERT_NE(session.dialogue.committing(), nullptr);
    EXPECT_EQ(session.script.message, "one\r\n");
    // Queued behind the two messages and the NOOP still held. Its 221 appears as the very last
    // reply.
    EXPECT_EQ(session.send("QUIT\r\n"), "");  // held too

    // Two recipients, two verdicts. The held bytes are then processed inside this call up to the
    // end of the second message, so the output holds the replies to the first message followed by
    // the next envelope and its 354.
    session.dialogue.committed({Verdict::kOk, Verdict::kMailboxFull});
    EXPECT_EQ(session.dialogue.takeOutput(),
              "250 2.0.0 <a@example.org> Delivered as T1\r\n"
              "452 4.2.2 <b@example.org> Mailbox full\r\n"
              "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n"
              "354 End data with <CR><LF>.<CR><LF>\r\n");
    ASSERT_NE(session.dialogue.committing(), nullptr);
    EXPECT_EQ(session.script.message, "two\r\n");

    // The second message has one recipient and no verdict for it. The reply is 451 and not
    // success, so the sender keeps the message and tries again.
    session.dialogue.committed({});  // a missing verdict is a temporary failure
    EXPECT_EQ(session.dialogue.takeOutput(),
              "451 4.3.0 <a@example.org> Local error in processing\r\n"
              "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n");
    ASSERT_NE(session.dialogue.committing(), nullptr);
    EXPECT_EQ(session.script.message, "three\r\n");

    // T3 shows that each message took an id of its own. With nothing left to wait for, the held
    // NOOP and QUIT are answered in the same call.
    session.dialogue.committed({Verdict::kOk});
    EXPECT_EQ(session.dialogue.takeOutput(),
              "250 2.0.0 <b@example.org> Delivered as T3\r\n250 2.0.0 OK\r\n"
              "221 2.0.0 po.example.org closing connection\r\n");
    EXPECT_EQ(session.dialogue.committing(), nullptr);
    EXPECT_TRUE(session.dialogue.closed());
    // The sink's commit() is left to the owner, and this test passes verdicts without calling it.
    EXPECT_EQ(session.script.commits, 0);
  }
}

// A sink that fails mid-message: the rest is read to the end of data and
// every recipient is answered the failure; nothing is committed.
TEST(LmtpDialogue, AnswersASinkFailingMidDataForEveryRecipient) {
  struct Case {
    const char* name;
    Verdict verdict;
    bool plainException;
    // A printf format; %s takes the address of each recipient in turn.
    const char* reply;
  };
  const Case cases[] = {
      {"disk full", Verdict::kInsufficientStorage, false,
       "452 4.3.1 <%s> Insufficient system storage"},
      {"storage fault", Verdict::kTemporaryFailure, false,
       "451 4.3.0 <%s> Local error in processing"},
      {"unexpected exception", Verdict::kTemporaryFailure, true,
       "451 4.3.0 <%s> Local error in processing"},
  };
  for (const Case& c : cases) {
    // A chunk of 1024 bytes and a failure beyond 2048 place the error at the third write, long
    // before the end of the 100 KB body.
    ServerLimits limits;
    limits.sinkChunk = 1024;
    Session session(Protocol::kLmtp, lmtpLink(), limits);
    session.script.failWriteAfter = c.verdict;
    session.script.failAfterBytes = 2048;
    session.script.throwPlainException = c.plainException;
    session.dialogue.takeOutput();
    session.send(
        "LHLO mx\r\nMAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nRCPT "
        "TO:<b@x.org>\r\nDATA\r\n");
    std::string body;
    while (body.size() < 100 * 1024) body += std::string(98, 'x') + "\r\n";
    // The sink has failed by now, yet nothing may be said. The client is still sending data and
    // expects a reply only after the final dot.
    std::string replies = session.send(body.substr(0, 50 * 1024));
    EXPECT_EQ(replies, "") << c.name;
    // The NOOP after the dot is answered normally, which shows that the rest of the body was read
    // as data and not taken for commands.
    replies = session.send(body.substr(50 * 1024) + ".\r\nNOOP\r\n");
    std::string expected;
    for (const char* who : {"a@x.org", "b@x.org"}) {
      char line[128];
      std::snprintf(line, sizeof line, c.reply, who);
      expected += std::string(line) + "\r\n";
    }
    EXPECT_EQ(replies, expected + "250 2.0.0 OK\r\n") << c.name;
    EXPECT_EQ(session.script.commits, 0) << c.name;
    // The failed sink is destroyed without a commit, so no part of the message is kept.
    EXPECT_EQ(session.script.sinksDropped, 1) << c.name;
    // Two writes that succeed and the one that throws; the rest of the body is discarded without
    // calling the sink again.
    EXPECT_EQ(session.script.writes.size(), 3u) << c.name << ": writes stop at the failure";
  }
}

// The message reaches the sink in bounded chunks, never whole.
TEST(LmtpDialogue, StreamsALargeMessageToTheSinkInChunks) {
  ServerLimits limits;
  limits.sinkChunk = 4096;
  Session session(Protocol::kLmtp, lmtpLink(), limits);
  session.dialogue.takeOutput();
  session.send("LHLO mx\r\nMAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nDATA\r\n");
  std::string message;
  // Each seventh line begins with a dot, so stuffing and its removal happen all through the
  // message.
  for (int i = 0; i < 20000; ++i)
    message += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + "\r\n";
  // Dot-stuffed as a client sends it.
  std::string stuffed;
  // Works line by line and doubles a leading dot. The search cannot come up empty because each
  // line of the message ends with CRLF.
  for (size_t start = 0; start < message.size();) {
    const size_t end = message.find("\r\n", start) + 2;
    if (message[start] == '.') stuffed += '.';
    stuffed += message.substr(start, end - start);
    start = end;
  }
  // Reads of 1500 bytes match neither the lines nor the 4096 byte chunks, so lines are split
  // across feeds.
  for (size_t at = 0; at < stuffed.size(); at += 1500) session.send(stuffed.substr(at, 1500));
  EXPECT_EQ(session.send(".\r\n"), "250 2.0.0 <a@x.org> Delivered as T1\r\n");
  EXPECT_EQ(session.script.message, message);
  for (const size_t size : session.script.writes) EXPECT_LE(size, 4096u);
  // Together with the bound above, this shows that the message really was spread over many writes.
  EXPECT_GT(session.script.writes.size(), message.size() / 4096);
}

// However much one read brings, it is decoded a chunk at a time: the sink
// gets the message exactly, dots taken off where a chunk's edge cuts a line,
// over DATA and over BDAT alike.
TEST(LmtpDialogue, DecodesAReadOfManyChunksOneChunkAtATime) {
  // The text length runs from 0 to 49, so there are empty lines and lines that are only a dot. The
  // very first line is ".\r\n", which would end the data if it were not stuffed.
  std::string message;
  for (int i = 0; i < 3000; ++i)
    message += (i % 3 == 0 ? "." : "") + std::string(i % 50, 'x') + "\r\n";
  std::string stuffed;
  for (size_t start = 0; start < message.size();) {
    const size_t end = message.find("\r\n", start) + 2;
    if (message[start] == '.') stuffed += '.';
    stuffed += message.substr(start, end - start);
    start = end;
  }
  for (const bool bdat : {false, true}) {
    SCOPED_TRACE(bdat ? "BDAT" : "DATA");
    ServerLimits limits;
    limits.sinkChunk = 1000;
    Session session(Protocol::kLmtp, lmtpLink(), limits);
    session.dialogue.takeOutput();
    const std::string start = "LHLO mx\r\nMAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\n";
    // The whole session goes in with one feed, so the dialogue has to cut it into chunks itself.
    // BDAT sends the raw text with its exact length, while DATA sends the stuffed form and the
    // final dot. Both must give the sink the same message.
    const std::string reply =
        session.send(bdat ? start + "BDAT " + std::to_string(message.size()) + " LAST\r\n" + message
                          : start + "DATA\r\n" + stuffed + ".\r\nNOOP\r\n");
    // The replies to LHLO, MAIL and RCPT come first in this string, so only its end is compared.
    EXPECT_TRUE(reply.ends_with(bdat ? "250 2.0.0 <a@x.org> Delivered as T1\r\n"
                                     : "250 2.0.0 <a@x.org> Delivered as T1\r\n250 2.0.0 OK\r\n"))
        << reply;
    EXPECT_EQ(session.script.message, message);
    for (const size_t size : session.script.writes) EXPECT_LE(size, 1000u);
  }
}

// The limit is applied twice: to the size that MAIL declares and to the bytes that really arrive.
TEST(LmtpDialogue, RefusesMessagesOverTheSizeLimit) {
  ServerLimits limits;
  limits.maxMessage = 1000;
  Session session(Protocol::kLmtp, lmtpLink(), limits);
  session.dialogue.takeOutput();
  session.send("LHLO mx\r\n");
  // One byte over the limit is refused before any data is sent. No transaction is left open, so
  // the next MAIL is accepted.
  EXPECT_EQ(session.send("MAIL FROM:<j@example.net> SIZE=1001\r\n"),
            "552 5.3.4 Message size exceeds fixed maximum message size\r\n");
  // Declared small, sent large: refused after the end of data.
  session.send(
      "MAIL FROM:<j@example.net> SIZE=10\r\nRCPT TO:<a@x.org>\r\nRCPT TO:<b@x.org>\r\nDATA\r\n");
  // The 1202 bytes are read to the final dot before the refusal, which is then given once for each
  // recipient.
  EXPECT_EQ(session.send(std::string(1200, 'y') + "\r\n.\r\n"),
            "552 5.3.4 <a@x.org> Message size exceeds fixed maximum message size\r\n"
            "552 5.3.4 <b@x.org> Message size exceeds fixed maximum message size\r\n");
  EXPECT_EQ(session.script.commits, 0);
  // The sink must not be handed more than the limit, even though the client went on sending.
  EXPECT_LE(session.script.message.size(), 1000u);
}

// Lines end with CRLF; a lone LF neither ends a command nor, inside DATA,
// the message ("\n.\n" is no end of data), and such a message is refused.
TEST(LmtpDialogue, HoldsLinesToCrlfAndToTheirLength) {
  ServerLimits limits;
  // Separate limits for commands and for message lines. Both are small here so that short inputs
  // can exceed them.
  limits.maxLine = 100;
  limits.maxDataLine = 200;
  Session session(Protocol::kLmtp, lmtpLink(), limits);
  session.dialogue.takeOutput();
  // The long line is thrown away up to its CRLF and answered once, and the NOOP after it is read
  // as a command of its own.
  EXPECT_EQ(session.send("NOOP " + std::string(200, 'z') + "\r\nNOOP\r\n"),
            "500 5.5.2 Line too long\r\n250 2.0.0 OK\r\n");
  // A bare LF is answered at once, without waiting for a CRLF that might never come.
  EXPECT_EQ(session.send("NOOP\n"),
            "500 5.5.2 Syntax error: lines end with CRLF, not a bare LF\r\n");
  session.send("LHLO mx\r\nMAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nDATA\r\n");
  // LF, dot, LF does not end the message, so the MAIL line after it is only text and gets no
  // reply. Were it taken for the end, the rest of a message could act as commands.
  EXPECT_EQ(session.send("smuggled\n.\nMAIL FROM:<evil@example.net>\r\n"), "");
  // This is the real end of data. The message is refused for the bare LFs seen earlier, and the
  // session goes on.
  EXPECT_EQ(session.send("\r\n.\r\n"),
            "550 5.6.0 <a@x.org> Message refused: lines must end with CRLF\r\n");
  session.send("MAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nDATA\r\n");
  // 201 bytes is one more than maxDataLine. The refusal again comes only after the end of data.
  EXPECT_EQ(session.send(std::string(201, 'w') + "\r\n.\r\n"),
            "550 5.6.0 <a@x.org> Message refused: a line longer than 200 bytes\r\n");
  EXPECT_EQ(session.script.commits, 0);
}

// The replies to commands out of sequence and to the commands that only
// answer; too many errors close the session.
TEST(LmtpDialogue, AnswersEachCommandInAndOutOfSequence) {
  // The rows share one session, so their order matters. A refused MAIL leaves no transaction,
  // which is why the plain MAIL after several refusals succeeds and the one after that is told the
  // sender is set. DATA gives 554 because the only RCPT before it was refused. RSET then makes the
  // next RCPT lack a MAIL.
  const struct {
    const char* input;
    const char* reply;
  } cases[] = {
      {"MAIL FROM:<j@example.net>", "503 5.5.1 Send LHLO first"},
      {"BDAT 0 LAST", "503 5.5.1 Send LHLO first"},
      {"EHLO mx", "500 5.5.1 Command unrecognized: LMTP greets with LHLO"},
      {"LHLO mx", nullptr},
      {"RCPT TO:<a@x.org>", "503 5.5.1 Need MAIL before RCPT"},
      {"DATA", "503 5.5.1 Need MAIL command"},
      {"MAIL FROM:<j@example.net> RET=HDRS", "555 5.5.4 Unsupported parameter RET"},
      {"MAIL FROM:<j@example.net> BODY=BINARYMIME", "555 5.5.4 Unsupported BODY type"},
      {"MAIL FROM:<j@example.net> SIZE=1 SIZE=2", "501 5.5.4 Parameter SIZE given twice"},
      {"MAIL FROM:<jöe@example.net>", "553 5.6.7 Non-ASCII address needs SMTPUTF8"},
      {"MAIL FROM:<j@example.net>", "250 2.1.0 Sender OK"},
      {"MAIL FROM:<j@example.net>", "503 5.5.1 Sender already specified"},
      {"RCPT TO:<a@x.org> NOTIFY=NEVER", "555 5.5.4 Unsupported parameter NOTIFY"},
      {"DATA", "554 5.5.1 No valid recipients"},
      {"RCPT TO:<Postmaster>", "250 2.1.5 Recipient OK"},
      {"VRFY alice", "252 2.0.0 Cannot VRFY user, but will accept message and attempt delivery"},
      {"EXPN team", "502 5.5.1 EXPN not available"},
      {"HELP", "214 2.0.0 Commands: LHLO MAIL RCPT DATA BDAT RSET NOOP QUIT VRFY HELP"},
      {"AUTH PLAIN", "502 5.5.1 Command not implemented"},
      {"STARTTLS", "454 4.7.0 TLS not available"},
      {"RSET", "250 2.0.0 OK"},
      {"RCPT TO:<a@x.org>", "503 5.5.1 Need MAIL before RCPT"},
      {"FROB", "500 5.5.1 Command unrecognized"},
      {"RCPT TO:a@x.org", "501 5.5.4 Syntax: RCPT TO:<address>"},
  };
  Session session(Protocol::kLmtp, lmtpLink());
  session.dialogue.takeOutput();
  for (const auto& c : cases) {
    const std::string replies = session.send(std::string(c.input) + "\r\n");
    // The LHLO row has no reply to compare. It is there only to move the session on, and its text
    // is checked elsewhere.
    if (c.reply) {
      EXPECT_EQ(replies, std::string(c.reply) + "\r\n") << c.input;
    }
  }
  ServerLimits limits;
  // The third error still gets its own 500, then the 421 follows and the session closes. The NOOP
  // sent along with them never gets a 250.
  limits.maxErrors = 3;
  Session strict(Protocol::kLmtp, lmtpLink(), limits);
  strict.dialogue.takeOutput();
  EXPECT_EQ(strict.send("FROB\r\nFROB\r\nFROB\r\nNOOP\r\n"),
            "500 5.5.1 Command unrecognized\r\n500 5.5.1 Command unrecognized\r\n"
            "500 5.5.1 Command unrecognized\r\n"
            "421 4.7.0 po.example.org Too many errors, closing connection\r\n");
  EXPECT_TRUE(strict.dialogue.closed());
}

// BDAT counts bytes and does not look for a dot, so the dialogue must keep exact track of where a
// chunk ends and commands begin again.
TEST(LmtpDialogue, TakesChunkedMessagesWithBdat) {
  Session session(Protocol::kLmtp, lmtpLink());
  session.dialogue.takeOutput();
  session.send("LHLO mx\r\n");
  // A chunk with no transaction is read and dropped, then refused; the
  // bytes after it are the next command.
  EXPECT_EQ(session.send("BDAT 12\r\nRSET\r\nQUIT\r\nNOOP\r\n"),
            "503 5.5.1 Need MAIL command\r\n250 2.0.0 OK\r\n");
  session.send("MAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nRCPT TO:<b@x.org>\r\n");
  // "Subject: " is 9 of the 12 bytes announced, so there is no reply yet. The next feed starts
  // with the 3 that are missing.
  EXPECT_EQ(session.send("BDAT 12\r\nSubject: "), "");
  EXPECT_EQ(session.send("x\r\nBDAT 12 LAST\r\n\r\n.body.\r\n\r\n"),
            "250 2.0.0 12 octets received\r\n"
            "250 2.0.0 <a@x.org> Delivered as T1\r\n250 2.0.0 <b@x.org> Delivered as T1\r\n");
  // The line ".body." keeps its leading dot, since BDAT data is not stuffed. Both chunks reach the
  // sink as one message.
  EXPECT_EQ(session.script.message, "Subject: x\r\n\r\n.body.\r\n\r\n");
  session.send("MAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\n");
  // The chunk ends in the middle of a line. This is allowed, because a later chunk might continue
  // it.
  EXPECT_EQ(session.send("BDAT 3\r\nabc"), "250 2.0.0 3 octets received\r\n");
  // The two ways of sending a message cannot be mixed. The refusal leaves the transaction as it
  // was, so BDAT can still finish it.
  EXPECT_EQ(session.send("DATA\r\n"), "503 5.5.1 DATA not allowed after BDAT\r\n");
  // An empty last chunk ends the message. Only now is it certain that "abc" will never get its
  // CRLF, so the message is refused at this point.
  EXPECT_EQ(session.send("BDAT 0 LAST\r\n"),
            "550 5.6.0 <a@x.org> Message refused: lines must end with CRLF\r\n");
}

// SMTPUTF8 (RFC 6531): UTF-8 addresses only with the parameter, and the
// protocol named for it in the Received line.
TEST(LmtpDialogue, TakesUtf8AddressesUnderSmtputf8) {
  Session session(Protocol::kLmtp, lmtpLink());
  session.dialogue.takeOutput();
  session.send("LHLO mx\r\n");
  // The parameter given with MAIL covers the whole transaction: the recipient below is not ASCII
  // either and needs no parameter of its own.
  EXPECT_EQ(session.send("MAIL FROM:<jöe@exämple.net> SMTPUTF8\r\n"), "250 2.1.0 Sender OK\r\n");
  EXPECT_EQ(session.send("RCPT TO:<zoë@example.org>\r\nDATA\r\nhi\r\n.\r\n"),
            "250 2.1.5 Recipient OK\r\n354 End data with <CR><LF>.<CR><LF>\r\n"
            "250 2.0.0 <zoë@example.org> Delivered as T1\r\n");
  // This transaction has a single recipient, and the line names it in a "for" clause. The sessions
  // with two recipients show no such clause.
  EXPECT_EQ(session.script.received,
            "Received: from mx ([127.0.0.1])\r\n"
            "\tby po.example.org (Postrix) with UTF8LMTP id T1\r\n"
            "\tfor <zoë@example.org>; Fri, 25 Dec 2026 09:38:14 +0000\r\n");
}

// The Received line shows the client as it named itself, but nothing the
// client sends can close its comment or its clause, and the peer's DNS
// name only when it is one.
TEST(LmtpDialogue, ShowsTheClientInTheReceivedLineWithoutBreakingIt) {
  // In the second row each of ( ) ; and " becomes an underscore, so x(y);z"w turns into x_y__z_w.
  // A peer name that is no host name is left out and only the address is shown. An IPv6 address
  // gets its tag, and with neither name nor address there are no parentheses at all.
  const struct {
    const char* helo;
    const char* peerName;
    const char* peerAddress;
    const char* from;
  } cases[] = {
      {"mx.example.net", "mx.example.net", "192.0.2.1",
       "Received: from mx.example.net (mx.example.net [192.0.2.1])\r\n"},
      {"x(y);z\"w", "", "192.0.2.1", "Received: from x_y__z_w ([192.0.2.1])\r\n"},
      {"mx", "not a name!", "::1", "Received: from mx ([IPv6:::1])\r\n"},
      {"mx", "", "", "Received: from mx\r\n"},
  };
  for (const auto& c : cases) {
    Link link = lmtpLink();
    link.peerName = c.peerName;
    link.peerAddress = c.peerAddress;
    Session session(Protocol::kLmtp, link);
    // An empty message is enough, because the header is built when the sink is created.
    session.send("LHLO " + std::string(c.helo) +
                 "\r\nMAIL FROM:<>\r\nRCPT TO:<a@x.org>\r\nDATA\r\n.\r\n");
    // Compares only the first line of the header, up to and including its CRLF; the lines after it
    // do not depend on these cases.
    EXPECT_EQ(session.script.received.substr(0, session.script.received.find("\r\n") + 2), c.from)
        << c.helo;
  }
}

// Submission (RFC 6409) off loopback: STARTTLS first, AUTH only over TLS,
// MAIL only after AUTH, and the sender must be the user's own.
TEST(SubmissionDialogue, RequiresTlsThenAuthThenTheUsersOwnSender) {
  Session session(Protocol::kSubmission, remoteLink());
  session.script.passwords["alice"] = "secret";
  session.script.senders["alice"] = {"alice@example.org"};
  EXPECT_EQ(session.dialogue.takeOutput(), "220 po.example.org ESMTP ready\r\n");
  // STARTTLS is offered and AUTH is not, so a client is not invited to send a password in the
  // clear. After the handshake the two change places.
  EXPECT_EQ(session.send("EHLO laptop\r\n"),
            "250-po.example.org\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250-8BITMIME\r\n"
            "250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n250-STARTTLS\r\n"
            "250 HELP\r\n");
  EXPECT_EQ(session.send("MAIL FROM:<alice@example.org>\r\n"),
            "530 5.7.0 Must issue a STARTTLS command first\r\n");
  // The credentials are correct and still refused. The check below shows that the owner was not
  // even asked.
  EXPECT_EQ(session.send("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"),
            "538 5.7.11 Encryption required for requested authentication mechanism\r\n");
  EXPECT_TRUE(session.script.authAttempts.empty());
  // Bytes pipelined after STARTTLS are dropped, never read after the handshake.
  EXPECT_EQ(session.send("STARTTLS\r\nMAIL FROM:<alice@example.org>\r\n"),
            "220 2.0.0 Ready to start TLS\r\n");
  // The dialogue now waits for the owner to do the handshake. Until tlsStarted() is called,
  // whatever it is fed is dropped without a reply, as the NOOP shows.
  EXPECT_TRUE(session.dialogue.wantsTls());
  EXPECT_EQ(session.send("NOOP\r\n"), "");
  session.dialogue.tlsStarted();
  // TLS starts the session afresh: the earlier EHLO no longer counts and must be repeated. The
  // MAIL piped in after STARTTLS left no trace either.
  EXPECT_EQ(session.send("MAIL FROM:<alice@example.org>\r\n"), "503 5.5.1 Send EHLO first\r\n");
  EXPECT_EQ(session.send("EHLO laptop\r\n"),
            "250-po.example.org\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250-8BITMIME\r\n"
            "250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n250-CHUNKING\r\n250-AUTH PLAIN LOGIN\r\n"
            "250 HELP\r\n");
  // Encryption alone is not enough; MAIL is refused again, this time for lack of a user.
  EXPECT_EQ(session.send("MAIL FROM:<alice@example.org>\r\n"),
            "530 5.7.0 Authentication required\r\n");
  // "\0alice\0secret", as an initial response.
  EXPECT_EQ(session.send("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"),
            "235 2.7.0 Authentication successful\r\n");
  EXPECT_EQ(session.send("AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"),
            "503 5.5.1 Already authenticated\r\n");
  // The user is signed in, but bob's address is not on alice's list. The refused MAIL opens no
  // transaction, so the next one succeeds.
  EXPECT_EQ(session.send("MAIL FROM:<bob@example.org>\r\n"),
            "553 5.7.1 <bob@example.org>: Sender address not owned by the user\r\n");
  // Submission answers the end of data once for the whole message, even with two recipients, where
  // LMTP would answer twice.
  EXPECT_EQ(session.send("MAIL FROM:<alice@example.org>\r\nRCPT TO:<x@example.net>\r\n"
                         "RCPT TO:<y@example.net>\r\nDATA\r\nhello\r\n.\r\n"),
            "250 2.1.0 Sender OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
            "354 End data with <CR><LF>.<CR><LF>\r\n250 2.0.0 Message accepted as T1\r\n");
  // The protocol name ESMTPSA records that both TLS and authentication were in use, and the
  // comment now shows the peer's name as well as its address.
  EXPECT_EQ(
      session.script.received,
      "Received: from laptop (client.example.net [192.0.2.7])\r\n"
      "\tby po.example.org (Postrix) with ESMTPSA id T1; Fri, 25 Dec 2026 09:38:14 +0000\r\n");
}

TEST(SubmissionDialogue, SignsInWithPlainOrLoginAndRefusesBadCredentials) {
  // Each case is one exchange, line by line, where a 334 asks for another response. An exchange
  // that fails or is cancelled returns to command mode: after the response that is too long, NOOP
  // is answered as a command and not taken for a password.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> steps;  // line sent, replies
  } cases[] = {
      {"PLAIN after an empty challenge",
       {{"AUTH PLAIN", "334 \r\n"},
        {"AGFsaWNlAHNlY3JldA==", "235 2.7.0 Authentication successful\r\n"}}},
      {"PLAIN naming itself as authorization id",
       {{"AUTH PLAIN YWxpY2UAYWxpY2UAc2VjcmV0", "235 2.7.0 Authentication successful\r\n"}}},
      {"LOGIN",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
        {"YWxpY2U=", "334 UGFzc3dvcmQ6\r\n"},
        {"c2VjcmV0", "235 2.7.0 Authentication successful\r\n"}}},
      {"LOGIN with the user as initial response",
       {{"AUTH LOGIN YWxpY2U=", "334 UGFzc3dvcmQ6\r\n"},
        {"c2VjcmV0", "235 2.7.0 Authentication successful\r\n"}}},
      {"a wrong password",
       {{"AUTH PLAIN AGFsaWNlAHdyb25n", "535 5.7.8 Authentication credentials invalid\r\n"}}},
      {"acting as another user",
       {{"AUTH PLAIN Ym9iAGFsaWNlAHNlY3JldA==",
         "535 5.7.8 Authentication credentials invalid\r\n"}}},
      {"cancelled",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {"*", "501 5.7.0 Authentication cancelled\r\n"}}},
      {"not base64", {{"AUTH PLAIN", "334 \r\n"}, {"%%%", "501 5.5.2 Cannot decode response\r\n"}}},
      {"a response over the line limit, which ends the exchange",
       {{"AUTH PLAIN", "334 \r\n"},
        {std::string(13000, 'A'), "500 5.5.2 Line too long\r\n"},
        {"NOOP", "250 2.0.0 OK\r\n"}}},
      {"an unknown mechanism",
       {{"AUTH CRAM-MD5", "504 5.5.4 Unrecognized authentication type\r\n"}}},
  };
  // A new session for each case, so a failed sign-in cannot count towards the limit in another
  // case.
  for (const auto& c : cases) {
    Link link = lmtpLink();  // loopback: AUTH without TLS
    Session session(Protocol::kSubmission, link);
    session.script.passwords["alice"] = "secret";
    session.dialogue.takeOutput();
    session.send("EHLO laptop\r\n");
    for (const auto& [line, replies] : c.steps) {
      EXPECT_EQ(session.send(line + "\r\n"), replies) << c.name << ": " << line;
    }
  }
  Session session(Protocol::kSubmission, lmtpLink());
  session.script.passwords["alice"] = "secret";
  session.dialogue.takeOutput();
  session.send("EHLO laptop\r\n");
  // Four attempts in one write. The third wrong password closes the session, so the fourth is
  // never tried although its credentials are right, and the owner has seen exactly three.
  EXPECT_EQ(session.send("AUTH PLAIN AGFsaWNlAHdyb25n\r\nAUTH PLAIN AGFsaWNlAHdyb25n\r\n"
                         "AUTH PLAIN AGFsaWNlAHdyb25n\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n"),
            "535 5.7.8 Authentication credentials invalid\r\n"
            "535 5.7.8 Authentication credentials invalid\r\n"
            "535 5.7.8 Authentication credentials invalid\r\n"
            "421 4.7.0 po.example.org Too many failed authentications, closing connection\r\n");
  EXPECT_TRUE(session.dialogue.closed());
  EXPECT_EQ(session.script.authAttempts.size(), 3u);
}

// Both ends come from the owner and not from the client: the dialogue queues a 421 and closes
// without having been sent a command.
TEST(SubmissionDialogue, ClosesOnTimeoutAndShutdownWith421) {
  Session idle(Protocol::kSubmission, remoteLink());
  idle.dialogue.takeOutput();
  idle.dialogue.idleTimeout();
  EXPECT_EQ(idle.dialogue.takeOutput(), "421 4.4.2 po.example.org Error: timeout exceeded\r\n");
  EXPECT_TRUE(idle.dialogue.closed());
  Session down(Protocol::kLmtp, lmtpLink());
  down.dialogue.takeOutput();
  // Stops in the middle of a line of data. The replies up to 354 are taken and ignored here, so
  // only the 421 is left to compare.
  down.send("LHLO mx\r\nMAIL FROM:<j@example.net>\r\nRCPT TO:<a@x.org>\r\nDATA\r\npart");
  down.dialogue.shuttingDown();
  EXPECT_EQ(down.dialogue.takeOutput(), "421 4.3.2 po.example.org Service shutting down\r\n");
  // The half-received message must not be delivered. Its sink is dropped uncommitted, and the
  // client, having got no 250, still has the message to send again.
  EXPECT_EQ(down.script.commits, 0);
  EXPECT_EQ(down.script.sinksDropped, 1);
}

}  // namespace
}  // namespace postrix::smtp

// The standard form of sent mail through the engine's API: the header block
// each send, reply and forward records, the bytes every message renders to
// (pinned, with the fields that vary by send put aside), that they never
// change (rendered again, after a reopen, for an upgraded post office's old
// messages), what the check reports, and what Python's email package reads
// from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "message/Streams.h"
#include "postoffice/engine/Engine.h"
#include "postoffice/engine/StandardForm.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/store/Store.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/Python.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using engine::Addresses;
using engine::Directory;
using engine::Draft;
using engine::Mailbox;
using engine::MailingLists;
using engine::Message;
using engine::Place;
using engine::PostOffice;
using engine::Session;
using testing::TempFolder;
using testing::TempPostOffice;

// LF line ends to the CRLF of the standard form.
std::string crlf(std::string_view text) {
  // A CR goes in before each LF with no look at what precedes it, so the input must hold bare LFs:
  // text that already has CRLF would come out as CR CR LF.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The message with what varies by send put aside: each message id a send
// makes (time and 128 random bits, on the test's domain) becomes <ID1>,
// <ID2>, ... in order of first appearance,
// the boundary =_BOUNDARY, the Date field's value DATE.
std::string normalized(const std::string& bytes) {
  // The 32 hex digits are the 128 random bits. The domain is fixed, so this finds ids only while
  // the post office's mail domain is example.org, as SetUp leaves it; ids on another domain stay
  // as they are.
  static const std::regex id("<[a-z0-9]+\\.[0-9a-f]{32}@example\\.org>");
  // Numbers are kept by the id's whole text, so an id that appears again gets its first number.
  // That is how a pinned reply can show the same <ID2> in In-Reply-To and in References.
  std::map<std::string, int> numbers;
  std::string out;
  auto last = bytes.cbegin();
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), id), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    // The size is read before emplace inserts, so the first new id gets 1 and the next 2; for an
    // id already seen, emplace changes nothing and at points to the old entry. In a reply, its own
    // Message-ID becomes 1, the original's id in In-Reply-To 2, and the same id in References 2
    // again.
    auto [at, added] = numbers.emplace(it->str(), static_cast<int>(numbers.size()) + 1);
    out += "<ID" + std::to_string(at->second) + ">";
    // Moves past the id just replaced; the next round, or the append after the loop, copies the
    // text from here on unchanged.
    last = (*it)[0].second;
  }
  out.append(last, bytes.cend());
  // Exactly 32 characters must follow the =_, in the Content-Type parameter and in the delimiter
  // lines alike; a shorter boundary would be left in place and fail the pinned comparison.
  out = std::regex_replace(out, std::regex("=_[A-Za-z0-9]{32}"), "=_BOUNDARY");
  // The CRLF on both sides ties the match to a whole line, and both are put back, so the
  // neighbouring header lines stay intact.
  return std::regex_replace(out, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: DATE\r\n");
}

// For a temporary, such as newest() returns: the overload below takes a non-const reference, which
// does not bind to one.
std::string render(Message&& message) {
  message::StringSink sink;
  message.writeStandardForm(sink);
  return sink.bytes;
}

// For a message the caller keeps open; it may be rendered repeatedly, which the tests use to
// compare one rendering with another.
std::string render(Message& message) {
  message::StringSink sink;
  message.writeStandardForm(sink);
  return sink.bytes;
}

// Holds one temporary post office for a test, the open engine on it, and the sessions signed on so
// far. Members are destroyed in reverse order, so the declarations keep the folder alive longer
// than the engine, and the engine longer than the sessions made from it.
class StandardFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine::initialize());
    // A zone of half hours, so that the offset's minutes show.
    const char* zone = getenv("TZ");
    // Copied now, because the setenv below may change or free the string getenv returned. The
    // optional stays empty when TZ was not set, which TearDown tells apart from a TZ set to an
    // empty string.
    if (zone) savedZone_ = zone;
    // POSIX zones count hours west of Greenwich, so -5:30 here means 5 hours 30 minutes east; the
    // part in angle brackets is just the zone's name.
    setenv("TZ", "<+0530>-5:30", 1);
    tzset();
    open();
    // Set before any send, since both the senders' addresses and the message ids take the domain;
    // normalized() and the pinned headers depend on example.org.
    Addresses(*postOffice).setDomain("example.org");
  }
  void TearDown() override {
    // Sessions were signed on to *postOffice, so they go before it does.
    sessions_.clear();
    admin_.reset();
    postOffice.reset();
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Makes the C library read the restored zone, so that tests run later in this process do not
    // keep the half-hour one.
    tzset();
  }

  // Also used in the middle of a test to reopen the same files. It ends the sessions first, so
  // Session references taken from user() or admin() before the call must not be used after it; ask
  // for them again.
  void open() {
    sessions_.clear();
    admin_.reset();
    postOffice = PostOffice::open(po.pathText());
  }

  Session& admin() {
    // Signed on when first needed, and again after open() has dropped the session.
    if (!admin_)
      admin_ = std::make_unique<Session>(Session::signOn(*postOffice, "admin", "adminpw"));
    return *admin_;
  }

  // The session of the local user name, made on first use.
  Session& user(const std::string& name) {
    // A name has one session per opening of the post office, so repeated calls return the same
    // object and with it whatever that session keeps between sends.
    auto found = sessions_.find(name);
    if (found != sessions_.end()) return *found->second;
    // After open() the session is gone but the directory entry remains, so the entry is created
    // only if the name is not found. Signing on again works because users made here share the
    // password "pw".
    if (!Directory(admin()).find(name)) {
      engine::NewEntry entry;
      entry.name = name;
      entry.password = "pw";
      Directory(admin()).create(entry);
    }
    // The map owns the session through a pointer, so a reference handed out stays good while
    // further users are added; it ends with open() or TearDown.
    return *sessions_
                .emplace(name, std::make_unique<Session>(Session::signOn(*postOffice, name, "pw")))
                .first->second;
  }

  // The newest message of session's inbox.
  Message newest(Session& session, Place place = Place::kInbox) {
    // Asks for up to 1000 messages from the start of the place and takes the last one. This relies
    // on the listing running from oldest to newest, and on a test keeping fewer than 1000 in one
    // place.
    auto listed = Mailbox(session).list(place, 0, 0, 1000, 100);
    EXPECT_FALSE(listed.empty());
    return Mailbox(session).open(listed.back().id);
  }

  TempPostOffice po;
  std::unique_ptr<PostOffice> postOffice;

 private:
  std::optional<std::string> savedZone_;
  std::unique_ptr<Session> admin_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
};

// A file to attach: compose() stores it as an item of class 6 under this name.
struct Attachment {
  std::string name;
  std::string bytes;
};

// A message as the commands compose one: an optional text item, then
// attachments.
void compose(Draft& draft, const std::string& subject, const std::optional<std::string>& text,
             const std::vector<Attachment>& attachments = {}) {
  draft.setSubject(subject);
  // No text and an empty text differ: nullopt adds no item, while "" adds a text item of zero
  // bytes. The pinned cases cover both.
  if (text) draft.addItem(62, "PO_TEXT", "", *text);
  for (const Attachment& a : attachments) draft.addItem(6, "", a.name, a.bytes);
}

// Each case is sent through the engine, rendered from the sender's log and compared with its
// literal once the varying fields are replaced. The cases share one post office, so each looks at
// the newest message rather than at the first.
TEST_F(StandardFormTest, SentMessagesRenderToTheirPinnedBytes) {
  std::string binary;
  // Holds every byte value once, so the base64 sees zero, CR, LF and the high bytes. 256 bytes are
  // 85 groups of three and one byte over: 344 characters ending in ==, on four lines of 76 and one
  // of 40.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  struct Case {
    const char* what;
    const char* sender;
    const char* recipient;
    const char* subject;
    // nullopt sends the message without a text item; the rendering then still starts with an empty
    // text part, as the Files case pins.
    std::optional<std::string> text;
    std::vector<Attachment> attachments;
    const char* expected;  // LF for CRLF
  } cases[] = {
      {"plain ASCII",
       "alice",
       "bob",
       "Lunch",
       "Noon at the usual place?\nA.\n",
       {},
       R"(Message-ID: <ID1>
Date: DATE
From: alice <alice@example.org>
To: bob <bob@example.org>
Subject: Lunch
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

Noon at the usual place?
A.
)"},
      // Tcl's forms: NUL as C0 80 becomes a zero byte.
      {"names, subject and text beyond ASCII",
       "Zoë Bärbel",
       "Åsa Öberg",
       "Grüße aus Köln",
       "Schöne Grüße\xC0\x80!\n",
       {},
       R"(Message-ID: <ID1>
Date: DATE
From: =?UTF-8?b?Wm/DqyBCw6RyYmVs?= <zoe.barbel@example.org>
To: =?UTF-8?b?w4VzYSDDlmJlcmc=?= <asa.oberg@example.org>
Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Sch=C3=B6ne Gr=C3=BC=C3=9Fe=00!
)"},
      {"an empty text",
       "alice",
       "bob",
       "",
       "",
       {},
       R"(Message-ID: <ID1>
Date: DATE
From: alice <alice@example.org>
To: bob <bob@example.org>
Subject: 
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

)"},
      {"attachments, one with a name beyond ASCII, and no text item",
       "alice",
       "bob",
       "Files",
       std::nullopt,
       {{"report.pdf", "%PDF-1"}, {"Überweisung März.txt", "42\n"}, {"all.bin", binary}},
       R"(Message-ID: <ID1>
Date: DATE
From: alice <alice@example.org>
To: bob <bob@example.org>
Subject: Files
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="=_BOUNDARY"

--=_BOUNDARY
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit


--=_BOUNDARY
Content-Type: application/pdf; name=report.pdf
Content-Disposition: attachment; filename=report.pdf
Content-Transfer-Encoding: base64

JVBERi0x

--=_BOUNDARY
Content-Type: text/plain; name*=UTF-8''%C3%9Cberweisung%20M%C3%A4rz.txt
Content-Disposition: attachment;
	filename*=UTF-8''%C3%9Cberweisung%20M%C3%A4rz.txt
Content-Transfer-Encoding: base64

NDIK

--=_BOUNDARY
Content-Type: application/octet-stream; name=all.bin
Content-Disposition: attachment; filename=all.bin
Content-Transfer-Encoding: base64

AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4
OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3Bx
cnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmq
q6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj
5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==

--=_BOUNDARY--
)"},
  };
  for (const Case& c : cases) {
    Session& sender = user(c.sender);
    // Called for its effect: the recipient must have a directory entry before the draft names it.
    user(c.recipient);
    Draft draft(sender);
    draft.addRecipient(c.recipient);
    compose(draft, c.subject, c.text, c.attachments);
    draft.send();
    Message sent = newest(sender, Place::kLog);
    const std::string bytes = render(sent);
    EXPECT_EQ(normalized(bytes), crlf(c.expected)) << c.what;
    // The size recorded with the message must be the count of bytes really written, CRs included,
    // so that it can be given without rendering.
    EXPECT_EQ(bytes.size(), sent.standardSize()) << c.what;
    // "Message-ID: " is 12 characters, so this compares exactly the first field up to the end of
    // the id. It checks the real id, which the normalized comparison above has replaced.
    EXPECT_EQ(bytes.substr(0, 12 + sent.messageId().size()), "Message-ID: " + sent.messageId())
        << c.what;
    // Every holder of the content renders the same bytes.
    Message received = newest(user(c.recipient));
    EXPECT_EQ(render(received), bytes) << c.what;
    EXPECT_EQ(received.messageId(), sent.messageId()) << c.what;
  }
}

TEST_F(StandardFormTest, TheHeaderNamesEachRecipientAsAddressedAndTheSendersZone) {
  // Six names go in and five recipients come out. A public list shows as an address, a private
  // list and the X400 gateway as an empty group, and the SMTP gateway as the bare address from its
  // tag text. "Bob" is the same user as "bob" and is not named twice.
  Session& alice = user("alice");
  user("bob");
  user("Carol Jones");
  MailingLists::publicLists(admin()).create("Team");
  MailingLists::publicLists(admin()).addMember({0, "Team"}, "bob");
  MailingLists::privateLists(alice).create("friends");
  // Carol Jones must not show in the header: the list appears as "friends: ;", which names the
  // group and none of its members.
  MailingLists::privateLists(alice).addMember({0, "friends"}, "Carol Jones");
  for (auto [name, address] : {std::pair{"relay", "SMTP:jane@example.net"},
                               std::pair{"telex", "X400:c=us;a=;p=corp;s=smith"}}) {
    engine::NewEntry gateway;
    gateway.name = name;
    gateway.type = 259;
    gateway.tagText = address;
    Directory(admin()).create(gateway);
  }
  Draft draft(alice);
  for (const char* name : {"bob", "TEAM", "friends", "relay", "telex", "Bob"}) {
    draft.addRecipient(name);
  }
  compose(draft, "Plans", "See you.\n");
  const time_t before = time(nullptr);
  draft.send();
  Message sent = newest(alice, Place::kLog);
  const std::string bytes = render(sent);
  // The header ends at the first empty line, so text in the body cannot satisfy the searches
  // below.
  const std::string header = bytes.substr(0, bytes.find("\r\n\r\n"));
  // Besides the forms and the order of addressing, this pins the folding: the line breaks after a
  // comma, and the rest continues after a tab.
  EXPECT_NE(header.find("\r\nTo: bob <bob@example.org>, team@example.org, friends: ;, "
                        "jane@example.net,\r\n\ttelex: ;\r\n"),
            std::string::npos)
      << header;
  // The send's time in the sender's zone, +05:30 here.
  std::tm local{};
  localtime_r(&before, &local);
  char date[64];
  // The format stops after the minutes and their colon, since the seconds at the send may differ
  // from those taken before it.
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:", &local);
  EXPECT_NE(header.find(std::string("\r\nDate: ") + date), std::string::npos) << header;
  EXPECT_NE(header.find(" +0530\r\n"), std::string::npos) << header;
  EXPECT_TRUE(std::regex_search(
      header, std::regex("^Message-ID: <[a-z0-9]+\\.[a-z0-9]+@example\\.org>\r\n")))
      << header;
}

// A session keeps what its header takes from the directory between sends;
// a change of an address or of the domain through the same connection
// shows in the next send.
TEST_F(StandardFormTest, ASendAfterAnAddressChangedNamesTheNewOne) {
  Session& alice = user("alice");
  user("bob");
  // Sends one message from alice's one session and returns the header of her log copy. Using the
  // same session throughout is the point: a new one would have nothing kept from an earlier send.
  const auto sendAndRead = [&] {
    Draft draft(alice);
    draft.addRecipient("bob");
    compose(draft, "Hi", "x\n");
    draft.send();
    const std::string bytes = render(newest(alice, Place::kLog));
    return bytes.substr(0, bytes.find("\r\n\r\n"));
  };
  // Twice, so that the second header is made after the session has already sent once, and must
  // equal what the first showed.
  for (int i = 0; i < 2; ++i) {
    const std::string header = sendAndRead();
    EXPECT_NE(header.find("\r\nFrom: alice <alice@example.org>\r\nTo: bob <bob@example.org>\r\n"),
              std::string::npos)
        << header;
  }
  // Changed through the admin session, not alice's, so her session has to notice a change it did
  // not make itself. Both the recipient's and the sender's own address are changed.
  Addresses(admin()).setAddress("bob", "b.builder");
  Addresses(admin()).setAddress("alice", "a.liddell");
  std::string header = sendAndRead();
  EXPECT_NE(header.find("\r\nFrom: alice <a.liddell@example.org>\r\n"
                        "To: bob <b.builder@example.org>\r\n"),
            std::string::npos)
      << header;
  Addresses(*postOffice).setDomain("example.net");
  header = sendAndRead();
  EXPECT_NE(header.find("\r\nFrom: alice <a.liddell@example.net>\r\n"
                        "To: bob <b.builder@example.net>\r\n"),
            std::string::npos)
      << header;
}

TEST_F(StandardFormTest, RepliesAndForwardsAreThreadedAndAReplyMarksItsOriginalAnswered) {
  Session& alice = user("alice");
  Session& bob = user("bob");
  user("carol");
  Draft first(alice);
  first.addRecipient("bob");
  compose(first, "Report", "Here it is.\n", {{"r.txt", "data\n"}});
  first.send();

  // Stays open through the test: the reply and the forward are both made from it, and its
  // messageId() is compared with the headers that refer to it.
  Message original = newest(bob);
  EXPECT_FALSE(original.answered());
  Draft reply = Draft::replyTo(original);
  // replyTo has already set the recipient and the subject "Re: Report"; since compose() sets a
  // subject in any case, the draft's own is passed back to it.
  compose(reply, reply.subject(), "Thanks!\n");
  reply.send();
  EXPECT_TRUE(newest(bob).answered()) << "the original, opened again";
  // The two copies share one content, but the answered mark belongs to a mailbox's entry, so bob's
  // reply must leave alice's entry unmarked.
  EXPECT_FALSE(newest(alice, Place::kLog).answered()) << "alice's copy is her own";

  Message answer = newest(alice);
  EXPECT_EQ(normalized(render(answer)), crlf(R"(Message-ID: <ID1>
Date: DATE
From: bob <bob@example.org>
To: alice <alice@example.org>
Subject: Re: Report
In-Reply-To: <ID2>
References: <ID2>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

Thanks!
)"));
  // The comparison above shows only that two fields hold the same id; this checks that the id is
  // the original's.
  EXPECT_NE(render(answer).find("In-Reply-To: " + original.messageId()), std::string::npos);

  // A reply to the reply continues the thread: the original's References,
  // then its Message-ID.
  Draft again = Draft::replyTo(answer);
  // The answer's subject already starts with "Re: ", and the check further down pins that a reply
  // to it does not add a second one.
  compose(again, again.subject(), "You're welcome.\n");
  again.send();
  // Two ids are long enough to be folded over lines, so each CRLF and tab is turned back into a
  // space before the fields are searched for as one string.
  const std::string third =
      std::regex_replace(render(newest(bob)), std::regex("\r\n\t"), " ");  // unfolded
  EXPECT_NE(third.find("\r\nIn-Reply-To: " + answer.messageId() + "\r\nReferences: " +
                       original.messageId() + " " + answer.messageId() + "\r\n"),
            std::string::npos)
      << third;
  EXPECT_NE(third.find("\r\nSubject: Re: Report\r\n"), std::string::npos);

  // A forward carries the original's items, then its own text, in one
  // text part; it does not mark the original answered.
  Message received = newest(bob);
  Draft forward = Draft::forwardOf(original);
  forward.addRecipient("carol");
  compose(forward, forward.subject(), "FYI\n");
  forward.send();
  // In the normalized form <ID1> is the forward's own id and <ID2> the original's: a forward
  // refers to its original in the same two fields as a reply does.
  EXPECT_EQ(normalized(render(newest(user("carol")))), crlf(R"(Message-ID: <ID1>
Date: DATE
From: bob <bob@example.org>
To: carol <carol@example.org>
Subject: Fw: Report
In-Reply-To: <ID2>
References: <ID2>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="=_BOUNDARY"

--=_BOUNDARY
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

Here it is.

FYI

--=_BOUNDARY
Content-Type: text/plain; name=r.txt
Content-Disposition: attachment; filename=r.txt
Content-Transfer-Encoding: base64

ZGF0YQo=

--=_BOUNDARY--
)"));
  EXPECT_FALSE(received.answered());
}

TEST_F(StandardFormTest, AMegabyteTextRendersWholeAndTheBytesNeverChange) {
  Session& alice = user("alice");
  user("bob");
  std::string text;
  // Stops with the first line that brings the text to a mebibyte or more. The lines are short
  // ASCII, which is why 7bit is expected for the whole text below.
  for (int line = 0; text.size() < (1u << 20); ++line) {
    text += "Line " + std::to_string(line) + " of a long text, well under a line's limit.\n";
  }
  Draft draft(alice);
  draft.addRecipient("bob");
  // The bytes come from a fixed seed, 7, so a failure can be repeated.
  compose(draft, "Long", text, {{"a.bin", testing::randomBytes(300000, 7)}});
  draft.send();
  std::vector<std::string> rendered;
  std::vector<uint64_t> sizes;
  // Two holders, rendered twice each, give four results: this covers both a second rendering of an
  // open message and the same content reached through another mailbox.
  for (Session* session : {&alice, &user("bob")}) {
    Message message = newest(*session, session == &alice ? Place::kLog : Place::kInbox);
    rendered.push_back(render(message));
    rendered.push_back(render(message));
    sizes.push_back(message.standardSize());
  }
  // Taken after the loop, when rendered no longer grows; a push_back could move the strings and
  // leave this reference dangling.
  const std::string& bytes = rendered[0];
  EXPECT_NE(bytes.find("Content-Transfer-Encoding: 7bit\r\n\r\n" + crlf(text)), std::string::npos);
  // A lower bound: the text's own bytes plus the attachment, whose 300000 bytes make 100000 groups
  // of four base64 characters. Header, CRs and line breaks come on top.
  EXPECT_GT(bytes.size(), 2 * text.size() / 2 + 400000);
  for (const std::string& again : rendered) EXPECT_EQ(again, bytes);
  for (uint64_t size : sizes) EXPECT_EQ(size, bytes.size());

  // After the post office is closed and opened again, the same bytes.
  open();
  // open() has ended the earlier sessions, so bob is signed on anew here and alice must not be
  // used any more.
  Message reopened = newest(user("bob"));
  EXPECT_EQ(render(reopened), bytes);
  EXPECT_EQ(reopened.standardSize(), bytes.size());
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
}

// However a draft's items are given (in memory, from a file, written in
// chunks) and however large, the standard form composed at send time is
// the one the stored items make.
TEST_F(StandardFormTest, EachWayOfGivingAnItemComposesTheSameStandardForm) {
  Session& alice = user("alice");
  user("bob");
  enum class Way { kMemory, kFile, kChunks };
  // Adds the same bytes to the draft by one of the three ways. The item class is 62 throughout,
  // and the type is "PO_TEXT" for the texts and empty for the attachment.
  auto give = [&](Draft& draft, Way way, const char* type, const std::string& name,
                  const std::string& bytes) {
    switch (way) {
      case Way::kMemory:
        draft.addItem(62, type, name, bytes);
        return;
      case Way::kFile: {
        const std::string path = (po.path() / ("given-" + std::to_string(rand()))).string();
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete before attachFile is given its path.
        std::ofstream(path, std::ios::binary) << bytes;
        draft.attachFile(62, type, name, path.c_str());
        return;
      }
      case Way::kChunks: {
        // There is no explicit call to finish the item: the writer goes out of scope at the
        // return, before the caller gives the draft its next item.
        engine::ItemWriter writer = draft.writeItem(62, type, name);
        // Writes 5000 bytes at a time, the last piece being whatever is left: 100000 bytes take 20
        // writes, 60 bytes a single one of 60.
        for (size_t at = 0; at < bytes.size(); at += 5000) {
          writer.write(bytes.data() + at, std::min<size_t>(5000, bytes.size() - at));
        }
        return;
      }
    }
  };
  for (const size_t size : {size_t{60}, size_t{100000}}) {
    // Grows by whole lines, each naming its own offset, so it ends at or a little past size. For
    // 60 the lengths run 19, 39, 59, 79, and 79 bytes are used.
    std::string text;
    while (text.size() < size) text += "A line of text, " + std::to_string(text.size()) + ".\n";
    const std::string attachment = testing::randomBytes(size, 3);
    // Set by the first way and compared with the others. It is declared inside the loop over sizes
    // because each size has a form of its own.
    std::optional<std::string> reference;
    for (const Way way : {Way::kMemory, Way::kFile, Way::kChunks}) {
      const std::string what =
          std::to_string(size) + " bytes, way " + std::to_string(static_cast<int>(way));
      Draft draft(alice);
      draft.addRecipient("bob");
      draft.setSubject("Given");
      give(draft, way, "PO_TEXT", "", text);
      give(draft, way, "PO_TEXT", "", "and a second text");
      give(draft, way, "", "data.bin", attachment);
      draft.send();
      Message sent = newest(alice, Place::kLog);
      const std::string bytes = render(sent);
      EXPECT_EQ(bytes.size(), sent.standardSize()) << what;
      // Two text items make one text part with a CRLF put between them. As the first ends in a
      // line end already, an empty line shows before the second.
      EXPECT_NE(bytes.find(crlf(text) + "\r\nand a second text"), std::string::npos) << what;
      if (!reference) reference = normalized(bytes);
      EXPECT_EQ(normalized(bytes), *reference) << what;
    }
  }
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
}

// The bytes of each message of session's place (or folder) as opening it
// gives them, by message id.
std::map<int64_t, std::string> openedForms(Session& session, Place place, int64_t folder = 0) {
  // Keyed by message id, so two results can be compared whole: a missing, extra or differing
  // message makes the maps unequal.
  std::map<int64_t, std::string> forms;
  for (const engine::ListedMessage& listed : Mailbox(session).list(place, folder, 0, 1000, 0)) {
    Message message = Mailbox(session).open(listed.id);
    forms[listed.id] = render(message);
  }
  return forms;
}

// The same, handed over by Mailbox::forEachMessage, batchSize at a time;
// checks that they come in id order, each of its standard size.
std::map<int64_t, std::string> batchedForms(Session& session, Place place, int64_t folder,
                                            int batchSize) {
  std::map<int64_t, std::string> forms;
  // Kept across batches, so the strict comparison in the callback also catches a message handed
  // over again where one batch ends and the next begins.
  int64_t last = 0;
  const size_t given = Mailbox(session).forEachMessage(
      place, folder, 0, batchSize, [&](const engine::StandardMessage& message) {
        EXPECT_GT(message.id(), last);
        last = message.id();
        message::StringSink sink;
        message.writeStandardForm(sink);
        EXPECT_EQ(sink.bytes.size(), message.standardSize()) << message.id();
        forms[message.id()] = sink.bytes;
      });
  // The map holds a message once even if it was given twice, so a count larger than the map shows
  // a repeat.
  EXPECT_EQ(given, forms.size());
  return forms;
}

// Writing a mailbox out in batches gives every message the bytes opening it
// gives: texts, attachments kept in their rows and apart, non-ASCII names,
// several texts, no text, a forward sharing its original's items, a text
// too long for its row; however its contents lie among other mailboxes',
// and whatever the batch read of a message (all of it, or, once its budget
// of bytes ran out, nothing of its items).
TEST_F(StandardFormTest, ABatchWritesEveryMessageAsOpeningItDoes) {
  Session& alice = user("alice");
  Session& bob = user("bob");
  user("carol");
  // Takes a list of texts, unlike compose(), so that a message can have none, one or several text
  // items.
  auto send = [&](const std::string& to, const std::string& subject,
                  const std::vector<std::string>& texts,
                  const std::vector<Attachment>& attachments = {}) {
    Draft draft(alice);
    draft.addRecipient(to);
    draft.setSubject(subject);
    for (const std::string& text : texts) draft.addItem(62, "PO_TEXT", "", text);
    for (const Attachment& a : attachments) draft.addItem(6, "", a.name, a.bytes);
    draft.send();
  };
  // Mail of another mailbox, with items of its own, between bob's.
  auto others = [&](int count) {
    for (int i = 0; i < count; ++i) send("carol", "For carol", {"x\n"}, {{"c.bin", "carol's"}});
  };
  std::string longText;
  while (longText.size() < 70000) longText += "A long text, held apart from its row.\n";
  send("bob", "Plain", {"Hello Bob.\n"});
  // The runs of 3 and of 100 messages to carol make gaps of different lengths between the contents
  // of bob's mail.
  others(3);
  send("bob", "Grüße – 東京", {"Liebe Grüße,\nÅsa\n"}, {{"Überblick ü.pdf", "%PDF-1.4"}});
  others(100);
  send("bob", "Attached", {"Two files.\n"},
       {{"small.txt", "small\n"}, {"large.bin", testing::randomBytes(100000, 5)}});
  send("bob", "No text", {}, {{"only.bin", testing::randomBytes(2000, 9)}});
  send("bob", "Two texts", {"first\n", "second"});
  send("bob", "Long", {longText});
  {
    // A first value to assign over; the loop then finds the message by its subject, since the
    // newest in alice's log by now is "Long".
    Message attached = newest(alice, Place::kLog);
    for (const engine::ListedMessage& listed : Mailbox(alice).list(Place::kLog, 0, 0, 1000, 0)) {
      if (listed.subject == "Attached") attached = Mailbox(alice).open(listed.id);
    }
    // Made without text of its own, so the forward has just the items of "Attached", among them
    // small.txt, which is damaged at the end of the test.
    Draft forward = Draft::forwardOf(attached);
    forward.addRecipient("bob");
    forward.send();
  }
  const std::vector<engine::ListedMessage> listed = Mailbox(bob).list(Place::kInbox, 0, 0, 100, 0);
  // Six sent directly and the forward. The indexes below depend on this count and on the order of
  // sending: 1 is the message with the non-ASCII subject, 5 is "Long".
  ASSERT_EQ(listed.size(), 7u);
  Mailbox(bob).moveToFolder(listed[1].id, "Archive");
  Mailbox(bob).moveToFolder(listed[5].id, "Archive");
  const int64_t archive = *Mailbox(bob).findFolder("Archive");

  const std::map<int64_t, std::string> inbox = openedForms(bob, Place::kInbox);
  ASSERT_EQ(inbox.size(), 5u);
  // With five messages in the inbox, 1 gives a batch for each, 2 leaves a last batch half full,
  // and 500 takes them all at once.
  for (const int batchSize : {1, 2, 500}) {
    EXPECT_EQ(batchedForms(bob, Place::kInbox, 0, batchSize), inbox) << batchSize;
    EXPECT_EQ(batchedForms(bob, Place::kFolder, archive, batchSize),
              openedForms(bob, Place::kFolder, archive))
        << batchSize;
  }
  // Alice's log holds 110 messages, 103 to carol and 7 to bob, so batches of 7 end with one of 5.
  EXPECT_EQ(batchedForms(alice, Place::kLog, 0, 7), openedForms(alice, Place::kLog));
  // The place is a folder but the folder id is 0, which must give nothing rather than the messages
  // of some folder.
  EXPECT_EQ(batchedForms(bob, Place::kFolder, 0, 10).size(), 0u);

  // Budgets of bytes from one message a batch to all of them.
  store::Store& store = postOffice->store();
  // Counts messages returned without their items, over all budgets, to prove below that this path
  // was really taken.
  size_t itemsLeftOut = 0;
  for (const size_t budget : {size_t{1}, size_t{3000}, size_t{120000}, size_t{1} << 30}) {
    std::map<int64_t, std::string> forms;
    store.read([&] {
      // Each batch starts after the last id rendered, and an empty batch ends the loop.
      for (int64_t after = 0;;) {
        const std::vector<engine::BatchedMessage> batch =
            store.mail().messageBatch(bob.userId(), Place::kInbox, 0, after, 500, budget);
        if (batch.empty()) break;
        // A message larger than the budget must still be returned, alone; an empty batch would end
        // the loop early and lose the rest.
        if (budget == 1) {
          EXPECT_EQ(batch.size(), 1u);
        }
        for (const engine::BatchedMessage& message : batch) {
          itemsLeftOut += message.itemsRead ? 0 : 1;
          message::StringSink sink;
          // Has to give the full form also when message.itemsRead is false, in which case the
          // items come from the store.
          engine::renderBatchedForm(store, message, sink);
          forms[message.row.id] = sink.bytes;
          after = message.row.id;
        }
      }
    });
    EXPECT_EQ(forms, inbox) << budget;
  }
  EXPECT_GT(itemsLeftOut, 0u);

  // An item whose stored bytes are not of its recorded size fails the
  // batch rather than be written short.
  po.execute("UPDATE items SET size = size + 1 WHERE name = 'small.txt'");
  try {
    batchedForms(bob, Place::kInbox, 0, 500);
    ADD_FAILURE() << "a damaged item was written";
  } catch (const engine::EngineError& error) {
    EXPECT_EQ(error.code(), engine::Errc::kReadFailure) << error.what();
  }
}

TEST_F(StandardFormTest, TheCheckReportsAMissingOrDisagreeingStandardForm) {
  Session& alice = user("alice");
  user("bob");
  // Two messages, to be damaged in different ways below: "one" keeps its form with a wrong size,
  // "two" loses its form altogether.
  for (const char* subject : {"one", "two"}) {
    Draft draft(alice);
    draft.addRecipient("bob");
    compose(draft, subject, "text\n");
    draft.send();
  }
  EXPECT_EQ(postOffice->check().findings, std::vector<std::string>{});
  po.execute(
      "UPDATE contents SET standard_size = standard_size + 1 WHERE subject = 'one';"
      "UPDATE contents SET skeleton = NULL, standard_size = NULL WHERE subject = 'two';");
  const std::vector<std::string> findings = postOffice->check().findings;
  // An assertion that stops the test, because the two findings are read by index next. They are
  // expected in the order the contents were made.
  ASSERT_EQ(findings.size(), 2u) << ::testing::PrintToString(findings);
  EXPECT_TRUE(
      std::regex_match(findings[0], std::regex("content [0-9]+ records a standard size of [0-9]+ "
                                               "bytes but its skeleton makes [0-9]+")))
      << findings[0];
  EXPECT_TRUE(std::regex_match(findings[1], std::regex("content [0-9]+ has no standard form")))
      << findings[1];
  // This is "two", the later message, whose skeleton was set to NULL; it can still be opened, and
  // the failure comes when it is rendered.
  Message message = newest(user("bob"));
  EXPECT_EQ(testing::failure([&] { render(message); }), engine::Errc::kReadFailure);
  // Removed while the Message object is still open. The error changes from a read failure to an
  // invalid message, so the mailbox entry is looked at before the missing form.
  Mailbox(user("bob")).remove(message.id());
  EXPECT_EQ(testing::failure([&] { render(message); }), engine::Errc::kInvalidMessage)
      << "removed from its mailbox, though alice's log still holds the content";
}

// --- Read by Python's email ---------------------------------------------------

std::string json(std::string_view text) {
  // Escapes quotes, backslashes and control characters. Bytes from 0x80 up pass through as they
  // are, so the result is valid JSON only for text in UTF-8.
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed; without the cast the bytes of a UTF-8 letter would be negative and
    // be taken for control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
  // The items must be JSON already, strings having gone through json(); they are joined without
  // further quoting, and an empty list gives [].
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + item;
  return out + "]";
}

// Returns what the script prints, so the caller can compare the count of messages it says it
// checked.
std::string runCheck(const std::filesystem::path& folder) {
  return testing::runPython("check_sent.py", folder.string());
}

TEST_F(StandardFormTest, PythonsEmailReadsWhatTheCommandsShow) {
  // Takes, for message N, its bytes as N.eml, what is expected of it as N.json, and its
  // attachments as N-0.bin, N-1.bin and so on; the script then compares them.
  TempFolder folder;
  struct Sent {
    std::string sender;     // the user who sent it
    std::string recipient;  // whose inbox holds it
    // Ready-made JSON strings of the form "name|address", quotes included, since they go into
    // jsonList() without json().
    std::vector<std::string> to;
    std::string subject;
    std::string text;
    std::vector<Attachment> attachments;
  };
  std::string mebibyte;
  for (int line = 0; mebibyte.size() < (1u << 20); ++line) {
    // The non-ASCII letters, the = signs and the tab before the line end are what quoted-printable
    // has to encode, over a text long enough to need very many lines.
    mebibyte += "Zeile " + std::to_string(line) + ": Grüße, \"quoted\" and =signs= \t\n";
  }
  std::vector<Attachment> many;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 0 bytes for the first to 39 * 997 = 38883 for the last, so an empty
    // attachment is included; ASCII and non-ASCII names alternate.
    many.push_back({"Datei " + std::to_string(i) + (i % 2 ? ".bin" : " ä.txt"),
                    testing::randomBytes(static_cast<size_t>(i * 997), static_cast<unsigned>(i))});
  }
  // The first subject contains text that looks like an encoded word. It must reach the reader as
  // typed, not decoded.
  const std::vector<Sent> sent = {
      {"Zoë Bärbel",
       "Åsa Öberg",
       {"\"Åsa Öberg|asa.oberg@example.org\""},
       "Grüße aus Köln — =?utf-8?q?not_encoded?=",
       "Hallo Åsa,\nbis später.\n",
       {{"Überweisung März.pdf", "%PDF-1.4 ü"}}},
      {"alice", "bob", {"\"bob|bob@example.org\""}, "Nothing to say", "", {}},
      {"alice", "bob", {"\"bob|bob@example.org\""}, "A long text", mebibyte, {}},
      {"alice", "bob", {"\"bob|bob@example.org\""}, "Many files", "See the files.\n", many},
  };
  for (const Sent& s : sent) {
    Draft draft(user(s.sender));
    user(s.recipient);
    draft.addRecipient(s.recipient);
    compose(draft, s.subject, s.text, s.attachments);
    draft.send();
  }
  // A reply and a forward of the first.
  Message first = newest(user("Åsa Öberg"));
  Draft reply = Draft::replyTo(first);
  compose(reply, reply.subject(), "Danke!\n");
  reply.send();
  Draft forward = Draft::forwardOf(first);
  forward.addRecipient("bob");
  compose(forward, forward.subject(), "Zur Info.\n");
  forward.send();

  struct Read {
    std::string user;
    std::vector<std::string> to;
    std::string text;
    std::vector<std::string> attachmentNames;
  };
  // In the order the messages reach each user, since the loop below takes a user's next unread
  // one. Bob's are therefore the three sent to him and then the forward.
  std::vector<Read> reads;
  for (const Sent& s : sent) {
    Read r{s.recipient, s.to, s.text, {}};
    for (const Attachment& a : s.attachments) r.attachmentNames.push_back(a.name);
    reads.push_back(r);
  }
  reads.push_back({"Zoë Bärbel", {"\"Zoë Bärbel|zoe.barbel@example.org\""}, "Danke!\n", {}});
  // The forward's text is the original's, an empty line and the new text, and its one attachment
  // is the original's.
  reads.push_back({"bob",
                   {"\"bob|bob@example.org\""},
                   sent[0].text + "\nZur Info.\n",
                   {sent[0].attachments[0].name}});

  int file = 0;
  std::map<std::string, int64_t> seen;  // the newest message each user was read
  for (const Read& r : reads) {
    Session& session = user(r.user);
    // Lists one message after the last id read for this user. A user not yet in seen gets 0 from
    // the map and so starts with the oldest.
    auto listed = Mailbox(session).list(Place::kInbox, 0, seen[r.user], 1, 100);
    ASSERT_EQ(listed.size(), 1u) << r.user;
    seen[r.user] = listed[0].id;
    Message message = Mailbox(session).open(listed[0].id);
    const std::string name = std::to_string(++file);
    std::ofstream(folder.path() / (name + ".eml"), std::ios::binary) << render(message);
    std::vector<std::string> attachments;
    size_t index = 0;
    for (const engine::StoredItem& item : message.items()) {
      if (item.itemClass != 6) continue;
      // Numbered by index, which counts attachments alone; a text item is skipped without using up
      // a number.
      const std::string content = name + "-" + std::to_string(index++) + ".bin";
      // saveItem takes the position among all the message's items, texts included, so it is worked
      // out from the item's address and is not the same as index.
      message.saveItem(&item - message.items().data(), (folder.path() / content).c_str());
      attachments.push_back(jsonList({json(item.name), json(content)}));
    }
    const engine::ContentHeader& h = message.header();
    std::string inReplyTo;
    if (!h.references.empty()) {
      // The last id in References is the message answered. With a single id there is no space,
      // rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken.
      inReplyTo = h.references.substr(h.references.rfind(' ') + 1);
    }
    const std::string fromAddress =
        *Addresses(*postOffice).primaryAddress({Directory(admin()).find(h.sender)->id, 0});
    std::ofstream(folder.path() / (name + ".json"))
        << "{\"from_name\": " << json(h.sender) << ", \"from_address\": " << json(fromAddress)
        << ", \"to\": " << jsonList(r.to) << ", \"subject\": " << json(h.subject)
        << ", \"message_id\": " << json(message.messageId()) << ", \"date\": " << h.sentAt
        << ", \"in_reply_to\": " << json(inReplyTo) << ", \"references\": " << json(h.references)
        << ", \"text\": " << json(r.text) << ", \"attachments\": " << jsonList(attachments)
        << "}\n";
    EXPECT_EQ(attachments.size(), r.attachmentNames.size()) << name;
  }
  // The script must report all six messages, the four sent, the reply and the forward; fewer, or
  // any other output, fails here.
  EXPECT_EQ(runCheck(folder.path()), "checked " + std::to_string(reads.size()) + "\n");
}

// --- Messages stored before standard mail -------------------------------------

TEST(StandardFormUpgrade, OldMessagesGetTheirFormOnceAndKeepIt) {
  // These tests do without the fixture, so they initialize the engine themselves, and the domain
  // is whatever the upgrade gives.
  ASSERT_TRUE(engine::initialize());
  struct Case {
    const char* what;
    std::function<std::unique_ptr<TempPostOffice>()> make;
  } cases[] = {
      {"version 1", [] { return std::make_unique<TempPostOffice>(TempPostOffice::kVersion1); }},
      {"version 2",
       [] {
         // A new post office with mail, turned into one of version 2 as it
         // made them: no addresses, no mail domain, no standard forms.
         auto po = std::make_unique<TempPostOffice>();
         po->addUser("alice", "pw");
         po->addUser("bob", "pw");
         {
           // In a block of its own, so that session, draft and post office are closed before the
           // tables are altered underneath.
           auto postOffice = PostOffice::open(po->pathText());
           Session alice = Session::signOn(*postOffice, "alice", "pw");
           Draft draft(alice);
           draft.addRecipient("bob");
           compose(draft, "Before", "Sent by version 2.\n", {{"a.txt", "attached\n"}});
           draft.send();
         }
         // The index goes before the columns because SQLite refuses to drop a column an index
         // still uses. Setting user_version to 2 is what makes the next open treat the file as an
         // old one and upgrade it.
         po->execute(
             "DROP TABLE addresses; DELETE FROM settings WHERE key IN "
             "('mail_domain', 'post_office_id'); DELETE FROM sqlite_sequence WHERE name = "
             "'addresses'; DROP INDEX contents_without_form; ALTER TABLE contents DROP COLUMN "
             "message_id; ALTER TABLE contents DROP COLUMN thread_references; ALTER TABLE "
             "contents DROP COLUMN skeleton; ALTER TABLE contents DROP COLUMN standard_size; "
             "ALTER TABLE mailbox DROP COLUMN answered; PRAGMA user_version = 2;");
         return po;
       }},
  };
  for (const Case& c : cases) {
    auto po = c.make();
    std::map<int64_t, std::string> first;
    std::string postOfficeId;
    {
      // This open does the upgrade; the forms read below were made by it, as nothing is sent in
      // between.
      auto postOffice = PostOffice::open(po->pathText());
      postOfficeId = postOffice->store().directory().postOfficeId();
      const std::string domain = *Addresses(*postOffice).domain();
      int64_t after = 0;
      for (;;) {
        // Reads the contents in pages of up to 100, each starting after the last content id seen,
        // until a page is empty.
        auto forms = postOffice->store().mail().standardForms(after, 100);
        if (forms.empty()) break;
        for (const engine::ContentForm& row : forms) {
          after = row.contentId;
          // Stops the test if a content was left without a form, since row.form is dereferenced
          // right after.
          ASSERT_TRUE(row.form) << c.what << ": content " << row.contentId;
          // An old message's id is made of its content id and the post office's id, with nothing
          // random or taken from the clock: content 7 gets an id that starts with "<7.".
          EXPECT_EQ(row.form->messageId,
                    "<" + std::to_string(row.contentId) + "." + postOfficeId + "@" + domain + ">")
              << c.what;
          message::StringSink sink;
          engine::renderStandardForm(postOffice->store(), row.contentId, sink);
          EXPECT_EQ(sink.bytes.size(), row.form->size) << c.what;
          // rfind from position 0 can match only at the start, so this asks whether the bytes
          // begin with the Message-ID line.
          EXPECT_EQ(sink.bytes.rfind("Message-ID: " + row.form->messageId + "\r\n", 0), 0u)
              << c.what;
          first[row.contentId] = sink.bytes;
        }
      }
      // Without it, an upgrade that left no contents would pass, as the loops would have nothing
      // to compare.
      EXPECT_FALSE(first.empty()) << c.what;
      // (Version 1's own findings, of names that fold alike, stay.)
      for (const std::string& finding : postOffice->check().findings) {
        EXPECT_EQ(finding.find("standard"), std::string::npos) << c.what << ": " << finding;
      }
    }
    // Opened again: nothing is given anew, and every message keeps its bytes.
    auto postOffice = PostOffice::open(po->pathText());
    // The post office's id is part of the old messages' ids, so a new one at the second open would
    // disagree with the ids already given.
    EXPECT_EQ(postOffice->store().directory().postOfficeId(), postOfficeId) << c.what;
    for (const auto& [contentId, bytes] : first) {
      message::StringSink sink;
      engine::renderStandardForm(postOffice->store(), contentId, sink);
      EXPECT_EQ(sink.bytes, bytes) << c.what << ": content " << contentId;
    }
  }
}

// Messages stored before standard mail, given their form at the upgrade
// (version 1 kept every item in items, the first too), write alike in a
// batch and opened one by one, in every place of every mailbox.
TEST(StandardFormUpgrade, OldMessagesWriteAlikeInABatch) {
  ASSERT_TRUE(engine::initialize());
  TempPostOffice po(TempPostOffice::kVersion1);
  auto postOffice = PostOffice::open(po.pathText());
  size_t messages = 0;
  for (const int64_t userId : {1, 2, 3, 4, 5}) {
    // Made from a user id directly, with no name or password, so the mailboxes of the version 1
    // file can be read without signing on.
    Session session(*postOffice, userId);
    std::vector<std::pair<Place, int64_t>> places = {{Place::kInbox, 0}, {Place::kLog, 0}};
    for (const engine::Folder& folder : Mailbox(session).folders(0, 100)) {
      places.emplace_back(Place::kFolder, folder.id);
    }
    for (const auto& [place, folder] : places) {
      const std::map<int64_t, std::string> opened = openedForms(session, place, folder);
      // Batches of 2, so that a place with three or more messages takes several.
      EXPECT_EQ(batchedForms(session, place, folder, 2), opened) << "user " << userId;
      messages += opened.size();
    }
  }
  // Pins how many messages were compared; if the listings came back empty, the comparisons above
  // would hold for nothing.
  EXPECT_EQ(messages, 9u);
}

}  // namespace
}  // namespace postrix

// The export writers: mboxrd, Maildir++ and EML as their formats lay them
// out, read back by Python's email and mailbox modules, and no file left
// half-written when a message fails midway or a name is taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "message/Compose.h"
#include "message/Error.h"
#include "message/Export.h"
#include "message/Render.h"
#include "tests/support/Python.h"

namespace postrix::message {
namespace {

using testing::runPython;

namespace fs = std::filesystem;

// Read in binary, so that LF and CRLF are compared as they stand in the file. A file that cannot
// be opened reads as an empty string, not as an error.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because a directory is listed in no particular order. Subfolders are listed too, and a
// folder that does not exist makes the iterator throw.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A message's bytes given whole, as mail taken in is stored.
class RawMessage final : public MessageContent {
 public:
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  void writeTo(ByteSink& sink) const override {
    // A new source is made for each write, so one message can be written several times, as the
    // Python test does with its third message.
    StringSource source(bytes_);
    StoredMessage(source).writeTo(sink);
  }

 private:
  std::string bytes_;
};

// Writes part of a message, then fails, as a store read might.
class FailingMessage final : public MessageContent {
 public:
  void writeTo(ByteSink& sink) const override {
    // The header is complete and the body begun before the failure, so a writer already has bytes
    // to clean up when the exception arrives.
    sink.write("Subject: half\r\n\r\nsome of the body");
    // Deliberately not a MessageError: the tests can then tell the message's own exception, which
    // must pass through the writer, from an error the writer raises itself.
    throw std::runtime_error("the store failed");
  }
};

// A message composed and rendered: the skeleton and the contents it holds.
struct Composed {
  // Members are destroyed in reverse order, so the message goes before the sources, contents and
  // skeleton it was built from. Keep message last.
  MessageSkeleton skeleton;
  std::vector<std::string> contents;
  std::vector<StringSource> sources;
  std::unique_ptr<RenderedMessage> message;

  Composed(const HeaderFields& fields, std::string text,
           std::vector<std::pair<std::string, std::string>> attachments = {}) {
    std::vector<AttachmentInfo> described;
    // The text is always contents[0] and the attachments follow in the order they are described,
    // so attachment n has its bytes in contents[n + 1]. The pointers passed to RenderedMessage
    // keep this order.
    contents.push_back(std::move(text));
    for (auto& [name, content] : attachments) {
      // The third field stays empty, yet the Python test expects application/pdf for the .pdf name
      // and application/octet-stream for all.bin.
      described.push_back({name, content.size(), ""});
      contents.push_back(content);
    }
    skeleton = composeMessage(fields, planText(contents[0]), described);
    for (const std::string& content : contents) sources.emplace_back(content);
    // Pointers are taken only once sources has its final size. Taken while it was still growing,
    // they would dangle as soon as the vector moved its elements.
    std::vector<PartSource*> pointers;
    for (StringSource& source : sources) pointers.push_back(&source);
    message = std::make_unique<RenderedMessage>(skeleton, pointers);
  }
};

class MessageExportTest : public ::testing::Test {
 protected:
  // The folder is named after process and test, so tests running side by side do not meet. It is
  // removed first, since a run that was cut short may have left one under a reused process id.
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("message-export-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_F(MessageExportTest, MboxQuotesFromLinesAddsStatusAndUsesLf) {
  const std::string path = folder_ / "quoting.mbox";
  MboxWriter mbox(path);
  // A line gets one more ">" when it consists of any number of ">" followed by "From ", so ">>From
  // z" becomes ">>>From z". "From" alone, "> From" and "From" before a CR do not match and stay.
  // The lone CR is kept too, while each CRLF becomes LF. The empty sender is written as
  // MAILER-DAEMON.
  mbox.add(RawMessage("Subject: a\r\nX-Other: b\r\n\r\nFrom x\r\n>From y\r\n>>From z\r\n"
                      "From\r\n> From\r\nFrom\rwith a CR\r\nlast"),
           {"", 0, false});
  // With no body and no blank line in the input, the writer must still put Status into the header
  // and close it with a blank line. The flag true gives "RO", false gives "O".
  mbox.add(RawMessage("Subject: no body\n"), {"bob@example.org", 1709647629, true});
  // The blank in the sender becomes "_", as a blank separates the sender from the date in the
  // "From " line. The body opens with a line to quote, right after the header.
  mbox.add(RawMessage("Subject: c\n\n>From the start\n"), {"odd sender", 1709647629, false});
  mbox.commit();
  EXPECT_EQ(readFile(path),
            "From MAILER-DAEMON Thu Jan  1 00:00:00 1970\n"
            "Subject: a\nX-Other: b\nStatus: O\n\n"
            ">From x\n>>From y\n>>>From z\nFrom\n> From\nFrom\rwith a CR\nlast\n\n"
            "From bob@example.org Tue Mar  5 14:07:09 2024\n"
            "Subject: no body\nStatus: RO\n\n"
            "From odd_sender Tue Mar  5 14:07:09 2024\n"
            "Subject: c\nStatus: O\n\n>>From the start\n\n");
  // After commit only the final name is left in the folder, with no working file beside it.
  EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"quoting.mbox"});
}

// A message's bytes handed to the sink step bytes at a time.
class ChunkedMessage final : public MessageContent {
 public:
  // step must be at least 1: with 0 the loop in writeTo would never advance. The last piece may be
  // shorter. Unlike RawMessage, this hands the bytes straight to the sink, so the cuts reach the
  // writer where the test puts them.
  ChunkedMessage(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  void writeTo(ByteSink& sink) const override {
    for (size_t at = 0; at < bytes_.size(); at += step_) {
      sink.write(bytes_.data() + at, std::min(step_, bytes_.size() - at));
    }
  }

 private:
  std::string bytes_;
  size_t step_;
};

TEST_F(MessageExportTest, MboxQuotingHoldsWhereverTheBytesAreCut) {
  const std::string message =
      "Subject: a\r\n\r\nFrom x\r\n>From y\r\nplain line\r\nFrom\rwith a CR\r\n>>From z";
  std::string whole;
  {
    MboxWriter mbox((folder_ / "whole.mbox").string());
    mbox.add(RawMessage(message), {"", 0, false});
    mbox.commit();
    // Read after commit, since the file has its name only from then on. This is the result every
    // chunked run must match.
    whole = readFile(folder_ / "whole.mbox");
  }
  // With step k the first cut falls after k bytes, so over the whole loop each place in the
  // message is cut at least once, inside "From " and between CR and LF included. The last step
  // hands over the message in one piece.
  for (size_t step = 1; step <= message.size(); ++step) {
    const fs::path path = folder_ / ("cut" + std::to_string(step) + ".mbox");
    MboxWriter mbox(path.string());
    mbox.add(ChunkedMessage(message, step), {"", 0, false});
    mbox.commit();
    EXPECT_EQ(readFile(path), whole) << "cut every " << step << " bytes";
  }
}

TEST_F(MessageExportTest, MaildirNamesFoldersAndFilesAsMaildirPlusPlus) {
  MaildirWriter maildir((folder_ / "mail").string());
  // The two differ only in the last field, which decides the place: true puts the message in cur
  // with the suffix ":2,S", false in new with no suffix.
  const ExportEnvelope read{"", 1709647629, true}, unread{"", 1709647629, false};
  const std::string first = maildir.add(RawMessage("Subject: 1\r\n\r\n"), read);
  const std::string second = maildir.add(RawMessage("Subject: 2\r\n\r\n"), unread);
  EXPECT_EQ(fs::path(first).parent_path(), folder_ / "mail" / "cur");
  EXPECT_TRUE(first.ends_with(":2,S")) << first;
  EXPECT_EQ(fs::path(second).parent_path(), folder_ / "mail" / "new");
  EXPECT_EQ(fs::path(second).filename().string().find(':'), std::string::npos) << second;
  // Maildir files keep their CRLF line ends, unlike the mbox above.
  EXPECT_EQ(readFile(first), "Subject: 1\r\n\r\n");
  struct stat info;
  ASSERT_EQ(stat(first.c_str(), &info), 0);
  // The file's modification time is the envelope's time, not the time of the export.
  EXPECT_EQ(info.st_mtime, 1709647629);
  EXPECT_TRUE(namesIn(folder_ / "mail" / "tmp").empty());

  // Slashes become dots, and other text is written in IMAP's modified UTF-7. U+00FC is 00 FC, in
  // base64 "APw", set between "&" and "-"; a plain "&" becomes "&-". The emoji lies above U+FFFF
  // and is first split into the surrogates D83D DE00, which give "2D3eAA".
  const struct {
    const char* folder;
    const char* path;
  } folders[] = {
      {"Work/2024", ".Work.2024"},
      {"Entw\xC3\xBC"
       "rfe",
       ".Entw&APw-rfe"},
      {"a&b", ".a&-b"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", ".&ZeVnLIqe-"},
      {"\xF0\x9F\x98\x80 smile", ".&2D3eAA- smile"},
  };
  for (const auto& f : folders) {
    const fs::path placed = maildir.add(RawMessage("Subject: f\r\n\r\n"), unread, f.folder);
    // The returned path is folder, new, file name, so two steps up lead to the mail folder itself.
    EXPECT_EQ(placed.parent_path().parent_path(), folder_ / "mail" / f.path) << f.folder;
    EXPECT_TRUE(fs::exists(folder_ / "mail" / f.path / "maildirfolder")) << f.folder;
    EXPECT_TRUE(fs::is_directory(folder_ / "mail" / f.path / "cur")) << f.folder;
  }
  // A dot separates levels on disk, so "a.b" would land in the same place as "a/b". The others
  // have an empty level, a control character, or a byte E9 that is not valid UTF-8 at the end of
  // the text.
  for (const char* bad : {"a.b", "/a", "a/", "a//b", "..", "tab\there", "caf\xE9"}) {
    EXPECT_THROW(maildir.add(RawMessage("x"), unread, bad), std::invalid_argument) << bad;
  }
}

TEST_F(MessageExportTest, LeavesNoHalfWrittenFileWhenAMessageFails) {
  {
    // The block ends the writer's life before the folder is listed, so its destructor has run by
    // then.
    MboxWriter mbox((folder_ / "a.mbox").string());
    // A whole message goes in first, to show that even an mbox with good content is given up after
    // a failed add.
    mbox.add(RawMessage("Subject: whole\r\n\r\n"), {});
    EXPECT_THROW(mbox.add(FailingMessage(), {}), std::runtime_error);
    // The file holds half a message: it must never get its name.
    EXPECT_THROW(mbox.add(RawMessage("Subject: more\r\n\r\n"), {}), MessageError);
    EXPECT_THROW(mbox.commit(), MessageError);
  }
  MaildirWriter maildir((folder_ / "mail").string());
  EXPECT_THROW(maildir.add(FailingMessage(), {}), std::runtime_error);
  EXPECT_THROW(writeEml((folder_ / "a.eml").string(), FailingMessage()), std::runtime_error);
  // Only the Maildir's own folder may remain: neither a.mbox nor a.eml, nor a working file under
  // another name.
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"mail"}));
  for (const char* sub : {"tmp", "new", "cur"}) {
    EXPECT_TRUE(namesIn(folder_ / "mail" / sub).empty()) << sub;
  }
}

// A message during which the process is stopped, as a signal handler that
// ends the export removes what is unfinished.
class InterruptedMessage final : public MessageContent {
 public:
  void writeTo(ByteSink& sink) const override {
    sink.write("Subject: cut short\r\n");
    // Called from inside a writer's add, so it runs while one file is half-written and the mbox of
    // the same process is still open. It takes no argument and must find both by itself.
    removeUnfinishedFiles();
  }
};

TEST_F(MessageExportTest, RemovingUnfinishedFilesSparesTheFinishedOnes) {
  writeEml((folder_ / "done.eml").string(), RawMessage("Subject: done\r\n\r\n"));
  // This mbox is never committed, so it counts as unfinished although the message in it is whole.
  MboxWriter mbox((folder_ / "a.mbox").string());
  mbox.add(RawMessage("Subject: first\r\n\r\n"), {});
  MaildirWriter maildir((folder_ / "mail").string());
  // add must fail here: a returned path would name a file that has just been removed.
  EXPECT_THROW(maildir.add(InterruptedMessage(), {}), MessageError);
  // The mbox and the Maildir message being written are gone; the file
  // finished before stays.
  EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"done.eml", "mail"}));
  for (const char* sub : {"tmp", "new", "cur"}) {
    EXPECT_TRUE(namesIn(folder_ / "mail" / sub).empty()) << sub;
  }
  EXPECT_EQ(readFile(folder_ / "done.eml"), "Subject: done\r\n\r\n");
}

TEST_F(MessageExportTest, NeverReplacesAFileThatExists) {
  const fs::path taken = folder_ / "taken";
  std::ofstream(taken) << "keep me";
  // A name already taken is refused on construction, before any message is written. For late.mbox
  // below, the name is still free at that point, so only commit can notice the other file.
  EXPECT_THROW(MboxWriter mbox(taken.string()), MessageError);
  EXPECT_THROW(writeEml(taken.string(), RawMessage("x")), MessageError);
  // A file that appears while the mbox is written is not replaced either.
  MboxWriter mbox((folder_ / "late.mbox").string());
  mbox.add(RawMessage("x"), {});
  std::ofstream(folder_ / "late.mbox") << "keep me too";
  EXPECT_THROW(mbox.commit(), MessageError);
  EXPECT_EQ(readFile(taken), "keep me");
  EXPECT_EQ(readFile(folder_ / "late.mbox"), "keep me too");
  // A folder that does not exist is reported as a MessageError too.
  EXPECT_THROW(writeEml((folder_ / "missing" / "a.eml").string(), RawMessage("x")), MessageError);
}

TEST_F(MessageExportTest, WritesWhatPythonsMailboxAndEmailRead) {
  std::string allBytes;
  // The counter is an int because a char could not reach 256 and the loop would not end. The
  // attachment thus holds every byte value, NUL, CR and LF included, and must come back unchanged.
  for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  const std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\nbinary\r\n";
  // The expected attachment lines below end in these file names, so the names must stay in step
  // with them.
  std::ofstream(folder_ / "att-1.bin", std::ios::binary) << pdf;
  std::ofstream(folder_ / "att-2.bin", std::ios::binary) << allBytes;

  HeaderFields fields;
  fields.messageId = "<m1@example.org>";
  fields.date = 1709647629;
  // The time is given in UTC and only shown with the offset: 14:07:09 plus 90 minutes is read back
  // as 15:37:09+01:30.
  fields.utcOffsetMinutes = 90;
  fields.from = {"Zo\xC3\xAB B\xC3\xA4rbel", "zoe@example.org"};
  fields.to = {{"Bob, Jr.", "bob@example.org"}, {"", "carol@example.org"}};
  // The middle of the subject looks like an encoded word but must come back as plain text. The
  // literal is split before the "e" because a hex escape takes in every hex digit that follows it.
  fields.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e =?utf-8?q?aus?= K\xC3\xB6ln";
  // The non-ASCII letter makes this text quoted-printable, where a leading "From " is written
  // "=46rom ". The mbox writer therefore finds nothing to quote, and the text reads the same from
  // all three formats.
  const Composed first(fields, "Hallo Bob,\nFrom now on: bis sp\xC3\xA4ter.\n.\n",
                       {{"\xC3\x9C"
                         "berweisung M\xC3\xA4rz.pdf",
                         pdf},
                        {"all.bin", allBytes}});
  // The fields are reused, and date keeps its value. The second message therefore also says
  // 14:07:09, while its mbox envelope carries a later time, 14:46:40, showing that the two are
  // kept apart.
  fields.messageId = "<m2@example.org>";
  fields.from = {"Bob", "bob@example.org"};
  fields.to = {{"Zo\xC3\xAB B\xC3\xA4rbel", "zoe@example.org"}};
  fields.subject = "Re: Lunch";
  fields.inReplyTo = "<m1@example.org>";
  fields.references = {"<m1@example.org>"};
  fields.utcOffsetMinutes = 0;
  const Composed second(fields, "");
  const RawMessage third(
      "Message-ID: <m3@example.net>\nDate: Wed, 06 Mar 2024 08:00:00 +0000\n"
      "From: Outside <out@example.net>\nTo: zoe@example.org\nSubject: taken in\n\n"
      "From the outside\n>From quoted\n");

  MboxWriter mbox((folder_ / "export.mbox").string());
  mbox.add(*first.message, {"zoe@example.org", 1709647629, true});
  mbox.add(*second.message, {"bob@example.org", 1709650000, false});
  mbox.add(third, {"out@example.net", 1709712000, false});
  mbox.commit();
  MaildirWriter maildir((folder_ / "maildir").string());
  maildir.add(*first.message, {"", 1709647629, true});
  maildir.add(*second.message, {"", 1709650000, false}, "Work/2024");
  maildir.add(third, {"", 1709712000, false},
              "Entw\xC3\xBC"
              "rfe");
  // Made beforehand, because writeEml fails when the folder is missing.
  fs::create_directories(folder_ / "eml");
  writeEml((folder_ / "eml" / "1.eml").string(), *first.message);
  writeEml((folder_ / "eml" / "2.eml").string(), *second.message);

  const std::string firstSeen =
      "sender: Zo\xC3\xAB B\xC3\xA4rbel|zoe@example.org\n"
      "to: Bob, Jr.|bob@example.org, |carol@example.org\n"
      "subject: Gr\xC3\xBC\xC3\x9F"
      "e =?utf-8?q?aus?= K\xC3\xB6ln\n"
      "message-id: <m1@example.org>\n"
      "date: 2024-03-05T15:37:09+01:30\n"
      "in-reply-to: None\n"
      "text: 'Hallo Bob,\\nFrom now on: bis sp\xC3\xA4ter.\\n.\\n'\n"
      "attachment: \xC3\x9C"
      "berweisung M\xC3\xA4rz.pdf|application/pdf|att-1.bin\n"
      "attachment: all.bin|application/octet-stream|att-2.bin\n";
  const std::string secondSeen =
      "sender: Bob|bob@example.org\n"
      "to: Zo\xC3\xAB B\xC3\xA4rbel|zoe@example.org\n"
      "subject: Re: Lunch\n"
      "message-id: <m2@example.org>\n"
      "date: 2024-03-05T14:07:09+00:00\n"
      "in-reply-to: <m1@example.org>\n"
      "text: ''\n";
  // No text line here: the body of this message reads differently from the mbox and the Maildir,
  // so the expectation below adds it for each.
  const std::string thirdSeen =
      "sender: Outside|out@example.net\n"
      "to: |zoe@example.org\n"
      "subject: taken in\n"
      "message-id: <m3@example.net>\n"
      "date: 2024-03-06T08:00:00+00:00\n"
      "in-reply-to: None\n";
  // Python leaves mbox quoting in place, so the third body shows one ">" more on both lines there
  // than in the Maildir, where it was stored unquoted.
  EXPECT_EQ(runPython("check_export.py", folder_.string()),
            "== mbox 0\nfrom-line: zoe@example.org Tue Mar  5 14:07:09 2024\nflags: RO\n" +
                firstSeen +
                "== mbox 1\nfrom-line: bob@example.org Tue Mar  5 14:46:40 2024\nflags: O\n" +
                secondSeen +
                "== mbox 2\nfrom-line: out@example.net Wed Mar  6 08:00:00 2024\nflags: O\n" +
                thirdSeen + "text: '>From the outside\\n>>From quoted\\n'\n" +
                "== maildir INBOX <m1@example.org>\nsubdir: cur flags: S\n" + firstSeen +
                "== maildir Entw&APw-rfe <m3@example.net>\nsubdir: new flags: \n" + thirdSeen +
                "text: 'From the outside\\n>From quoted\\n'\n" +
                "== maildir Work.2024 <m2@example.org>\nsubdir: new flags: \n" + secondSeen +
                "== eml 1.eml\n" + firstSeen + "== eml 2.eml\n" + secondSeen);
}

}  // namespace
}  // namespace postrix::message

// The import readers: mbox (mboxrd and mboxo), Maildir++ and EML files read
// into the bytes to store and their flags, dates and folders; what the
// export writers write read back to the same bytes; damaged files read as
// far as they go, with what cannot be taken reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "message/Error.h"
#include "message/Export.h"
#include "message/Import.h"
#include "message/ModifiedUtf7.h"
#include "message/Render.h"

namespace postrix::message {
namespace {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/postrix-import-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Read {
  std::string bytes;
  ImportEnvelope envelope;
  std::string problem;
};

// Every message of reader; the bytes read in 7-byte steps must be those
// read whole.
std::vector<Read> readAll(MailReader& reader) {
  std::vector<Read> messages;
  while (reader.next()) {
    Read read{"", reader.envelope(), reader.problem()};
    if (reader.problem().empty() || reader.size() > 0) {
      std::string whole(reader.size(), '\0');
      EXPECT_EQ(reader.content().read(0, whole.data(), whole.size()), whole.size());
      std::string stepped;
      char step[7];
      for (uint64_t at = 0; at < reader.size();) {
        const size_t got = reader.content().read(at, step, sizeof step);
        stepped.append(step, got);
        at += got;
      }
      EXPECT_EQ(stepped, whole);
      read.bytes = whole;
    }
    messages.push_back(read);
  }
  return messages;
}

std::vector<Read> readMbox(std::string_view text, MboxQuoting quoting = MboxQuoting::kMboxrd) {
  TempFolder folder;
  writeFile(folder.path() / "box", text);
  MboxReader reader((folder.path() / "box").string(), quoting);
  return readAll(reader);
}

TEST(MboxReader, SplitsAtFromLinesAndReadsTheFieldsWritersAdd) {
  const std::vector<Read> messages = readMbox(
      "From alice@example.org Tue Mar  5 14:07:09 2024\n"
      "Subject: one\n"
      "Status: RO\n"
      "X-Status: AF\n"
      "X-Keywords: $Label1, Work\n"
      "X-UID: 7\n"
      "Content-Length: 999\n"
      "X-Status-Note: kept\n"
      "X-Keywords: folded\n"
      "  onto two lines\n"
      "\n"
      ">From the body, quoted\n"
      ">>From quoted twice\n"
      "From inside a paragraph stays\n"
      "Status: RO in the body stays\n"
      "\n"
      "\n"
      "From MAILER-DAEMON Wed Mar  6 00:00:00 2024 +0100\n"
      "Subject: two\n"
      "\n"
      "body\n"
      "\n");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bytes,
            "Subject: one\n"
            "X-Status-Note: kept\n"
            "\n"
            "From the body, quoted\n"
            ">From quoted twice\n"
            "From inside a paragraph stays\n"
            "Status: RO in the body stays\n"
            "\n");
  const ImportEnvelope& first = messages[0].envelope;
  EXPECT_EQ(first.sender, "alice@example.org");
  EXPECT_EQ(first.receivedAt, 1709647629);
  EXPECT_TRUE(first.read && first.answered && first.flagged);
  EXPECT_FALSE(first.deleted || first.draft);
  EXPECT_EQ(first.keywords,
            (std::vector<std::string>{"$Label1", "Work", "folded", "onto", "two", "lines"}));
  EXPECT_EQ(first.origin.substr(first.origin.size() - 2), ":1");
  EXPECT_EQ(messages[1].bytes, "Subject: two\n\nbody\n");
  EXPECT_EQ(messages[1].envelope.sender, "");
  EXPECT_EQ(messages[1].envelope.receivedAt, 1709683200 - 3600);
  EXPECT_FALSE(messages[1].envelope.read);
  EXPECT_EQ(messages[1].envelope.origin.substr(messages[1].envelope.origin.size() - 3), ":18");
  EXPECT_TRUE(messages[0].problem.empty() && messages[1].problem.empty());
}

TEST(MboxReader, MboxoKeepsLinesQuotedTwice) {
  const std::vector<Read> messages = readMbox(
      "From a Tue Mar  5 14:07:09 2024\n\n>From once\n>>From twice\n", MboxQuoting::kMboxo);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].bytes, "\nFrom once\n>>From twice\n");
}

// Damaged and odd files: each message read as far as it goes.
TEST(MboxReader, ReadsDamagedFilesAsFarAsTheyGo) {
  struct Case {
    const char* what;
    std::string mbox;
    std::vector<std::string> bytes;  // of each message
    std::vector<bool> reported;      // whether each comes with a problem
  };
  const std::vector<Case> cases = {
      {"no From_ line before the first message",
       "Subject: stray\n\nbytes\n\nFrom b Tue Mar  5 14:07:09 2024\nSubject: real\n\nx\n",
       {"Subject: stray\n\nbytes\n", "Subject: real\n\nx\n"},
       {true, false}},
      {"the last message cut short",
       "From a Tue Mar  5 14:07:09 2024\nSubject: cut\n\nhalf a li",
       {"Subject: cut\n\nhalf a li"},
       {false}},
      {"empty lines before the first From_ line, and an empty message",
       "\n\nFrom a Tue Mar  5 14:07:09 2024\nFrom b Tue Mar  5 14:07:09 2024\nSubject: s\n",
       {"", "Subject: s\n"},
       {true, false}},
      {"CRLF line ends",
       "From a Tue Mar  5 14:07:09 2024\r\nSubject: s\r\nStatus: R\r\n\r\nx\r\n\r\n"
       "From b Tue Mar  5 14:07:09 2024\r\nSubject: t\r\n\r\ny\r\n",
       {"Subject: s\r\n\r\nx\r\n", "Subject: t\r\n\r\ny\r\n"},
       {false, false}},
      {"a header block without its empty line",
       "From a Tue Mar  5 14:07:09 2024\nSubject: s\nStatus: O\n\nFrom b Tue Mar  5 14:07:09 2024\n"
       "Subject: t\n",
       {"Subject: s\n", "Subject: t\n"},
       {false, false}},
      {"a From_ line with no date and a long line",
       "From nobody\nSubject: s\n\n" + std::string(600000, 'x') + "\n",
       {"Subject: s\n\n" + std::string(600000, 'x') + "\n"},
       {false}},
      {"nothing but empty lines", "\n\r\n\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Read> messages = readMbox(c.mbox);
    ASSERT_EQ(messages.size(), c.bytes.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].bytes, c.bytes[i]) << i;
      EXPECT_EQ(!messages[i].problem.empty(), c.reported[i]) << i << ": " << messages[i].problem;
    }
  }
}

// A message's bytes as the post office stores mail taken in.
class RawMessage final : public MessageContent {
 public:
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  void writeTo(ByteSink& sink) const override {
    StringSource source(bytes_);
    StoredMessage(source).writeTo(sink);
  }

 private:
  std::string bytes_;
};

// What the export writes, the readers give back: the mbox, every byte of
// a message with LF line ends that ends with one; Maildir and EML, every
// byte; and the read state and date.
TEST(ImportReaders, ReadBackWhatTheExportWrites) {
  const std::vector<std::string> messages = {
      "Subject: plain\n\nFrom here on\n>From there\n>>From >From\n\n\n",
      "Subject: no body\n",
      "Subject: empty body\n\n",
      "Status: kept, since it is not in the top header block?\n\nno: it is\n",
      "Subject: binary\nContent-Type: application/octet-stream\n\n\x01\x02\xff\n",
  };
  TempFolder folder;
  {
    MboxWriter mbox((folder.path() / "out.mbox").string());
    MaildirWriter maildir((folder.path() / "maildir").string());
    for (size_t i = 0; i < messages.size(); ++i) {
      const ExportEnvelope envelope{"bob@example.org", 1700000000 + static_cast<int64_t>(i),
                                    i % 2 == 0};
      mbox.add(RawMessage(messages[i]), envelope);
      maildir.add(RawMessage(messages[i] + "\r\n"), envelope, i == 4 ? "Entwürfe/2024" : "");
      writeEml((folder.path() / ("m" + std::to_string(i) + ".eml")).string(),
               RawMessage(messages[i]), envelope);
    }
    mbox.commit();
  }
  MboxReader mbox((folder.path() / "out.mbox").string());
  const std::vector<Read> fromMbox = readAll(mbox);
  MaildirReader maildir((folder.path() / "maildir").string());
  const std::vector<Read> fromMaildir = readAll(maildir);
  EXPECT_EQ(maildir.folders(), (std::vector<std::string>{"", "Entwürfe/2024"}));
  std::vector<std::string> paths;
  for (size_t i = 0; i < messages.size(); ++i) {
    paths.push_back((folder.path() / ("m" + std::to_string(i) + ".eml")).string());
  }
  EmlReader eml(paths);
  const std::vector<Read> fromEml = readAll(eml);
  ASSERT_EQ(fromMbox.size(), messages.size());
  ASSERT_EQ(fromMaildir.size(), messages.size());
  ASSERT_EQ(fromEml.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    // The one field of the header block an mbox reader takes is Status.
    EXPECT_EQ(fromMbox[i].bytes, i == 3 ? "\nno: it is\n" : messages[i]);
    EXPECT_EQ(fromMbox[i].envelope.sender, "bob@example.org");
    EXPECT_EQ(fromMbox[i].envelope.read, i % 2 == 0);
    EXPECT_EQ(fromEml[i].bytes, messages[i]);
    for (const std::vector<Read>* read : {&fromMbox, &fromMaildir, &fromEml}) {
      EXPECT_EQ((*read)[i].envelope.receivedAt, 1700000000 + static_cast<int64_t>(i));
    }
  }
  // The inbox first, in the order of delivery, then the subfolder.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(fromMaildir[i].bytes, messages[i] + "\r\n");
    EXPECT_EQ(fromMaildir[i].envelope.read, i % 2 == 0);
    EXPECT_EQ(fromMaildir[i].envelope.folder, "");
  }
  EXPECT_EQ(fromMaildir[4].envelope.folder, "Entwürfe/2024");
}

TEST(MaildirReader, ReadsFlagsFromNamesAndReportsWhatItCannotRead) {
  TempFolder folder;
  const fs::path root = folder.path();
  writeFile(root / "cur/1000.a.host:2,FRS", "Subject: a\n\n");
  writeFile(root / "cur/1001.b.host:2,DTPxyz", "Subject: b\n\n");
  writeFile(root / "cur/1002.c.host", "Subject: c\n\n");
  writeFile(root / "cur/1003.d.host:1,S", "Subject: d\n\n");
  writeFile(root / "new/1004.e.host:2,S", "Subject: e\n\n");
  writeFile(root / "new/999.f.host", "");
  writeFile(root / "tmp/1005.g.host", "Subject: in delivery\n\n");
  writeFile(root / "cur/.hidden", "Subject: not a message\n\n");
  writeFile(root / "outside", "Subject: outside the tree\n\n");
  fs::create_symlink(root / "outside", root / "cur/1006.h.host:2,S");
  fs::create_directories(root / "new/1007.i.host");
  writeFile(root / ".Work.2024/cur/5.j.host:2,S", "Subject: j\n\n");
  fs::create_directories(root / ".no-maildir/other");
  writeFile(root / ".Entw&APw-rfe/new/6.k.host", "Subject: k\n\n");
  // Names that are no modified UTF-7, or name a control character, stay
  // as they are.
  fs::create_directories(root / ".&AP/cur");
  fs::create_directories(root / ".&AAA-/cur");

  MaildirReader reader(root.string());
  EXPECT_EQ(reader.folders(),
            (std::vector<std::string>{"", "&AAA-", "&AP", "Entwürfe", "Work/2024"}));
  const std::vector<Read> messages = readAll(reader);
  struct Expected {
    std::string name;
    std::string flags;  // S read, R answered, F flagged, T deleted, D draft
    bool reported;
    std::string folder;
  };
  const std::vector<Expected> expected = {
      {"999.f.host", "", true, ""},
      {"1000.a.host:2,FRS", "SRF", false, ""},
      {"1001.b.host:2,DTPxyz", "TD", false, ""},
      {"1002.c.host", "", false, ""},
      {"1003.d.host:1,S", "", false, ""},
      {"1004.e.host:2,S", "S", false, ""},
      {"1006.h.host:2,S", "S", true, ""},
      {"1007.i.host", "", true, ""},
      {"6.k.host", "", false, "Entwürfe"},
      {"5.j.host:2,S", "S", false, "Work/2024"},
  };
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    const ImportEnvelope& e = messages[i].envelope;
    SCOPED_TRACE(e.origin);
    EXPECT_EQ(fs::path(e.origin).filename(), expected[i].name);
    std::string flags;
    if (e.read) flags += 'S';
    if (e.answered) flags += 'R';
    if (e.flagged) flags += 'F';
    if (e.deleted) flags += 'T';
    if (e.draft) flags += 'D';
    EXPECT_EQ(flags, expected[i].flags);
    EXPECT_EQ(!messages[i].problem.empty(), expected[i].reported) << messages[i].problem;
    EXPECT_EQ(e.folder, expected[i].folder);
    if (!expected[i].reported) {
      EXPECT_GT(e.receivedAt, 1600000000);  // the file's time
    }
  }
  EXPECT_EQ(messages[6].problem, "a symbolic link, not a message file");
  EXPECT_EQ(messages[1].bytes, "Subject: a\n\n");
}

TEST(ImportReaders, RefuseWhatIsNoMailFile) {
  TempFolder folder;
  fs::create_directories(folder.path() / "empty");
  EXPECT_THROW(MaildirReader((folder.path() / "empty").string()), MessageError);
  EXPECT_THROW(MaildirReader((folder.path() / "missing").string()), MessageError);
  EXPECT_THROW(MboxReader((folder.path() / "missing").string()), MessageError);
  EXPECT_THROW(MboxReader(folder.path().string()), MessageError);
  EmlReader eml({(folder.path() / "missing.eml").string()});
  ASSERT_TRUE(eml.next());
  EXPECT_EQ(eml.problem(), "cannot open it: No such file or directory");
  EXPECT_FALSE(eml.next());
}

TEST(ImportReaders, ParseFromLineDatesAndFolderNames) {
  struct DateCase {
    const char* text;
    int64_t seconds;
  };
  for (const DateCase& c : std::vector<DateCase>{
           {"Tue Mar  5 14:07:09 2024", 1709647629},
           {"Tue Mar 5 14:07 2024", 1709647620},
           {"Tue Mar  5 14:07:09 +0100 2024", 1709647629 - 3600},
           {"Tue Mar  5 14:07:09 2024 -0030", 1709647629 + 1800},
           {"Thu Jan  1 00:00:00 1970", 0},
           {"", 0},
           {"not a date", 0},
           {"Tue Mar 45 14:07:09 2024", 0},
           {"Tue Mar  5 14:07:09", 0},
       }) {
    EXPECT_EQ(parseFromLineDate(c.text), c.seconds) << c.text;
  }
  for (const char* name : {"Entwürfe", "a&b", "東京", "plain", "😀 mixed"}) {
    EXPECT_EQ(decodeModifiedUtf7(modifiedUtf7(name)), name);
  }
}

}  // namespace
}  // namespace postrix::message

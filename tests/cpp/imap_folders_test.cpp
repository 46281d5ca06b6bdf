// Mailbox names: modified UTF-7 both ways, the wire forms before and after
// UTF8=ACCEPT, the one reversible mapping of Postrix folder names to IMAP
// names (docs/imap-folders.md), and LIST's patterns.
#include <gtest/gtest.h>

#include <string>

#include "imap/FolderNames.h"

namespace postrix::imap {
namespace {

using namespace std::string_literals;

// Pins down how mailbox names change form between client and store, and which of them a LIST
// pattern selects. Tables of literal cases drive plain functions, and no state passes from one
// test to another. Where a mapping has to be reversible, each row is run in both directions, and
// separate lists hold the spellings the reverse direction must refuse, so that a name has a single
// accepted encoding.
TEST(ImapFolderNames, ModifiedUtf7BothWays) {
  static const struct {
    const char* utf8;
    const char* utf7;
  } kCases[] = {
      {"INBOX", "INBOX"},
      {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
       "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501 5.1.3's example
      {"Entw\xC3\xBCrfe", "Entw&APw-rfe"},
      {"R&D", "R&-D"},
      {"&&", "&-&-"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "&AOQA9gD8-"},
      {"\xF0\x9F\x98\x80", "&2D3eAA-"},  // U+1F600, a surrogate pair
      {"tab\there", "tab&AAk-here"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeModifiedUtf7(c.utf8), c.utf7) << c.utf8;
    EXPECT_EQ(decodeModifiedUtf7(c.utf7), c.utf8) << c.utf7;
  }
  // The literal is split because "\xFFb" would be read as one longer hex escape. U+FFFD is the
  // bits 111111 111111 1101, padded with 00: values 63, 63 and 52, written ",,0", since this
  // alphabet has a comma where base64 has a slash.
  EXPECT_EQ(encodeModifiedUtf7("a\xFF"
                               "b"),
            "a&,,0-b")
      << "a stray byte is U+FFFD";
  for (const char* text : {
           "caf\xC3\xA9",  // 8-bit
           "a&b",          // unterminated shift
           "&AOQ",         // unterminated
           "&AGE-",        // "a", which needs no shift
           "&AOQ-&APY-",   // two shifts one could have written
           "&AOQA-",       // bits left over
           "&AOR-",        // padding bits not zero
           "&2D0-",        // a lone high surrogate
           "&3gA-",        // a lone low surrogate
           "&A*Q-",        // not base64
           "tab\there",    // a control character unshifted
       }) {
    // A refusal differs from an empty result: "" above decodes to "". For "&AOR-", R is 010001 and
    // its last two bits are padding that must be 00, so only Q (010000) can end that character.
    EXPECT_FALSE(decodeModifiedUtf7(text)) << text;
  }
}

TEST(ImapFolderNames, WireFormsBeforeAndAfterUtf8Accept) {
  EXPECT_EQ(mailboxToWire("Entw\xC3\xBCrfe", false), "Entw&APw-rfe");
  EXPECT_EQ(mailboxToWire("Entw\xC3\xBCrfe", true), "Entw\xC3\xBCrfe");
  EXPECT_EQ(mailboxFromWire("Entw&APw-rfe", false), "Entw\xC3\xBCrfe");
  // Once UTF-8 is accepted, "&" is an ordinary character and nothing is decoded.
  EXPECT_EQ(mailboxFromWire("Entw&APw-rfe", true), "Entw&APw-rfe");
  // Raw UTF-8 is taken even before UTF8=ACCEPT, although decodeModifiedUtf7 itself refuses 8-bit
  // input.
  EXPECT_EQ(mailboxFromWire("Entw\xC3\xBCrfe", false), "Entw\xC3\xBCrfe");
  EXPECT_FALSE(mailboxFromWire("Entw\xFCrfe", true));
  EXPECT_FALSE(mailboxFromWire("a&b", false));
  // INBOX in whatever case becomes the one upper-case spelling, in both modes.
  EXPECT_EQ(mailboxFromWire("inbox", false), "INBOX");
  EXPECT_EQ(mailboxFromWire("iNbOx", true), "INBOX");
}

TEST(ImapFolderNames, FolderNamesMapOneToOne) {
  static const struct {
    // A std::string, because one row holds a NUL byte that a C string would cut off; the IMAP side
    // writes it as ~00.
    std::string folder;
    const char* imap;
  } kCases[] = {
      {"Work", "Work"},
      {"Archive/2024", "Archive/2024"},
      {"Entw\xC3\xBCrfe", "Entw\xC3\xBCrfe"},
      {"Drafts", "Drafts"},
      {"INBOX", "~49NBOX"},
      {"inbox", "~69nbox"},
      {"Sent", "~53ent"},
      {"SENT/old", "~53ENT/old"},
      {"Inbox2", "Inbox2"},
      {"Sent Items", "Sent Items"},
      {"a/inbox", "a/inbox"},
      {"/lead", "~2Flead"},
      {"trail/", "trail~2F"},
      {"a//b", "a~2F/b"},
      {"/", "~2F"},
      {"50% off*", "50~25 off~2A"},
      {"tab\there", "tab~09here"},
      {"nul\0"s, "nul~00"},
      {"del\x7F", "del~7F"},
      {"caf\xE9", "caf~E9"},
      {"~41", "~7E41"},
      {"~4", "~4"},
      {"~x1", "~x1"},
      {"~ab", "~ab"},
      {"~2fx", "~2fx"},
      {"Inbox", "~49nbox"},
      {"~/x", "~/x"},
  };
  for (const auto& c : kCases) {
    // A byte that cannot stand as it is becomes "~" and two upper-case hex digits. "INBOX" turns
    // into "~49NBOX" because the plain name is reserved. "~41" turns into "~7E41", or it would
    // read back as "A"; "~2fx" stays, since lower-case digits form no escape.
    EXPECT_EQ(imapNameOfFolder(c.folder), c.imap) << c.folder;
    EXPECT_EQ(mailboxOfImapName(c.imap), (MailboxTarget{MailboxTarget::Kind::kFolder, c.folder}))
        << c.imap;
  }
  EXPECT_EQ(mailboxOfImapName("INBOX"), (MailboxTarget{MailboxTarget::Kind::kInbox, {}}));
  EXPECT_EQ(mailboxOfImapName("inbox"), (MailboxTarget{MailboxTarget::Kind::kInbox, {}}));
  EXPECT_EQ(mailboxOfImapName("Sent"), (MailboxTarget{MailboxTarget::Kind::kSent, {}}));
  // Names no folder name gives: refused, so no two names reach one folder.
  for (const char* name : {"", "sent", "SENT", "INBOX/x", "Inbox/x", "Sent/x", "~41", "a~2Fb",
                           "a//b", "/a", "a/", "50% off", "x*", "tab\there", "~61"}) {
    // An escape is accepted only where imapNameOfFolder would write it: "~41" is refused because
    // "A" needs none, and "a~2Fb" because a single slash between two names stays a slash.
    EXPECT_FALSE(mailboxOfImapName(name)) << name;
  }
}

TEST(ImapFolderNames, ListPatterns) {
  static const struct {
    const char* name;
    const char* pattern;
    // "%" stops at a slash while "*" crosses it, so "Archive/%" misses "Archive/2024/Q1". Case is
    // ignored for INBOX but not for "Work".
    bool matches;
  } kCases[] = {
      {"INBOX", "*", true},
      {"INBOX", "inbox", true},
      {"INBOX", "INB%", true},
      {"Work", "work", false},
      {"Archive/2024", "*", true},
      {"Archive/2024", "%", false},
      {"Archive/2024", "Archive/%", true},
      {"Archive/2024/Q1", "Archive/%", false},
      {"Archive/2024/Q1", "Archive/*", true},
      {"Archive", "Archive/*", false},
      {"Archive/2024", "%/%", true},
      {"a", "", false},
      {"", "", true},
      {"Drafts", "D*s", true},
      {"Drafts", "D%t%", true},
      {"Drafts", "*x*", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(matchesListPattern(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
  }
  // A pattern of many wildcards costs no backtracking.
  EXPECT_FALSE(matchesListPattern(std::string(5000, 'a'), std::string(2000, '*') + "b"));
  // The reference is put before the pattern with no separator added; a pattern that begins with a
  // slash replaces it.
  EXPECT_EQ(joinListPattern("archive/", "%"), "archive/%");
  EXPECT_EQ(joinListPattern("#news.", "comp.mail.*"), "#news.comp.mail.*");
  EXPECT_EQ(joinListPattern("~smith/Mail/", "/usr/doc/foo"), "/usr/doc/foo");
  EXPECT_EQ(joinListPattern("", "*"), "*");
}

}  // namespace
}  // namespace postrix::imap

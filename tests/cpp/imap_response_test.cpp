// Writing IMAP responses: strings quoted or sent as literals as RFC 3501
// and RFC 6855 allow, spacing of lists and codes; and what FETCH answers of
// a message's structure from its part map: ENVELOPE, BODY, BODYSTRUCTURE,
// the bytes of each body section, HEADER.FIELDS and partials.
#include <gtest/gtest.h>

#include <string>

#include "imap/Response.h"
#include "imap/Structure.h"
#include "message/Intake.h"

namespace postrix::imap {
namespace {

using namespace std::string_literals;

// Checks the text of IMAP responses byte for byte, from single strings up to the structure of a
// whole message. ResponseWriter gathers output and puts in the spaces between items; the envelope
// and body structure functions write through it, so its UTF-8 setting changes their output too.
// The structure tests share one sample message, parsed afresh for each of them into a part map.
// Sections and partials come back as byte ranges, which the tests cut out of the original text to
// compare.
TEST(ImapResponse, StringsAreQuotedOrLiteralAsTheirBytesAllow) {
  static const struct {
    std::string text;
    bool utf8;
    std::string written;
  } kCases[] = {
      {"plain", false, "\"plain\""},
      {"", false, "\"\""},
      {"say \"hi\" \\o/", false, "\"say \\\"hi\\\" \\\\o/\""},
      {"two\r\nlines", false, "{10}\r\ntwo\r\nlines"},
      {"tab\there", false, "{8}\r\ntab\there"},
      {"caf\xC3\xA9", false, "{5}\r\ncaf\xC3\xA9"},
      {"caf\xC3\xA9", true, "\"caf\xC3\xA9\""},
      // Bytes that are not UTF-8 stay a literal after UTF8=ACCEPT too.
      {"caf\xE9", true, "{4}\r\ncaf\xE9"},
      {"a\0b"s, false,
       "{5}\r\na\xEF\xBF\xBD"
       "b"},
      {std::string(1025, 'x'), false, "{1025}\r\n" + std::string(1025, 'x')},
      {std::string(1024, 'x'), false, "\"" + std::string(1024, 'x') + "\""},
  };
  for (const auto& c : kCases) {
    ResponseWriter out;
    out.setUtf8(c.utf8);
    out.string(c.text);
    EXPECT_EQ(out.bytes(), c.written) << c.text.substr(0, 40);
  }
}

TEST(ImapResponse, AtomsListsCodesAndStatusLines) {
  ResponseWriter out;
  out.untagged().number(12).atom("FETCH").open().atom("UID").number(4827).atom("FLAGS").open();
  // The list opened after FLAGS is still open here, and writeFlags writes its own parentheses even
  // for no flags, hence "(())" in the expected text.
  writeFlags(out, std::vector<std::string>{}).close();
  out.atom("X").nil().nstring(std::nullopt).nstring("v").close().end();
  // take() also empties the writer, so each later expectation holds only what was written since.
  EXPECT_EQ(out.take(), "* 12 FETCH (UID 4827 FLAGS (()) X NIL NIL \"v\")\r\n");

  out.untagged().atom("LIST").open().atom("\\HasNoChildren").close().quoted("/");
  // astring leaves a string bare only when it reads back as the same string: "NIL" is quoted so as
  // not to mean the null value, and an empty string would otherwise vanish.
  out.astring("Archive/2024").astring("two words").astring("NIL").astring("").end();
  EXPECT_EQ(out.take(),
            "* LIST (\\HasNoChildren) \"/\" Archive/2024 \"two words\" \"NIL\" \"\"\r\n");

  out.status("a1", Status::kOk, code("APPENDUID", {"38505", "3955"}), "APPEND completed");
  // CR and LF each become a space, because a line end inside the text would end the response
  // early. An empty code leaves out the brackets.
  out.status("*", Status::kBye, "", "bye\r\nnow");
  out.tagged("a2", Status::kNo, "TRYCREATE", "");
  // The continuation line gets its CRLF without a call to end(), unlike the untagged responses
  // above.
  out.continuation().text("Ready");
  EXPECT_EQ(
      out.take(),
      "a1 OK [APPENDUID 38505 3955] APPEND completed\r\n* BYE bye  now\r\na2 NO [TRYCREATE]\r\n"
      "+ Ready\r\n");

  // literalPrefix writes only the length and CRLF. The bytes that follow are the caller's to send,
  // and must be exactly as many as announced.
  out.untagged().number(1).atom("FETCH").open().atom("BODY[]").literalPrefix(3);
  EXPECT_EQ(out.take(), "* 1 FETCH (BODY[] {3}\r\n");
  out.raw("abc").glue().close().end();  // the session streamed "abc" itself
  EXPECT_EQ(out.take(), " abc)\r\n");
}

// A message with a text part, an attachment with a UTF-8 name and an
// attached message, taken in as intake takes it.
const std::string kMessage =
    "From: =?utf-8?q?J=C3=B6rg?= <jorg@example.org>\r\n"
    "To: alice@example.org, \"Bob, B.\" <bob@example.net>, local\r\n"
    "Subject: Gr\xC3\xBC\xC3\x9F"
    "e\r\n"
    "Date: Wed, 17 Jul 1996 02:23:25 -0700\r\n"
    "Message-ID: <id1@example.org>\r\n"
    "In-Reply-To: <id0@example.org>\r\n"
    "X-Long: one\r\n"
    " two\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "Hello=\r\n there\r\nsecond line\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"r\xC3\xA9sum\xC3\xA9.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"r\xC3\xA9sum\xC3\xA9.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <part2@x>\r\n"
    "\r\n"
    "JVBERi0=\r\n"
    "--b1\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n"
    "From: carol@example.com\r\n"
    "Subject: inner\r\n"
    "\r\n"
    "inner body\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

class ImapStructure : public testing::Test {
 protected:
  // The source is gone once the constructor returns, so the tests read content from kMessage
  // through the ranges in map_. Those ranges are offsets into exactly these bytes.
  ImapStructure() {
    message::StringSource source(kMessage);
    map_ = message::parseMessage(source, kMessage.size());
  }
  message::PartMap map_;
};

TEST_F(ImapStructure, EnvelopeInEncodedWordsOrInUtf8) {
  ResponseWriter out;
  writeEnvelope(out, map_.envelopes[0]);
  // From stands in for the missing Sender and Reply-To, so this list is expected three times. The
  // name arrives as a Q encoded word and leaves in base64, which shows that it is decoded and
  // encoded again.
  const std::string jorg = "((\"=?UTF-8?b?SsO2cmc=?=\" NIL \"jorg\" \"example.org\"))";
  EXPECT_EQ(out.take(),
            "(\"Wed, 17 Jul 1996 02:23:25 -0700\" \"=?UTF-8?b?R3LDvMOfZQ==?=\" " + jorg + " " +
                jorg + " " + jorg +
                " ((NIL NIL \"alice\" \"example.org\")(\"Bob, B.\" NIL \"bob\" \"example.net\")"
                "(NIL NIL \"local\" \"\")) NIL NIL \"<id0@example.org>\" \"<id1@example.org>\")");
  ResponseWriter utf8;
  utf8.setUtf8(true);
  writeEnvelope(utf8, map_.envelopes[0]);
  // With UTF-8 on, the subject and the display name go out as quoted UTF-8 instead of encoded
  // words.
  EXPECT_NE(utf8.bytes().find("\"Gr\xC3\xBC\xC3\x9F"
                              "e\" ((\"J\xC3\xB6rg\" NIL"),
            std::string::npos)
      << utf8.bytes();
  // An envelope with nothing in it: every field NIL.
  ResponseWriter empty;
  writeEnvelope(empty, message::Envelope{});
  EXPECT_EQ(empty.bytes(), "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
}

TEST_F(ImapStructure, BodyStructureOfEveryKindOfPart) {
  // Both BODY and BODYSTRUCTURE carry the attached message's envelope, so the two expectations
  // share it.
  const std::string inner =
      "(NIL \"inner\" ((NIL NIL \"carol\" \"example.com\")) ((NIL NIL \"carol\" "
      "\"example.com\")) ((NIL NIL \"carol\" \"example.com\")) NIL NIL NIL NIL NIL)";
  ResponseWriter out;
  // The callback supplies the line count of an attached message only: 53 bytes / 10 gives the 5
  // expected below. Text parts take theirs from the map, as the inner body shows: its 10 bytes
  // would give 1 here, yet 0 is written.
  writeBodyStructure(out, map_, true, [](const message::ByteRange& r) { return r.size() / 10; });
  EXPECT_EQ(
      out.take(),
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 27 2 NIL NIL "
      "NIL NIL)"
      "(\"APPLICATION\" \"PDF\" (\"NAME*\" \"utf-8''r%C3%A9sum%C3%A9.pdf\") \"<part2@x>\" NIL "
      "\"BASE64\" 8 NIL (\"ATTACHMENT\" (\"FILENAME*\" \"utf-8''r%C3%A9sum%C3%A9.pdf\")) NIL "
      "NIL)"
      "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 53 " +
          inner +
          " (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 0 NIL NIL NIL "
          "NIL) 5 NIL NIL NIL NIL) \"MIXED\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)");
  ResponseWriter body;
  // Without the extension flag each part ends after its basic fields, and without a callback the
  // attached message's line count is 0.
  writeBodyStructure(body, map_, false);
  EXPECT_EQ(
      body.bytes(),
      "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 27 2)"
      "(\"APPLICATION\" \"PDF\" (\"NAME*\" \"utf-8''r%C3%A9sum%C3%A9.pdf\") \"<part2@x>\" NIL "
      "\"BASE64\" 8)"
      "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 53 " +
          inner +
          " (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 10 0) 0) \"MIXED\")");
  ResponseWriter utf8;
  utf8.setUtf8(true);
  writeBodyStructure(utf8, map_, true);
  // With UTF-8 on, the file name is a plain NAME parameter; otherwise it is NAME* with
  // percent-encoded bytes.
  EXPECT_NE(utf8.bytes().find("(\"NAME\" \"r\xC3\xA9sum\xC3\xA9.pdf\")"), std::string::npos);
}

TEST_F(ImapStructure, MultipartWithoutPartsAndMessagesKeptWhole) {
  message::PartMap map;
  map.size = 10;
  message::PartInfo top;
  top.kind = message::PartKind::kMultipart;
  top.type = "multipart";
  top.subtype = "mixed";
  map.parts.push_back(top);
  ResponseWriter out;
  writeBodyStructure(out, map, false);
  // A multipart body needs at least one part in IMAP's grammar, so an empty text part is written
  // for one that has none.
  EXPECT_EQ(out.take(),
            "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 0 0) \"MIXED\")");

  const std::string bytes = "no header at all\n";
  message::StringSource source(bytes);
  const message::PartMap whole = message::parseMessage(source, bytes.size());
  ResponseWriter kept;
  writeBodyStructure(kept, whole, false);
  EXPECT_EQ(kept.bytes().substr(0, 16), "(\"TEXT\" \"PLAIN\" ");
  Section text;
  // No part numbers are set, so this asks for the text of the whole message. With no header found,
  // that is every byte.
  text.text = Section::Text::kText;
  const std::optional<message::ByteRange> range = sectionRange(whole, text);
  ASSERT_TRUE(range);
  EXPECT_EQ(bytes.substr(range->begin, range->size()), bytes);
}

TEST_F(ImapStructure, SectionsAreTheBytesTheyName) {
  // The header section includes the blank line that ends it, hence the 4 added for the two CRLFs.
  const size_t header = kMessage.find("\r\n\r\n") + 4;
  static const struct {
    const char* section;
    // The CRLF before a boundary belongs to the boundary, so the bytes of "1" stop at "second
    // line".
    const char* bytes;  // nullptr: names nothing
  } kCases[] = {
      {"1", "Hello=\r\n there\r\nsecond line"},
      {"1.MIME",
       "Content-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"},
      {"2", "JVBERi0="},
      {"3", "From: carol@example.com\r\nSubject: inner\r\n\r\ninner body"},
      {"3.HEADER", "From: carol@example.com\r\nSubject: inner\r\n\r\n"},
      {"3.TEXT", "inner body"},
      {"3.1", "inner body"},
      {"3.MIME", "Content-Type: message/rfc822\r\n\r\n"},
      {"4", nullptr},
      {"0", nullptr},
      {"1.1", nullptr},
      {"2.HEADER", nullptr},
      {"2.TEXT", nullptr},
      {"3.2", nullptr},
  };
  for (const auto& c : kCases) {
    Section section;
    const std::string text = c.section;
    size_t pos = 0;
    // Reads the leading part numbers and leaves pos at the word, if there is one. "1.MIME" gives
    // part {1} and "MIME"; "3.1" gives {3, 1} and an empty word, which leaves section.text at its
    // default.
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      size_t end = pos;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      section.part.push_back(static_cast<uint32_t>(std::stoul(text.substr(pos, end - pos))));
      pos = end < text.size() && text[end] == '.' ? end + 1 : end;
    }
    const std::string word = text.substr(pos);
    if (word == "MIME") section.text = Section::Text::kMime;
    if (word == "HEADER") section.text = Section::Text::kHeader;
    if (word == "TEXT") section.text = Section::Text::kText;
    const std::optional<message::ByteRange> range = sectionRange(map_, section);
    // Part numbers start at 1, so "0" names nothing. HEADER and TEXT after a number need an
    // attached message, which part 2 is not.
    if (!c.bytes) {
      EXPECT_FALSE(range) << c.section;
      continue;
    }
    ASSERT_TRUE(range) << c.section;
    EXPECT_EQ(kMessage.substr(range->begin, range->size()), c.bytes) << c.section;
  }
  Section whole;
  // An empty part list means the whole message. Ranges exclude their end, so the header and text
  // ranges below meet at the same offset and together cover it all.
  EXPECT_EQ(sectionRange(map_, whole), (message::ByteRange{0, kMessage.size()}));
  whole.text = Section::Text::kHeader;
  EXPECT_EQ(sectionRange(map_, whole), (message::ByteRange{0, header}));
  whole.text = Section::Text::kText;
  EXPECT_EQ(sectionRange(map_, whole), (message::ByteRange{header, kMessage.size()}));
  whole.text = Section::Text::kMime;
  // MIME asks for the header of a numbered part, so without a number it names nothing.
  EXPECT_FALSE(sectionRange(map_, whole));
}

TEST_F(ImapStructure, HeaderFieldsSelectedWithTheirContinuationLines) {
  const std::string block = kMessage.substr(0, kMessage.find("\r\n\r\n") + 4);
  // Fields come out in message order, not in the order asked for. Names match in whatever case,
  // absent ones are passed over, and a blank line closes the result.
  EXPECT_EQ(selectHeaderFields(block, {"x-long", "SUBJECT", "Absent"}, false),
            "Subject: Gr\xC3\xBC\xC3\x9F"
            "e\r\nX-Long: one\r\n two\r\n\r\n");
  // The flag turns the choice round: every field except the named ones is kept.
  const std::string rest = selectHeaderFields(
      block, {"From", "To", "Subject", "Date", "Message-ID", "In-Reply-To", "MIME-Version"}, true);
  EXPECT_EQ(rest, "X-Long: one\r\n two\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n");
  // A selection that finds nothing still gives the closing blank line.
  EXPECT_EQ(selectHeaderFields(block, {"nothing"}, false), "\r\n");
  // Bare LF line ends, a line without a colon, a field name before blanks.
  EXPECT_EQ(selectHeaderFields("A: 1\nnonsense\nB : 2\n\tmore\n\nC: body", {"b", "c"}, false),
            "B : 2\r\n\tmore\r\n\r\n");
  // The values are unfolded: the line break goes and the blank that began the continuation line
  // stays.
  EXPECT_EQ(headerFieldValues(block, "x-long"), (std::vector<std::string>{"one two"}));
  // A repeated field gives one value per occurrence, in order, with blanks trimmed at both ends.
  EXPECT_EQ(headerFieldValues("To: a\r\nto:  b \r\n\r\n", "TO"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(ImapPartial, TheRangeAPartialAsksFor) {
  // A partial is a start and a count, cut to the size: {95, 10} of 100 gives bytes 95 up to 100,
  // and a start past the end gives an empty range at 100. With UINT64_MAX as the count, start plus
  // count would wrap round to 9, so the sum cannot be used as the end.
  static const struct {
    uint64_t size;
    std::optional<Partial> partial;
    message::ByteRange range;
  } kCases[] = {
      {100, std::nullopt, {0, 100}},       {100, Partial{0, 10}, {0, 10}},
      {100, Partial{95, 10}, {95, 100}},   {100, Partial{100, 10}, {100, 100}},
      {100, Partial{500, 10}, {100, 100}}, {100, Partial{10, UINT64_MAX}, {10, 100}},
  };
  for (const auto& c : kCases) EXPECT_EQ(partialRange(c.size, c.partial), c.range) << c.size;
}

}  // namespace
}  // namespace postrix::imap

// Mail taken in: the part map GMime's parse gives, its stored form, the
// limits, the view the commands show, and decoding a part in chunks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "message/Base64.h"
#include "message/Error.h"
#include "message/Intake.h"
#include "message/PartReader.h"
#include "message/View.h"
#include "tests/support/Memory.h"

namespace postrix::message {
namespace {

using testing::residentKiB;

std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

struct Parsed {
  explicit Parsed(std::string text, const IntakeLimits& limits = {})
      : bytes(std::move(text)),
        source(bytes),
        map(parseMessage(source, bytes.size(), limits)),
        view(viewMessage(map)) {}
  std::string at(ByteRange range) const { return bytes.substr(range.begin, range.size()); }
  std::string part(uint32_t i) { return readPart(map, i, source); }
  std::string text() { return viewText(map, view, source); }
  std::string bytes;
  StringSource source;
  PartMap map;
  MessageView view;
};

const std::string kMixed = crlf(
    "From: =?UTF-8?Q?Zo=C3=AB_B=C3=A4rbel?= <zoe@example.org>\n"
    "To: bob@example.org, Friends: carol@example.net, dave@example.net;\n"
    "Cc: \"Roe, Jane\" <jane@example.com>\n"
    "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= aus K\xC3\xB6ln\n"
    "Date: Tue, 05 Mar 2024 09:07:09 -0500\n"
    "Message-ID: <abc@example.org>\n"
    "In-Reply-To: <first@example.org> <second@example.org>\n"
    "References: <zero@example.org>\n <first@example.org>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "preamble\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=inner\n"
    "\n"
    "--inner\n"
    "Content-Type: text/plain; charset=ISO-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Gr=FC=DFe, Bob=\n"
    "!\n"
    "--inner\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<p>Gr\xC3\xBC\xC3\x9F"
    "e</p>\n"
    "--inner--\n"
    "--outer\n"
    "Content-Type: application/pdf; name*=UTF-8''%C3%9Cberweisung.pdf\n"
    "Content-Disposition: attachment; filename*=UTF-8''%C3%9Cberweisung%20M%C3%A4rz.pdf\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-ID: <pdf@example.org>\n"
    "Content-Description: =?UTF-8?Q?Die_=C3=9Cberweisung?=\n"
    "\n"
    "JVBERi0x\n"
    "--outer\n"
    "Content-Type: image/png; name=\"=?UTF-8?B?QmlsZCDDvC5wbmc=?=\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "iVBORw0K\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "From: Carol <carol@example.net>\n"
    "Subject: inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "inside\n"
    "--outer--\n"
    "epilogue\n");

TEST(MessageIntake, MapsEveryPartWithItsOffsetsTypesAndNames) {
  Parsed m(kMixed);
  ASSERT_TRUE(m.map.parsed);
  EXPECT_EQ(m.map.size, m.bytes.size());
  const struct {
    uint32_t parent, depth;
    PartKind kind;
    const char *type, *subtype, *encoding, *charset, *fileName;
  } expected[] = {
      {kNoIndex, 0, PartKind::kMultipart, "multipart", "mixed", "", "", ""},
      {0, 1, PartKind::kMultipart, "multipart", "alternative", "", "", ""},
      {1, 2, PartKind::kLeaf, "text", "plain", "quoted-printable", "iso-8859-1", ""},
      {1, 2, PartKind::kLeaf, "text", "html", "", "utf-8", ""},
      {0, 1, PartKind::kLeaf, "application", "pdf", "base64", "",
       "\xC3\x9C"
       "berweisung M\xC3\xA4rz.pdf"},
      {0, 1, PartKind::kLeaf, "image", "png", "base64", "", "Bild \xC3\xBC.png"},
      {0, 1, PartKind::kMessage, "message", "rfc822", "", "", ""},
      {6, 2, PartKind::kLeaf, "text", "plain", "", "", ""},
  };
  ASSERT_EQ(m.map.parts.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const PartInfo& p = m.map.parts[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.parent, expected[i].parent);
    EXPECT_EQ(p.depth, expected[i].depth);
    EXPECT_EQ(p.kind, expected[i].kind);
    EXPECT_EQ(p.type, expected[i].type);
    EXPECT_EQ(p.subtype, expected[i].subtype);
    EXPECT_EQ(p.transferEncoding, expected[i].encoding);
    EXPECT_EQ(p.charset, expected[i].charset);
    EXPECT_EQ(p.fileName, expected[i].fileName);
  }
  // The offsets: header blocks through their empty line, exact bodies.
  EXPECT_EQ(m.map.parts[0].header.begin, 0u);
  EXPECT_TRUE(m.at(m.map.parts[0].header).ends_with("boundary=\"outer\"\r\n\r\n"));
  EXPECT_TRUE(m.at(m.map.parts[0].body).starts_with("preamble\r\n--outer"));
  EXPECT_EQ(m.map.parts[0].body.end, m.bytes.size());
  EXPECT_EQ(m.at(m.map.parts[2].header),
            "Content-Type: text/plain; charset=ISO-8859-1\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  EXPECT_EQ(m.at(m.map.parts[2].body), "Gr=FC=DFe, Bob=\r\n!");
  EXPECT_EQ(m.map.parts[2].lines, 1u);
  EXPECT_EQ(m.at(m.map.parts[4].body), "JVBERi0x");
  EXPECT_EQ(m.at(m.map.parts[1].header),
            "Content-Type: multipart/alternative; boundary=inner\r\n\r\n");
  EXPECT_TRUE(m.at(m.map.parts[1].body).starts_with("--inner\r\n"));
  EXPECT_TRUE(m.at(m.map.parts[1].body)
                  .ends_with("<p>Gr\xC3\xBC\xC3\x9F"
                             "e</p>"));
  EXPECT_EQ(m.at(m.map.parts[6].body),
            "From: Carol <carol@example.net>\r\nSubject: inner\r\n"
            "Content-Type: text/plain\r\n\r\ninside");
  EXPECT_EQ(
      m.at(m.map.parts[7].header),
      "From: Carol <carol@example.net>\r\nSubject: inner\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(m.at(m.map.parts[7].body), "inside");
  EXPECT_EQ(m.map.parts[4].disposition, "attachment");
  EXPECT_EQ(m.map.parts[4].contentId, "pdf@example.org");
  EXPECT_EQ(m.map.parts[4].description,
            "Die \xC3\x9C"
            "berweisung");
  EXPECT_EQ(m.map.parts[4].parameters, (std::vector<Parameter>{{"name",
                                                                "\xC3\x9C"
                                                                "berweisung.pdf"}}));
  // What the attached message holds.
  ASSERT_EQ(m.map.parts[6].envelope, 1u);
  ASSERT_EQ(m.map.envelopes.size(), 2u);
  EXPECT_EQ(m.map.envelopes[1].subject, "inner");
  EXPECT_EQ(m.map.envelopes[1].from, (std::vector<MailAddress>{{"Carol", "carol@example.net"}}));
}

TEST(MessageIntake, ReadsTheEnvelopeFields) {
  Parsed m(kMixed);
  const Envelope& e = m.map.envelopes.at(0);
  EXPECT_EQ(e.from, (std::vector<MailAddress>{{"Zo\xC3\xAB B\xC3\xA4rbel", "zoe@example.org"}}));
  EXPECT_EQ(e.to,
            (std::vector<MailAddress>{
                {"", "bob@example.org"}, {"", "carol@example.net"}, {"", "dave@example.net"}}));
  EXPECT_EQ(e.cc, (std::vector<MailAddress>{{"Roe, Jane", "jane@example.com"}}));
  EXPECT_EQ(e.subject,
            "Gr\xC3\xBC\xC3\x9F"
            "e aus K\xC3\xB6ln");
  ASSERT_TRUE(e.date.has_value());
  EXPECT_EQ(e.date->seconds, 1709647629);
  EXPECT_EQ(e.date->utcOffsetMinutes, -300);
  EXPECT_EQ(e.messageId, "abc@example.org");
  EXPECT_EQ(e.inReplyTo, "first@example.org");
  EXPECT_EQ(e.references, (std::vector<std::string>{"zero@example.org", "first@example.org"}));
}

TEST(MessageIntake, DecodesHeaderTextOfEveryCharsetToUtf8) {
  const struct {
    const char* subject;  // as it stands in the header
    const char* decoded;
  } cases[] = {
      {"plain words", "plain words"},
      {"caf\xC3\xA9 (RFC 6532 UTF-8)", "caf\xC3\xA9 (RFC 6532 UTF-8)"},
      {"caf\xE9 \x80 euro (8-bit, not UTF-8)", "caf\xC3\xA9 \xE2\x82\xAC euro (8-bit, not UTF-8)"},
      {"=?utf-8?b?w6k=?= =?iso-8859-2?q?=B9?=", "\xC3\xA9\xC5\xA1"},
      {"=?x-nonsense?q?abc?=", "abc"},
  };
  for (const auto& c : cases) {
    Parsed m(crlf(std::string("From: a@example.org\nSubject: ") + c.subject + "\n\nbody\n"));
    EXPECT_EQ(m.map.envelopes[0].subject, c.decoded) << c.subject;
    EXPECT_EQ(m.view.subject, c.decoded) << c.subject;
  }
}

TEST(MessageIntake, ADateMissingOrBrokenIsNone) {
  for (const char* date : {"", "Date: yesterday, around noon\n", "Date: \n"}) {
    Parsed m(crlf(std::string("From: a@example.org\n") + date + "\nbody\n"));
    EXPECT_FALSE(m.map.envelopes[0].date.has_value()) << date;
  }
  Parsed utc(crlf("Date: 1 Jan 2000 00:00:00 +0000\n\nbody\n"));
  ASSERT_TRUE(utc.map.envelopes[0].date.has_value());
  EXPECT_EQ(utc.map.envelopes[0].date->seconds, 946684800);
}

TEST(MessageIntake, KeepsTheParserWarnings) {
  Parsed m(
      crlf("From: a@example.org\nSubject: one\nSubject: two\n"
           "Content-Type: multipart/mixed\n\nno boundary here\n"));
  ASSERT_FALSE(m.map.warnings.empty());
  bool boundary = false;
  for (const ParseWarning& w : m.map.warnings) boundary |= w.code == "multipart-without-boundary";
  EXPECT_TRUE(boundary);
  IntakeLimits few;
  few.maxWarnings = 1;
  Parsed capped(m.bytes, few);
  EXPECT_EQ(capped.map.warnings.size(), 1u);
  EXPECT_EQ(capped.map.warnings.size() + capped.map.droppedWarnings, m.map.warnings.size());
}

TEST(MessageIntake, AMessageWithoutHeadersIsKeptWhole) {
  Parsed text("just some words\nwithout any header\n");
  EXPECT_FALSE(text.map.parsed);
  ASSERT_EQ(text.map.parts.size(), 1u);
  EXPECT_EQ(text.map.parts[0].body, (ByteRange{0, text.bytes.size()}));
  EXPECT_EQ(text.view.textOrigin, TextOrigin::kPlain);
  EXPECT_EQ(text.text(), text.bytes);
  EXPECT_TRUE(text.view.attachments.empty());

  Parsed binary(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  EXPECT_FALSE(binary.map.parsed);
  EXPECT_EQ(binary.view.textOrigin, TextOrigin::kNone);
  ASSERT_EQ(binary.view.attachments.size(), 1u);
  EXPECT_EQ(binary.view.attachments[0].fileName, "part-1.bin");
  EXPECT_EQ(binary.part(0), binary.bytes);

  Parsed empty("");
  EXPECT_EQ(empty.map.parts.size(), 1u);
  EXPECT_EQ(empty.view.textOrigin, TextOrigin::kNone);
}

TEST(MessageIntake, ASourceThatEndsEarlyIsAnError) {
  const std::string bytes = crlf("From: a@example.org\n\nbody\n");
  StringSource source(bytes);
  EXPECT_THROW(parseMessage(source, bytes.size() + 100), MessageError);
}

std::string manyParts(int count, bool headers = true) {
  std::string m = "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < count; ++i) {
    m += std::string("--b\n") + (headers ? "Content-Type: text/plain\n" : "") + "\npart " +
         std::to_string(i) + "\n";
  }
  return crlf(m + "--b--\n");
}

TEST(MessageIntakeLimits, PartsPastTheLimitAreOneOpaquePart) {
  IntakeLimits limits;
  limits.maxParts = 10;
  Parsed m(manyParts(50), limits);
  ASSERT_EQ(m.map.parts.size(), 11u);
  const PartInfo& rest = m.map.parts.back();
  EXPECT_TRUE(rest.opaque);
  EXPECT_EQ(rest.parent, 0u);
  EXPECT_EQ(rest.body.end, m.bytes.size());
  EXPECT_EQ(m.map.parts[9].type, "text");
  EXPECT_LE(m.map.parts[9].body.end, rest.body.begin);
  EXPECT_EQ(m.map.warnings.back().code, "limit-parts");
  // Nothing of the message is lost: the rest decodes to its bytes as stored.
  EXPECT_EQ(m.part(10), m.bytes.substr(rest.body.begin));
  EXPECT_EQ(m.view.attachments.back().part, 10u);
  // Parts without a header are counted as well.
  Parsed bare(manyParts(50, false), limits);
  ASSERT_EQ(bare.map.parts.size(), 11u);
  EXPECT_TRUE(bare.map.parts.back().opaque);
  // Under the limit nothing is cut.
  Parsed whole(manyParts(8), limits);
  EXPECT_EQ(whole.map.parts.size(), 9u);
  EXPECT_TRUE(whole.map.warnings.empty());
}

TEST(MessageIntakeLimits, NestingPastTheDepthIsKeptAsOnePart) {
  std::string m = "From: a@example.org\nContent-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 1; i < 6; ++i) {
    m += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" +
         std::to_string(i) + "\n\n";
  }
  m += "--b5\nContent-Type: text/plain\n\ndeep\n--b5--\n";
  for (int i = 4; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
  IntakeLimits limits;
  limits.maxDepth = 3;
  Parsed cut(crlf(m), limits);
  ASSERT_EQ(cut.map.parts.size(), 4u);
  EXPECT_TRUE(cut.map.parts[3].opaque);
  EXPECT_EQ(cut.map.parts[3].kind, PartKind::kLeaf);
  EXPECT_NE(cut.at(cut.map.parts[3].body).find("deep"), std::string::npos);
  EXPECT_EQ(cut.map.warnings.back().code, "limit-depth");
  Parsed deep(crlf(m));
  EXPECT_EQ(deep.map.parts.size(), 7u);
  EXPECT_EQ(deep.text(), "deep");
}

TEST(MessageIntakeLimits, HeaderBytesPastTheLimitCutTheMessage) {
  IntakeLimits limits;
  limits.maxHeaderBytes = 300;
  Parsed m(manyParts(20), limits);
  EXPECT_LT(m.map.parts.size(), 21u);
  EXPECT_TRUE(m.map.parts.back().opaque);
  EXPECT_EQ(m.map.warnings.back().code, "limit-header-bytes");
}

// repairUtf8 keeps every well-formed UTF-8 sequence and writes every other
// byte as the ISO-8859-1 character of its value: against that rule, byte by
// byte, over random mixtures of ASCII runs of every length, sequences whole,
// cut, overlong and beyond U+10FFFF, surrogates and stray bytes.
TEST(MessageRepairUtf8, KeepsUtf8AndReadsEveryOtherByteAsLatin1) {
  const auto reference = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      size_t need = c < 0x80                 ? 0
                    : c >= 0xC2 && c <= 0xDF ? 1
                    : c >= 0xE0 && c <= 0xEF ? 2
                    : c >= 0xF0 && c <= 0xF4 ? 3
                                             : 99;
      uint32_t code = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
      bool ok = need != 99 && i + need < text.size();
      for (size_t k = 1; ok && k <= need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        ok = (b & 0xC0) == 0x80;
        code = (code << 6) | (b & 0x3F);
      }
      const uint32_t least = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
      if (ok && need > 0 && (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
        ok = false;
      if (ok) {
        out.append(text.substr(i, need + 1));
        i += need + 1;
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        ++i;
      }
    }
    return out;
  };
  const std::vector<std::string> pieces = {"a",
                                           "plain text ",
                                           std::string(19, 'x'),
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xC3",
                                           "\xE2\x82",
                                           "\xC0\xAF",
                                           "\xED\xA0\x80",
                                           "\xF4\x90\x80\x80",
                                           "\x80",
                                           "\xFF",
                                           "\xE9"};
  std::mt19937 random(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int k = static_cast<int>(random() % 20); k > 0; --k)
      text += pieces[random() % pieces.size()];
    ASSERT_EQ(repairUtf8(text), reference(text)) << text;
  }
}

TEST(MessagePartMap, RoundTripsThroughItsStoredForm) {
  for (const std::string& bytes : {kMixed, std::string("no headers at all\n"), manyParts(3)}) {
    Parsed m(bytes);
    const std::string stored = encodePartMap(m.map);
    EXPECT_EQ(decodePartMap(stored), m.map);
  }
}

TEST(MessagePartMap, RefusesStoredBytesItDidNotWrite) {
  Parsed m(kMixed);
  const std::string stored = encodePartMap(m.map);
  for (size_t cut = 0; cut < stored.size(); cut += 7) {
    EXPECT_THROW(decodePartMap(stored.substr(0, cut)), MessageError) << cut;
  }
  EXPECT_THROW(decodePartMap(stored + "x"), MessageError);
  std::string version = stored;
  version[0] = 9;
  EXPECT_THROW(decodePartMap(version), MessageError);
  // A count far past the bytes that follow it is refused, not allocated.
  std::string huge = stored;
  for (int i = 0; i < 8; ++i) huge[1 + 8 + 8 + i] = '\xFF';
  EXPECT_THROW(decodePartMap(huge), MessageError);
}

TEST(MessageView, ShowsTheSenderSubjectTextAndAttachments) {
  Parsed m(kMixed);
  EXPECT_EQ(m.view.sender, "Zo\xC3\xAB B\xC3\xA4rbel <zoe@example.org>");
  EXPECT_EQ(m.view.textOrigin, TextOrigin::kPlain);
  EXPECT_EQ(m.view.textPart, 2u);
  EXPECT_EQ(m.text(),
            "Gr\xC3\xBC\xC3\x9F"
            "e, Bob!");
  std::vector<std::string> names;
  for (const AttachmentView& a : m.view.attachments) names.push_back(a.fileName);
  EXPECT_EQ(names, (std::vector<std::string>{"part-4.html",
                                             "\xC3\x9C"
                                             "berweisung M\xC3\xA4rz.pdf",
                                             "Bild \xC3\xBC.png", "part-7.eml"}));
  EXPECT_EQ(m.view.attachments[1].contentType, "application/pdf");
  EXPECT_EQ(m.part(m.view.attachments[1].part), "%PDF-1");
}

TEST(MessageView, ShowsAnAddressWithItsNameOrAlone) {
  const struct {
    MailAddress address;
    const char* shown;
  } cases[] = {
      {{"Jane Roe", "jane@example.org"}, "Jane Roe <jane@example.org>"},
      {{"", "jane@example.org"}, "jane@example.org"},
      {{"jane@example.org", "jane@example.org"}, "jane@example.org"},
      {{"alice", "mallory@evil.example"}, "alice <mallory@evil.example>"},
      {{"Line\r\nBreak", "x@example.org"}, "Line  Break <x@example.org>"},
      {{"Only Name", ""}, "Only Name"},
  };
  for (const auto& c : cases) EXPECT_EQ(showAddress(c.address), c.shown) << c.shown;
  Parsed noFrom(crlf("Sender: Bot <bot@example.org>\n\nx\n"));
  EXPECT_EQ(noFrom.view.sender, "Bot <bot@example.org>");
}

TEST(MessageView, AnHtmlOnlyMessageGetsAPlainTextAndKeepsItsHtml) {
  Parsed m(
      crlf("From: a@example.org\nContent-Type: text/html; charset=windows-1252\n\n"
           "<html><head><title>T</title><style>p{color:red}</style></head><body>"
           "<h1>Hello</h1><p>caf\xE9 &amp; <b>more</b>&nbsp;text</p>"
           "<script>alert(1)</script><ul><li>one<li>two</ul>a<br>b</body></html>\n"));
  EXPECT_EQ(m.view.textOrigin, TextOrigin::kHtml);
  EXPECT_EQ(m.text(), "Hello\ncaf\xC3\xA9 & more\xC2\xA0text\none\ntwo\na\nb\n");
  ASSERT_EQ(m.view.attachments.size(), 1u);
  EXPECT_EQ(m.view.attachments[0].fileName, "part-1.html");
}

TEST(MessageView, TurnsHtmlIntoReadableText) {
  const struct {
    const char* html;
    const char* text;
  } cases[] = {
      {"", ""},
      {"plain", "plain\n"},
      {"<p>one</p><p>two</p>", "one\ntwo\n"},
      {"<div>  lots   of\n\n spaces </div>", "lots of spaces\n"},
      {"<pre>a\n  b</pre>", "a\n  b\n"},
      {"<table><tr><td>x</td><td>y</td></tr></table>", "x y\n"},
      {"&lt;tag&gt; &#233; &eacute;", "<tag> \xC3\xA9 \xC3\xA9\n"},
      {"<p>unclosed <b>bold", "unclosed bold\n"},
      {"<style>x</style><!-- comment -->seen", "seen\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlToText(c.html), c.text) << c.html;
}

TEST(MessageView, AMultipartWithoutPartsShowsItsPreamble) {
  Parsed m(
      crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=never\n\n"
           "This is the only text.\nNo boundary follows.\n"));
  EXPECT_EQ(m.view.textOrigin, TextOrigin::kPreamble);
  EXPECT_EQ(m.text(), crlf("This is the only text.\nNo boundary follows.\n"));
  EXPECT_TRUE(m.view.attachments.empty());
}

TEST(MessageView, NamesAttachmentsSafeToSave) {
  const struct {
    const char* name;
    const char* safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..\\boot.ini", "_boot.ini"},
      {".hidden", "hidden"},
      {"tab\there\x01.txt", "tab_here_.txt"},
      {"", "fallback.bin"},
      {"...", "fallback.bin"},
      {"   ", "fallback.bin"},
      {"caf\xE9.txt", "caf\xC3\xA9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileName(c.name, "fallback.bin"), c.safe) << c.name;
  EXPECT_EQ(safeFileName(std::string("a\0b", 3), "x"), "a_b");
  // Long names are cut to 255 bytes on a character boundary, keeping the extension.
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "\xC3\xA4";
  const std::string cut = safeFileName(longName + ".pdf", "x");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("\xC3\xA4.pdf"));
  EXPECT_EQ(repairUtf8(cut), cut);
  // A name in the message that tries to leave the folder.
  Parsed m(
      crlf("From: a@example.org\nContent-Type: application/octet-stream; name=\"../x\"\n\nabc\n"));
  EXPECT_EQ(m.view.attachments.at(0).fileName, "_x");
}

TEST(MessagePartReader, DecodesEveryTransferEncodingAndCharset) {
  const struct {
    const char* header;
    const char* body;
    const char* decoded;
  } cases[] = {
      {"Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64", "AAEC/wA=", ""},
      {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable", "a=3Db=\nc",
       "a=bc\r\n"},
      {"Content-Type: text/plain\nContent-Transfer-Encoding: x-uuencode",
       "begin 644 x.txt\n#86)C\n`\nend", "abc"},
      // A single part's body runs to the end of the message: its last line break is its own.
      {"Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit", "caf\xE9",
       "caf\xC3\xA9\r\n"},
      {"Content-Type: text/plain; charset=koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n"},
      {"Content-Type: text/plain; charset=utf-8", "ok \xC3\xA9 bad \xE9",
       "ok \xC3\xA9 bad \xC3\xA9\r\n"},
      {"Content-Type: text/plain; charset=no-such-charset", "x\xE9", "x\xC3\xA9\r\n"},
      {"Content-Type: image/gif\nContent-Transfer-Encoding: binary", "GIF\xE9", "GIF\xE9\r\n"},
  };
  for (const auto& c : cases) {
    std::string decoded(c.decoded);
    if (decoded.empty()) decoded.assign("\x00\x01\x02\xFF\x00", 5);
    Parsed m(crlf(std::string("From: a@example.org\n") + c.header + "\n\n" + c.body + "\n"));
    EXPECT_EQ(m.part(0), decoded) << c.header;
  }
}

TEST(MessagePartReader, ReadsTheSameInAnySizeOfChunk) {
  Parsed m(
      crlf("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
           "Y2Fm6SDgIGxhIGNy6G1lLCBjYWbpIOAgbGEgY3LobWU=\n"));
  const std::string whole = m.part(0);
  EXPECT_EQ(whole, "caf\xC3\xA9 \xC3\xA0 la cr\xC3\xA8me, caf\xC3\xA9 \xC3\xA0 la cr\xC3\xA8me");
  for (size_t step : {1, 2, 3, 7}) {
    PartReader reader(m.map, 0, m.source);
    std::string got;
    char buffer[8];
    while (size_t n = reader.read(buffer, step)) got.append(buffer, n);
    EXPECT_EQ(got, whole) << step;
  }
  EXPECT_THROW(PartReader(m.map, 5, m.source), std::invalid_argument);
}

// A part that is not text is decoded straight into the reader's buffer,
// whatever its size; and a sink that copies another part while it is
// written to (a buffer the thread keeps is in use) gets that part whole.
TEST(MessagePartReader, ReadsABinaryPartInAnySizeOfChunkAndCopiesPartsInsideEachOther) {
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += static_cast<char>((i * 7919) % 251);
  std::string encoded;
  for (size_t at = 0; at < payload.size(); at += 57)
    encoded += encodeBase64(std::string_view(payload).substr(at, 57)) + "\r\n";
  Parsed m(crlf("From: a@example.org\nMIME-Version: 1.0\n"
                "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n") +
           encoded + crlf("--b\nContent-Type: text/plain\n\nsecond part\n--b--\n"));
  ASSERT_EQ(m.map.parts.size(), 3u);
  for (size_t step : {1, 3, 4096, 70000}) {
    PartReader reader(m.map, 1, m.source);
    std::string got;
    std::string buffer(step, '\0');
    while (size_t n = reader.read(buffer.data(), step)) got.append(buffer.data(), n);
    EXPECT_EQ(got, payload) << step;
  }
  struct NestingSink final : ByteSink {
    using ByteSink::write;
    void write(const char* data, size_t size) override {
      bytes.append(data, size);
      if (inner.empty()) inner = readPart(map, 1, source);
    }
    const PartMap& map;
    PartSource& source;
    std::string bytes, inner;
    NestingSink(const PartMap& m, PartSource& s) : map(m), source(s) {}
  } sink(m.map, m.source);
  PartReader(m.map, 1, m.source).copyTo(sink);
  EXPECT_EQ(sink.bytes, payload);
  EXPECT_EQ(sink.inner, payload);
}

// A base64 body is counted without decoding only where every decoder reads
// it alike; the count is the size decoded either way.
TEST(MessagePartReader, DecodedSizeIsTheSizeDecoded) {
  for (const char* body : {
           "AAEC/wA=", "AAEC/w==", "AAEC", "AAEC\nAAEC\n  AA==\n", "",  // plain base64
           "AAE", "AAEC/w", "AA=EC", "AAEC===", "AA EC*!", "AAEC\x80",  // decoded to count
       }) {
    for (const char* type : {"application/octet-stream", "text/plain; charset=iso-8859-1"}) {
      Parsed m(crlf(std::string("From: a@example.org\nContent-Type: ") + type +
                    "\nContent-Transfer-Encoding: base64\n\n" + body + "\n"));
      for (const TextConversion conversion : {TextConversion::kAsStored, TextConversion::kUtf8}) {
        EXPECT_EQ(decodedSize(m.map, 0, m.source, conversion),
                  readPart(m.map, 0, m.source, conversion).size())
            << body << " " << type;
      }
    }
  }
}

// Mail as Python's email package writes it (tests/message/make_mail.py).
TEST(MessageIntake, ReadsMailThatPythonWrote) {
  const std::string command =
      "/usr/bin/python3 " + std::string(POSTRIX_SOURCE_DIR) + "/tests/message/make_mail.py";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string bytes;
  char buffer[4096];
  while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) bytes.append(buffer, got);
  ASSERT_EQ(pclose(pipe), 0);
  Parsed m(bytes);
  EXPECT_EQ(m.view.sender, "J\xC3\xBCrgen Gro\xC3\x9F <juergen@example.org>");
  EXPECT_EQ(m.view.subject,
            "Gr\xC3\xBC\xC3\x9F"
            "e und ein sehr langer Betreff, der gefaltet werden muss, "
            "\xC3\xBC"
            "ber mehrere Zeilen");
  EXPECT_EQ(m.text(), "Hallo Ann,\r\nanbei die Unterlagen.\r\n");
  ASSERT_EQ(m.view.attachments.size(), 2u);
  EXPECT_EQ(m.view.attachments[0].contentType, "text/html");
  EXPECT_EQ(m.view.attachments[1].fileName,
            "\xC3\x9C"
            "bersicht der \xC3\x84nderungen im M\xC3\xA4rz und April \xE2\x80\x93 "
            "endg\xC3\xBCltige Fassung f\xC3\xBCr alle Beteiligten.pdf");
  EXPECT_EQ(m.part(m.view.attachments[1].part), "%PDF-1.4 content");
  EXPECT_TRUE(m.map.warnings.empty());
}

// A message of one base64 attachment of size bytes, made as it is read.
class Base64MessageSource final : public PartSource {
 public:
  explicit Base64MessageSource(uint64_t decodedSize)
      : lines_(decodedSize / 57),
        head_(crlf("From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                   "Content-Type: application/octet-stream; name=big.bin\n"
                   "Content-Transfer-Encoding: base64\n\n")),
        tail_(crlf("--b--\n")) {
    // 57 bytes 0..56 are one line of 76 characters.
    line_ = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n";
  }
  uint64_t size() const { return head_.size() + lines_ * line_.size() + tail_.size(); }
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    const uint64_t body = lines_ * line_.size();
    while (done < size && offset < this->size()) {
      char c;
      if (offset < head_.size()) {
        c = head_[offset];
      } else if (offset < head_.size() + body) {
        c = line_[(offset - head_.size()) % line_.size()];
      } else {
        c = tail_[offset - head_.size() - body];
      }
      out[done++] = c;
      ++offset;
    }
    largestRead = std::max(largestRead, size);
    return done;
  }
  uint64_t lines_;
  std::string head_, tail_, line_;
  size_t largestRead = 0;
};

class CheckingSink final : public ByteSink {
 public:
  using ByteSink::write;
  void write(const char* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) {
      if (static_cast<unsigned char>(data[i]) != (bytes + i) % 57) ++wrong;
    }
    bytes += size;
    if (++writes % 64 == 0) peakKiB = std::max(peakKiB, residentKiB());
  }
  uint64_t bytes = 0, wrong = 0, writes = 0;
  long peakKiB = 0;
};

// 256 MiB in the long runs (POSTRIX_SOAK=1), 32 MiB otherwise.
TEST(MessagePartReader, DecodesALargeAttachmentInBoundedMemory) {
  const uint64_t size = std::getenv("POSTRIX_SOAK") ? 256ull << 20 : 32ull << 20;
  Base64MessageSource source(size);
  const long before = residentKiB();
  const auto start = std::chrono::steady_clock::now();
  const PartMap map = parseMessage(source, source.size());
  const long afterParse = residentKiB();
  ASSERT_EQ(map.parts.size(), 2u);
  CheckingSink sink;
  PartReader(map, 1, source).copyTo(sink);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long grown = std::max({sink.peakKiB, residentKiB(), afterParse}) - before;
  EXPECT_EQ(sink.bytes, source.lines_ * 57);
  EXPECT_EQ(sink.wrong, 0u);
  EXPECT_LE(source.largestRead, kChunkBytes);
  EXPECT_LT(grown, 64 * 1024) << "KiB of peak memory grown decoding " << size << " bytes";
  std::printf("parsed and decoded %llu bytes of attachment in %.2f s: peak memory grew %ld KiB\n",
              static_cast<unsigned long long>(sink.bytes), seconds, grown);
}

// Python's email test data (Debian's libpython3.11-testsuite): messages
// written to break parsers, and some files that are no mail at all.
TEST(MessageIntakeCorpus, EveryFileGivesAPartMapAndAView) {
  namespace fs = std::filesystem;
  const fs::path folder = "/usr/lib/python3.11/test/test_email/data";
  ASSERT_TRUE(fs::is_directory(folder)) << "install libpython3.11-testsuite";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 47u);
  int whole = 0, warned = 0, parts = 0;
  double seconds = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    StringSource source(bytes);
    const auto start = std::chrono::steady_clock::now();
    const PartMap map = parseMessage(source, bytes.size());
    const MessageView view = viewMessage(map);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string text = viewText(map, view, source);
    ASSERT_FALSE(map.parts.empty()) << file;
    EXPECT_EQ(decodePartMap(encodePartMap(map)), map) << file;
    EXPECT_EQ(repairUtf8(text), text) << file;
    for (const PartInfo& part : map.parts) {
      EXPECT_LE(part.header.end, part.body.begin) << file;
      EXPECT_LE(part.body.end, bytes.size()) << file;
    }
    for (const AttachmentView& a : view.attachments) {
      EXPECT_FALSE(a.fileName.empty()) << file;
      EXPECT_EQ(a.fileName.find('/'), std::string::npos) << file;
      readPart(map, a.part, source);
    }
    whole += !map.parsed;
    warned += !map.warnings.empty();
    parts += static_cast<int>(map.parts.size());
    std::printf("%-14s %-6s parts %3zu warnings %2zu attachments %2zu text %-8s %5zu bytes%s%s\n",
                file.filename().c_str(), map.parsed ? "parsed" : "whole", map.parts.size(),
                map.warnings.size(), view.attachments.size(),
                view.textOrigin == TextOrigin::kPlain      ? "plain"
                : view.textOrigin == TextOrigin::kHtml     ? "html"
                : view.textOrigin == TextOrigin::kPreamble ? "preamble"
                                                           : "none",
                text.size(), map.warnings.empty() ? "" : "  ",
                map.warnings.empty() ? "" : map.warnings[0].code.c_str());
  }
  std::printf(
      "%zu files, %d parts, %d kept whole, %d with warnings; parsed and viewed in %.1f ms\n",
      files.size(), parts, whole, warned, seconds * 1000);
}

}  // namespace
}  // namespace postrix::message

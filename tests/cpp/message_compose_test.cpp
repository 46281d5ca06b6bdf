// Composing and rendering messages in the canonical standard form: the
// exact bytes of a fixed set of messages, sizes known before rendering,
// the same bytes every time, header lines within 78 columns, streaming in
// bounded memory, and the errors of bad fields and changed contents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "message/Compose.h"
#include "message/Error.h"
#include "message/MediaTypes.h"
#include "message/Render.h"
#include "tests/support/Memory.h"

namespace postrix::message {
namespace {

using testing::residentKiB;

// Expected bytes are written with LF; the canonical form has CRLF.
std::string crlf(std::string_view text) {
  // A CR goes in before each LF without looking at the character ahead of it, so the input must
  // hold bare LFs only; a CRLF passed in would come out as CR CR LF.
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The valid baseline that the tests copy and then change in one or two fields, so a difference in
// output or a refusal can be traced to that change.
HeaderFields asciiFields() {
  HeaderFields fields;
  fields.messageId = "<1.2@example.org>";
  fields.date = 1709647629;  // 2024-03-05 14:07:09 UTC
  // The offset moves the printed local time, not the instant: 14:07:09 UTC plus 60 minutes is
  // rendered as 15:07:09 +0100.
  fields.utcOffsetMinutes = 60;
  fields.from = {"Alice Smith", "alice@example.org"};
  // The second recipient has an empty name, which makes it render as a bare address without angle
  // brackets.
  fields.to = {{"Bob", "bob@example.org"}, {"", "carol@example.org"}};
  fields.subject = "Lunch";
  return fields;
}

HeaderFields unicodeFields() {
  HeaderFields fields = asciiFields();
  // Five hours west: the same second is rendered as 09:07:09 -0500.
  fields.utcOffsetMinutes = -300;
  fields.from = {"Zo\xC3\xAB B\xC3\xA4rbel", "zoe@example.org"};
  // The comma in the first name forces a quoted string, since a bare comma would separate two
  // recipients. The second name is split into two literals because "e" is a hex digit and would
  // otherwise be read as part of the \x87 escape.
  fields.to = {{"Bob, Jr.", "bob@example.org"},
               {"\xC3\x9Cnal \xC3\x87"
                "elik",
                "unal@example.org"}};
  // Split before the "e" for the same reason: \x9F followed directly by "e" would be one longer
  // hex escape.
  fields.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln";
  return fields;
}

// Contents are kept beside the skeleton, in the order of its parts, because the skeleton knows
// only their sizes; rendering needs both.
struct Fixture {
  MessageSkeleton skeleton;
  std::vector<std::string> contents;  // the text first
};

// Composes with a fixed boundary so that renderings can be compared byte for byte; real boundaries
// differ from call to call.
Fixture compose(const HeaderFields& fields, std::string text,
                std::vector<std::pair<std::string, std::string>> attachments = {}) {
  Fixture fixture;
  std::vector<AttachmentInfo> described;
  // The text is moved before it is planned, so planText below must read contents[0] and not the
  // emptied parameter.
  fixture.contents.push_back(std::move(text));
  for (auto& [name, content] : attachments) {
    // Only the name and size describe an attachment. The empty media type leaves the choice to the
    // file name: "a.pdf" becomes application/pdf and "data.bin" application/octet-stream.
    described.push_back({name, content.size(), ""});
    fixture.contents.push_back(content);
  }
  fixture.skeleton = composeMessage(fields, planText(fixture.contents[0]), described, "=_fixed");
  return fixture;
}

std::string render(const Fixture& fixture) {
  std::vector<StringSource> sources(fixture.contents.begin(), fixture.contents.end());
  std::vector<PartSource*> pointers;
  // Addresses are taken only once the vector is complete; growing it afterwards could move the
  // sources and leave the pointers dangling.
  for (StringSource& source : sources) pointers.push_back(&source);
  StringSink sink;
  renderMessage(fixture.skeleton, pointers, sink);
  return sink.bytes;
}

// Every line ends with CRLF (the last may have no line end) and no header
// line passes 78 columns.
void expectCanonicalLines(const std::string& message, const std::string& what) {
  // The ASSERT macros return from this helper alone, so a calling test goes on after a failure
  // here.
  size_t start = 0;
  // Tracks whether the current line belongs to a header. A message starts in one, an empty line
  // ends it and a delimiter line starts the next. This relies on the tests using boundaries that
  // begin with "=_" and on no body line beginning with "--=_".
  bool header = true;
  while (start < message.size()) {
    const size_t end = message.find('\n', start);
    if (end == std::string::npos) {  // a text that ends without a line break
      EXPECT_EQ(message.find('\r', start), std::string::npos) << what << ": a bare CR";
      break;
    }
    // Checked before message[end - 1] is read: for an LF at position 0 that index would wrap
    // around, and for an LF at a later line start it would look at the line before.
    ASSERT_GT(end, start) << what << ": a bare LF at " << end;
    ASSERT_EQ(message[end - 1], '\r') << what << ": a bare LF at " << end;
    // The length leaves out the CR as well as the LF, so the 78 columns below are counted without
    // the line end.
    const std::string line = message.substr(start, end - 1 - start);
    ASSERT_EQ(line.find('\r'), std::string::npos) << what << ": a bare CR in " << line;
    if (line.empty()) header = false;
    if (line.starts_with("--=_")) header = true;  // a part's header follows
    if (header) {
      EXPECT_LE(line.size(), 78u) << what << ": " << line;
    }
    start = end + 1;
  }
}

const std::string kAsciiMessage = crlf(
    "Message-ID: <1.2@example.org>\n"
    "Date: Tue, 05 Mar 2024 15:07:09 +0100\n"
    "From: Alice Smith <alice@example.org>\n"
    "To: Bob <bob@example.org>, carol@example.org\n"
    "Subject: Lunch\n"
    "In-Reply-To: <0.9@example.net>\n"
    "References: <0.8@example.net> <0.9@example.net>\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: 7bit\n"
    "\n"
    "Noon at the usual place?\n");

TEST(MessageCompose, WritesAnAsciiReplyAsOneTextPart) {
  HeaderFields fields = asciiFields();
  fields.inReplyTo = "<0.9@example.net>";
  // The middle entry is missing from the expected References line: a reference that is no id is
  // dropped, whereas a malformed message id is refused.
  fields.references = {"<0.8@example.net>", "not an id", "<0.9@example.net>"};
  const Fixture fixture = compose(fields, "Noon at the usual place?\n");
  // The helper passes "=_fixed" here too, but a message of one part has no delimiters and its
  // skeleton keeps no boundary.
  EXPECT_TRUE(fixture.skeleton.boundary.empty());
  EXPECT_EQ(render(fixture), kAsciiMessage);
  EXPECT_EQ(fixture.skeleton.size(), kAsciiMessage.size());
}

TEST(MessageCompose, EncodesNamesSubjectAndFileNamesThatAreNotAscii) {
  // The accented text calls for quoted-printable. The 60 bytes of the second attachment test
  // base64 wrapping: 57 bytes fill a line of 76 characters and the remaining 3 become "AQEB" on a
  // line of their own.
  const Fixture fixture = compose(unicodeFields(), "Hallo Bob,\nbis sp\xC3\xA4ter.\n",
                                  {{"\xC3\x9C"
                                    "berweisung M\xC3\xA4rz.pdf",
                                    "%PDF-1"},
                                   {"data.bin", std::string(60, '\x01')}});
  // Folds follow from the widths. The To line is 62 columns up to the encoded name, and a blank
  // with the 18-character address would make 81, so the address moves down. The PDF's Content-Type
  // stays whole at 76 columns, while its Content-Disposition would reach 82. The empty line before
  // a delimiter arises because the body ends with its own CRLF and the delimiter brings another.
  const std::string expected = crlf(
      "Message-ID: <1.2@example.org>\n"
      "Date: Tue, 05 Mar 2024 09:07:09 -0500\n"
      "From: =?UTF-8?b?Wm/DqyBCw6RyYmVs?= <zoe@example.org>\n"
      "To: \"Bob, Jr.\" <bob@example.org>, =?UTF-8?b?w5xuYWwgw4dlbGlr?=\n"
      "\t<unal@example.org>\n"
      "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"=_fixed\"\n"
      "\n"
      "--=_fixed\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "Hallo Bob,\n"
      "bis sp=C3=A4ter.\n"
      "\n"
      "--=_fixed\n"
      "Content-Type: application/pdf; name*=UTF-8''%C3%9Cberweisung%20M%C3%A4rz.pdf\n"
      "Content-Disposition: attachment;\n"
      "\tfilename*=UTF-8''%C3%9Cberweisung%20M%C3%A4rz.pdf\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "JVBERi0x\n"
      "\n"
      "--=_fixed\n"
      "Content-Type: application/octet-stream; name=data.bin\n"
      "Content-Disposition: attachment; filename=data.bin\n"
      "Content-Transfer-Encoding: base64\n"
      "\n"
      "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB\n"
      "AQEB\n"
      "\n"
      "--=_fixed--\n");
  EXPECT_EQ(render(fixture), expected);
  EXPECT_EQ(fixture.skeleton.size(), expected.size());
}

// Plain ASCII that has the shape of an encoded word must be encoded itself, or a mail reader would
// decode it and show "Boss" instead of the characters given.
TEST(MessageCompose, EncodesASubjectAndANameThatLookEncoded) {
  HeaderFields fields = asciiFields();
  fields.from.name = "=?utf-8?q?Boss?=";
  fields.subject = "Re: =?utf-8?q?hello?= and a subject long enough to need a second encoded word";
  const std::string message = render(compose(fields, ""));
  // The subject breaks after 42 bytes: they make 56 base64 characters, and with "Subject: " and
  // the 12 characters around them the line has 77 columns. Three more bytes would make 81. The cut
  // falls inside "enough", which is harmless because readers drop the blank between adjacent
  // encoded words.
  const std::string expectedHeader = crlf(
      "Message-ID: <1.2@example.org>\n"
      "Date: Tue, 05 Mar 2024 15:07:09 +0100\n"
      "From: =?UTF-8?B?PT91dGYtOD9xP0Jvc3M/PQ==?= <alice@example.org>\n"
      "To: Bob <bob@example.org>, carol@example.org\n"
      "Subject: =?UTF-8?B?UmU6ID0/dXRmLTg/cT9oZWxsbz89IGFuZCBhIHN1YmplY3QgbG9uZyBl?=\n"
      " =?UTF-8?B?bm91Z2ggdG8gbmVlZCBhIHNlY29uZCBlbmNvZGVkIHdvcmQ=?=\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "Content-Transfer-Encoding: 7bit\n"
      "\n");
  EXPECT_EQ(message, expectedHeader);  // an empty text: an empty body
  expectCanonicalLines(message, "encoded subject");
}

TEST(MessageCompose, KeepsLongAndManyFieldsWithinTheLineLimit) {
  HeaderFields fields = unicodeFields();
  fields.subject.clear();
  for (int i = 0; i < 12; ++i) {
    fields.subject +=
        "Gr\xC3\xBC\xC3\x9F"
        "e ";
    fields.to.push_back({"Someone With A Long Name " + std::to_string(i),
                         "someone." + std::to_string(i) + "@example.org"});
  }
  fields.subject += "\nBcc: evil@example.net ";  // a line break becomes a space
  fields.subject += std::string(200, 's');       // a word longer than a line
  // With 120 letters and no blank, the file name can't fit a line whole, so its parameter has to
  // be split, both in the ASCII form and in the one that needs percent encoding.
  const std::string name(120, 'n');
  const std::string message =
      render(compose(fields, "x", {{name + ".txt", "abc"}, {"\xC3\xA9" + name, "d"}}));
  expectCanonicalLines(message, "long fields");
  // Looks for "Bcc:" at the start of a line, where it would be a header field of its own; within
  // the subject the same letters do no harm.
  EXPECT_EQ(message.find("\r\nBcc:"), std::string::npos);
  // An ASCII word of 200 letters offers no place to fold, so folding at blanks is not enough to
  // pass the width check; the same goes for the sender name of 100 letters.
  fields.subject = std::string(200, 's');
  fields.from.name = std::string(100, 'N');
  expectCanonicalLines(render(compose(fields, "x")), "long words");
}

// FNV-1a: pins the bytes of a rendering too large to spell out.
uint64_t fingerprint(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  // The cast keeps bytes above 0x7F from being sign-extended, which would flip the upper bits of
  // the hash where char is signed. The product wraps modulo 2^64, as the hash intends.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

TEST(MessageCompose, RendersAMegabyteTextAndAttachmentsToTheirSizeTwiceAlike) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += "Line " + std::to_string(i) + (i % 7 == 0 ? " with caf\xC3\xA9 \n" : "\n");
  }
  std::string binary;
  // Since 7 is odd, the low byte of i * 7 runs through all 256 values before it repeats. The
  // length, 3 * 33333 + 1, also makes the base64 end in padding.
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>(i * 7);
  const Fixture fixture = compose(unicodeFields(), text, {{"a.bin", binary}, {"empty", ""}});
  const std::string first = render(fixture);
  EXPECT_EQ(first.size(), fixture.skeleton.size());
  // Renders the same fixture again: the first rendering must leave nothing behind that alters the
  // second.
  EXPECT_EQ(render(fixture), first);
  EXPECT_EQ(fixture.skeleton.parts[0].encoding, BodyEncoding::kQuotedPrintable);
  expectCanonicalLines(first, "a megabyte of text");
  EXPECT_TRUE(first.ends_with("\r\n--=_fixed--\r\n"));
  // The bytes as they were first stored: any change to an encoder shows here.
  EXPECT_EQ(first.size(), 1340958u);
  EXPECT_EQ(fingerprint(first), 9620753545951747148ull);
}

TEST(MessageCompose, StoresItsSkeletonAsBytesAndReadsThemBack) {
  const Fixture fixture = compose(unicodeFields(), "text", {{"a.pdf", "12345"}, {"b", ""}});
  const std::string stored = encodeSkeleton(fixture.skeleton);
  // Copies the contents as well, so the skeleton is the only thing that differs between the two
  // renderings.
  Fixture back = fixture;
  back.skeleton = decodeSkeleton(stored);
  EXPECT_EQ(render(back), render(fixture));
  EXPECT_EQ(encodeSkeleton(back.skeleton), stored);
  // Each proper prefix must be refused, the empty one included, so stored bytes cut short at any
  // point never pass for a smaller skeleton.
  for (size_t cut = 0; cut < stored.size(); ++cut) {
    EXPECT_THROW(decodeSkeleton(stored.substr(0, cut)), MessageError) << "cut at " << cut;
  }
  // Bytes left over after a complete skeleton are an error too, not ignored.
  EXPECT_THROW(decodeSkeleton(stored + "x"), MessageError);
  EXPECT_THROW(decodeSkeleton("\x02" + stored.substr(1)), MessageError);
}

// What the stored skeleton leaves out comes back from the message id and
// the form of a single text part; skeletons stored by earlier versions
// read as they were written.
TEST(MessageCompose, StoresASingleTextPartCompactlyAndReadsEveryVersion) {
  const Fixture single = compose(asciiFields(), "text\n");
  // Binding the reference to a member keeps the whole temporary HeaderFields alive until the end
  // of the test.
  const std::string& id = asciiFields().messageId;
  const std::string stored = encodeSkeleton(single.skeleton, id);
  // The margin shows that both savings happen: MIME-Version, Content-Type and
  // Content-Transfer-Encoding take 19 + 41 + 33 = 93 bytes with their line ends, so saving over
  // 100 needs the 17-byte id left out as well.
  EXPECT_LT(stored.size() + 100, single.skeleton.header.size()) << "the id and content fields";
  EXPECT_EQ(encodeSkeleton(decodeSkeleton(stored, id), id), stored);
  EXPECT_EQ(decodeSkeleton(stored, id).header, single.skeleton.header);
  EXPECT_THROW(decodeSkeleton(stored), MessageError) << "the id is needed";
  // Another id than the header's: nothing is left out for it.
  const std::string other = encodeSkeleton(single.skeleton, "<9@example.org>");
  EXPECT_EQ(decodeSkeleton(other).header, single.skeleton.header);
  // Replaces the second byte, which holds the flags. An unknown flag must be refused, because
  // reading on could silently yield a header with something missing.
  EXPECT_THROW(decodeSkeleton(stored.substr(0, 1) + "\x04" + stored.substr(2), id), MessageError)
      << "an unknown flag";
  const Fixture mixed = compose(asciiFields(), "text", {{"a", "b"}});
  std::string spoilt = encodeSkeleton(mixed.skeleton);
  spoilt[1] = '\x02';  // a single part's fields left out of a multipart
  EXPECT_THROW(decodeSkeleton(spoilt), MessageError);

  // Version 1, as the first senders stored it: every length in fixed width.
  const std::string header = "Subject: x\r\n\r\n";
  // The strings are built with explicit lengths because a NUL would end a plain literal. Numbers
  // are little-endian: four bytes for lengths and the part count, eight for a part's size.
  std::string version1("\x01", 1);
  version1 += std::string("\x0e\0\0\0", 4) + header;     // the header
  version1 += std::string("\0\0\0\0", 4);                // no boundary
  version1 += std::string("\x01\0\0\0", 4);              // one part
  version1 += std::string("\x01\x05\0\0\0\0\0\0\0", 9);  // quoted-printable, 5 bytes
  version1 += std::string("\0\0\0\0", 4);                // its header in the message's
  const MessageSkeleton old = decodeSkeleton(version1);
  EXPECT_EQ(old.header, header);
  ASSERT_EQ(old.parts.size(), 1u);
  EXPECT_EQ(old.parts[0].encoding, BodyEncoding::kQuotedPrintable);
  // 14 bytes of header and 5 of encoded body make 19; with no boundary there is nothing else to
  // count.
  EXPECT_EQ(old.size(), header.size() + 5);
}

TEST(MessageCompose, RefusesFieldsThatWouldBreakTheMessage) {
  const struct {
    const char* what;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*spoil)(HeaderFields&);
  } cases[] = {
      {"no message id", [](HeaderFields& f) { f.messageId = ""; }},
      {"an id without brackets", [](HeaderFields& f) { f.messageId = "1.2@example.org"; }},
      {"an id with a blank", [](HeaderFields& f) { f.messageId = "<1 2@example.org>"; }},
      {"a sender address with a line break",
       [](HeaderFields& f) { f.from.address = "a@b\r\nBcc: c@d"; }},
      {"an empty recipient address", [](HeaderFields& f) { f.to[0].address = ""; }},
      {"a zone of a day", [](HeaderFields& f) { f.utcOffsetMinutes = 24 * 60; }},
  };
  for (const auto& c : cases) {
    // Fresh fields for each case, so that the one spoilt field is the only possible cause of the
    // exception.
    HeaderFields fields = asciiFields();
    c.spoil(fields);
    EXPECT_THROW(composeMessage(fields, planText("x"), {}), std::invalid_argument) << c.what;
  }
  // An attachment is included because a single text part would not use the boundary at all. The
  // usual "=_" start cannot occur in quoted-printable, where "=" is followed by two hex digits or
  // a line end, nor in base64, which has no "_".
  EXPECT_THROW(composeMessage(asciiFields(), planText("x"), {{"a", 1, ""}}, "plain"),
               std::invalid_argument)
      << "a boundary a text could hold";
  // A media type given explicitly must be well formed; only an empty one is filled in from the
  // file name.
  EXPECT_THROW(composeMessage(asciiFields(), planText("x"), {{"a", 1, "no type"}}),
               std::invalid_argument);
}

TEST(MessageCompose, MakesUniqueIdsAndBoundaries) {
  const std::string id = makeMessageId("example.org");
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@example.org>")) << id;
  EXPECT_NE(makeMessageId("example.org"), id);
  // With the left part given, the id is fully determined by the arguments, with nothing random
  // added.
  EXPECT_EQ(makeMessageId("example.org", "po1.42"), "<po1.42@example.org>");
  for (const char* bad : {"", "a..b", "a b", "a@b", ".a"}) {
    EXPECT_THROW(makeMessageId(bad), std::invalid_argument) << bad;
    // The empty string is tested as a domain only; in its round the left part is "x y" instead.
    // Comparing with a std::string compares the characters, not the pointers.
    EXPECT_THROW(makeMessageId("example.org", bad == std::string() ? "x y" : bad),
                 std::invalid_argument)
        << bad;
  }
  const std::string boundary = makeBoundary();
  EXPECT_TRUE(boundary.starts_with("=_")) << boundary;
  // The two characters "=_" and 32 more.
  EXPECT_EQ(boundary.size(), 34u);
  EXPECT_NE(makeBoundary(), boundary);
  // A fresh boundary is one the skeleton accepts.
  EXPECT_NO_THROW(composeMessage(asciiFields(), planText("x"), {{"a", 1, ""}}, boundary));
}

// Header and boundary are compared on their own for a readable failure; the encoded forms then
// cover the rest, such as the encoding and size of each part.
void expectSameSkeleton(const MessageSkeleton& got, const MessageSkeleton& want,
                        const std::string& what) {
  EXPECT_EQ(got.header, want.header) << what;
  EXPECT_EQ(got.boundary, want.boundary) << what;
  EXPECT_EQ(encodeSkeleton(got), encodeSkeleton(want)) << what;
}

// A composer writes every message as composeMessage does, whatever it kept
// from the messages before, and composes whole only what it has not seen.
TEST(MessageComposer, WritesWhatComposeMessageWritesWhateverItKept) {
  // The C strings are copied into the fields, so the table may pass c_str() of temporaries.
  const auto ascii = [](const char* subject, const char* id) {
    HeaderFields fields = asciiFields();
    fields.subject = subject;
    fields.messageId = id;
    return fields;
  };
  // Takes the fields by value: the change is made to a copy, which is returned.
  const auto with = [](HeaderFields fields, void (*change)(HeaderFields&)) {
    change(fields);
    return fields;
  };
  // The rows share one composer, so their order matters: whether a row is composed whole depends
  // on the rows above it. The first quoted-printable text is, for instance, but "again" is not,
  // although its subject and id are new. The "fits" and "past" rows probe both sides of the
  // folding edge: "Subject: " with "Fits " and 63 letters makes 77 columns, and 64 letters make
  // 78; the two id rows have the same widths.
  const struct {
    const char* what;
    HeaderFields fields;
    const char* text;
    bool whole;  // composed whole: something in it not seen before
  } cases[] = {
      {"first", ascii("Lunch", "<1.2@example.org>"), "x\n", true},
      {"another subject and id", ascii("Dinner", "<1.3@example.org>"), "y\n", false},
      {"an empty subject", ascii("", "<1.4@example.org>"), "", false},
      {"a subject that looks encoded", ascii("=?utf-8?q?hi?= there", "<1.5@example.org>"), "",
       false},
      {"a long word", ascii(std::string(200, 's').c_str(), "<1.6@example.org>"), "", false},
      {"a line break in the subject", ascii("a\r\nBcc: evil@example.net", "<1.7@example.org>"), "",
       false},
      {"punctuation between single blanks",
       ascii("Re: (draft) \"plan\" <b> & c, d; e: f.", "<1.71@example.org>"), "", false},
      {"two blanks between words", ascii("a  b", "<1.72@example.org>"), "", false},
      {"a blank first", ascii(" a", "<1.73@example.org>"), "", false},
      {"a blank last", ascii("a ", "<1.74@example.org>"), "", false},
      {"a tab", ascii("a\tb", "<1.75@example.org>"), "", false},
      {"a subject that just fits its line",
       ascii(("Fits " + std::string(63, 'x')).c_str(), "<1.76@example.org>"), "", false},
      {"words one past the line",
       ascii(("Past " + std::string(64, 'x')).c_str(), "<1.77@example.org>"), "", false},
      {"many words past the line",
       ascii("one two three four five six seven eight nine ten eleven twelve thirteen",
             "<1.78@example.org>"),
       "", false},
      {"an id that just fits its line",
       ascii("Lunch", ("<1.79@" + std::string(54, 'd') + ".org>").c_str()), "", false},
      {"an id one past the line",
       ascii("Lunch", ("<1.80@" + std::string(55, 'd') + ".org>").c_str()), "", false},
      {"an id on a long domain",
       ascii("Lunch", ("<1.8@" + std::string(70, 'd') + ".example.org>").c_str()), "", false},
      {"a text sent quoted-printable", ascii("Lunch", "<1.9@example.org>"), "caf\xC3\xA9\n", true},
      {"again", ascii("Tea", "<2.0@example.org>"), "th\xC3\xA9\n", false},
      {"names and a subject that are not ASCII", unicodeFields(), "", true},
      {"the same but the subject",
       with(unicodeFields(), [](HeaderFields& f) { f.subject = "\xC3\x9C"; }), "", false},
      {"another second", with(asciiFields(), [](HeaderFields& f) { f.date += 1; }), "", true},
      {"another zone",
       with(asciiFields(), [](HeaderFields& f) { f.date += 1, f.utcOffsetMinutes = 0; }), "", true},
      {"a group and no To",
       with(asciiFields(),
            [](HeaderFields& f) {
              // Repeats the date and zone of the row above, so the changed recipients are the only
              // new thing that can call for a whole composition.
              f.date += 1, f.utcOffsetMinutes = 0;
              // The third member marks a group, which has a name but no address; an ordinary
              // recipient with an empty address is refused.
              f.to = {{"friends", "", true}};
            }),
       "", true},
      {"no To", with(asciiFields(), [](HeaderFields& f) { f.date += 1, f.to.clear(); }), "", true},
      {"a reply", with(asciiFields(), [](HeaderFields& f) { f.inReplyTo = "<0.9@example.net>"; }),
       "", true},
  };
  // Lives across the whole table and the checks after it, so whatever it keeps from one message is
  // there for the next.
  Composer composer;
  for (const auto& c : cases) {
    // The counter is cumulative, so each row is judged by the difference.
    const uint64_t before = composer.wholeCompositions();
    const MessageSkeleton got = composer.compose(c.fields, planText(c.text), {});
    expectSameSkeleton(got, composeMessage(c.fields, planText(c.text), {}), c.what);
    EXPECT_EQ(composer.wholeCompositions() - before, c.whole ? 1u : 0u) << c.what;
  }
  // Attachments, and the errors composeMessage gives.
  const std::vector<AttachmentInfo> attached{{"a.pdf", 5, ""}};
  expectSameSkeleton(composer.compose(asciiFields(), planText("x"), attached, "=_fixed"),
                     composeMessage(asciiFields(), planText("x"), attached, "=_fixed"),
                     "attachments");
  // By now the composer has seen these fields with good ids. A bad id must still be refused, so
  // what was kept may not bypass the check.
  HeaderFields spoilt = asciiFields();
  spoilt.messageId = "<1 2@example.org>";
  EXPECT_THROW(composer.compose(spoilt, planText("x"), {}), std::invalid_argument);
  spoilt = asciiFields();
  spoilt.to[0].address = "a@b\r\nBcc: c@d";
  EXPECT_THROW(composer.compose(spoilt, planText("x"), {}), std::invalid_argument);
}

TEST(MessageRender, RefusesContentsThatAreNotTheOnesComposed) {
  Fixture fixture = compose(asciiFields(), "text", {{"a.bin", "1234567"}});
  // The skeleton was composed for 7 bytes and the source now yields 4. Rendering on would
  // contradict the announced size, so it must throw.
  fixture.contents[1] = "1234";  // the stored content changed
  EXPECT_THROW(render(fixture), MessageError);
  StringSource one("text");
  StringSink sink;
  // A wrong number of sources is a caller's mistake and raises std::invalid_argument, whereas
  // changed content raises MessageError.
  EXPECT_THROW(renderMessage(fixture.skeleton, {&one}, sink), std::invalid_argument);
  MessageSkeleton noBoundary = fixture.skeleton;
  noBoundary.boundary.clear();
  // This content is also shorter than the composed 7 bytes; the expected exception type shows that
  // the missing boundary is noticed first.
  StringSource two("1234");
  EXPECT_THROW(renderMessage(noBoundary, {&one, &two}, sink), std::invalid_argument);
}

// Content made on the fly, so the test holds none of it; the sink counts.
class GeneratedSource final : public PartSource {
 public:
  explicit GeneratedSource(uint64_t size) : size_(size) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    // Reading at or past the end gives 0. Testing that first keeps size_ - offset from wrapping
    // around.
    const size_t count = offset >= size_ ? 0 : std::min<uint64_t>(size, size_ - offset);
    auto* bytes = static_cast<unsigned char*>(buffer);
    // Each byte depends on its absolute offset alone, so the content is the same however the reads
    // are divided.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>((offset + i) * 31);
    // Records the size asked for, not the count returned, since it is the caller's buffer that
    // must stay bounded.
    largestRead = std::max(largestRead, size);
    return count;
  }
  size_t largestRead = 0;

 private:
  uint64_t size_;
};

// Counts what it is given and samples the resident memory as it goes.
class CountingSink final : public ByteSink {
 public:
  using ByteSink::write;
  void write(const char*, size_t size) override {
    bytes += size;
    largestWrite = std::max(largestWrite, size);
    // Samples on every 64th write to keep the measuring cheap. With fewer writes peakKiB stays 0,
    // which is why the test also takes a reading at the end.
    if (++writes % 64 == 0) peakKiB = std::max(peakKiB, residentKiB());
  }
  uint64_t bytes = 0;
  size_t largestWrite = 0;
  uint64_t writes = 0;
  long peakKiB = 0;
};

// 256 MiB in the long runs (POSTRIX_SOAK=1), 32 MiB otherwise.
TEST(MessageRender, StreamsALargeAttachmentInBoundedMemory) {
  // Only the presence of the variable counts: setting it to 0 selects the long run too.
  const uint64_t size = std::getenv("POSTRIX_SOAK") ? 256ull << 20 : 32ull << 20;
  const MessageSkeleton skeleton =
      composeMessage(asciiFields(), planText("see attached"), {{"big.bin", size, ""}});
  StringSource text("see attached");
  GeneratedSource attachment(size);
  CountingSink sink;
  // Taken after composing, so the growth measured belongs to rendering alone.
  const long before = residentKiB();
  renderMessage(skeleton, {&text, &attachment}, sink);
  const long grown = std::max(sink.peakKiB, residentKiB()) - before;
  EXPECT_EQ(sink.bytes, skeleton.size());
  EXPECT_LE(attachment.largestRead, kChunkBytes);
  // Base64 turns 57 bytes into 76 characters and a CRLF, a growth of about 1.37, so an encoded
  // chunk stays below twice its size.
  EXPECT_LE(sink.largestWrite, 2 * kChunkBytes);
  // The limit of 16 MiB is half of even the short run's attachment, so a renderer that held the
  // whole of it in memory would fail.
  EXPECT_LT(grown, 16 * 1024) << "KiB of peak memory grown rendering " << size << " bytes";
  std::printf("rendered %llu bytes of attachment: peak memory grew %ld KiB\n",
              static_cast<unsigned long long>(size), grown);
}

TEST(MessageMediaTypes, NamesTheTypeOfAFileByItsExtension) {
  // The table packs in the edge cases: runs of tabs, comments on their own line and after an
  // entry, several extensions for one type, "jpg" claimed twice, where the first entry wins, and a
  // type without a slash, whose line is skipped so that "x.ext" gets the default.
  const MediaTypes table = MediaTypes::parse(
      "# comment\napplication/pdf\t\tpdf\nimage/jpeg jpeg jpg jpe\ntext/plain txt # note\n"
      "image/x-first jpg\nnoslash ext\n");
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"report.pdf", "application/pdf"},
      {"Photo.JPG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"archive.tar.unknown", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"dir.pdf/name", "application/octet-stream"},
      {"x.ext", "application/octet-stream"},
  };
  // The names show that case is ignored, that only the part after the last dot counts, and that a
  // dot in a directory name is no extension: "dir.pdf/name" gets the default type.
  for (const auto& c : cases) EXPECT_EQ(table.typeFor(c.name), c.type) << c.name;
  // The system's table (Debian's media-types).
  EXPECT_EQ(MediaTypes::system().typeFor("a.pdf"), "application/pdf");
  EXPECT_EQ(MediaTypes::system().typeFor("a.png"), "image/png");
}

}  // namespace
}  // namespace postrix::message

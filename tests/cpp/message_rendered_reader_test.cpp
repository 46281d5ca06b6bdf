// Reading a composed message at offsets, and its part map, without
// rendering it: every read equals the same range of the rendered bytes, and
// the part map equals what parsing the rendered bytes gives.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "message/BodyEncoding.h"
#include "message/Compose.h"
#include "message/Error.h"
#include "message/Intake.h"
#include "message/PartReader.h"
#include "message/Render.h"
#include "message/RenderedReader.h"
#include "message/Streams.h"

namespace postrix::message {
namespace {

HeaderFields fields() {
  HeaderFields f;
  f.messageId = "<1.2@example.org>";
  f.date = 1709647629;
  f.utcOffsetMinutes = 60;
  f.from = {"Alice Smith", "alice@example.org"};
  f.to = {{"Bob", "bob@example.org"}};
  f.subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e";
  return f;
}

struct Composed {
  MessageSkeleton skeleton;
  std::vector<std::string> contents;  // the text first
  std::string rendered;
};

Composed compose(std::string text, std::vector<std::pair<std::string, std::string>> files,
                 const HeaderFields& header = fields()) {
  Composed c;
  std::vector<AttachmentInfo> described;
  c.contents.push_back(std::move(text));
  for (auto& [name, content] : files) {
    described.push_back({name, content.size(), ""});
    c.contents.push_back(content);
  }
  c.skeleton = composeMessage(header, planText(c.contents[0]), described);
  std::vector<StringSource> sources(c.contents.begin(), c.contents.end());
  std::vector<PartSource*> pointers;
  for (auto& s : sources) pointers.push_back(&s);
  StringSink sink;
  renderMessage(c.skeleton, pointers, sink);
  c.rendered = sink.bytes;
  return c;
}

std::string bytesOf(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// The part map in words, for failures.
std::string describe(const PartMap& map) {
  std::string out = "size " + std::to_string(map.size) + " parsed " + std::to_string(map.parsed) +
                    " warnings " + std::to_string(map.warnings.size()) + "\n";
  for (const PartInfo& p : map.parts) {
    out += p.type + "/" + p.subtype + " header " + std::to_string(p.header.begin) + "-" +
           std::to_string(p.header.end) + " body " + std::to_string(p.body.begin) + "-" +
           std::to_string(p.body.end) + " lines " + std::to_string(p.lines) + " " + p.fileName +
           "\n";
  }
  return out;
}

struct Reading {
  std::vector<std::unique_ptr<StringSource>> sources;
  std::unique_ptr<RenderedReader> reader;
};

Reading readerOf(const Composed& c) {
  Reading r;
  std::vector<PartSource*> pointers;
  std::vector<uint64_t> sizes;
  for (const std::string& content : c.contents) {
    r.sources.push_back(std::make_unique<StringSource>(content));
    pointers.push_back(r.sources.back().get());
    sizes.push_back(content.size());
  }
  r.reader = std::make_unique<RenderedReader>(c.skeleton, pointers, sizes);
  return r;
}

// Messages of each shape: a text alone (7bit, quoted-printable), a text with
// attachments whose sizes fall on, just off and far from a base64 line's 57
// bytes, an empty attachment.
std::vector<Composed> shapes() {
  return {
      compose("Hello\nworld\n", {}),
      compose("Gr\xC3\xBC\xC3\x9F"
              "e, caf\xC3\xA9 =\n",
              {}),
      compose("See the files.", {{"a.bin", bytesOf(57, 1)},
                                 {"b.pdf", bytesOf(58, 2)},
                                 {"notes.txt", bytesOf(5000, 3)},
                                 {"empty.dat", ""}}),
      compose("", {{"big.bin", bytesOf(200000, 4)}}),
  };
}

TEST(RenderedReader, EveryRangeReadsAsTheRenderedBytes) {
  for (const Composed& c : shapes()) {
    Reading r = readerOf(c);
    ASSERT_EQ(r.reader->size(), c.rendered.size());
    // Whole, then from every offset of a sample, in lengths that cross
    // segments, base64 lines and the end.
    std::string whole(c.rendered.size() + 10, '\0');
    ASSERT_EQ(r.reader->readAt(0, whole.data(), whole.size()), c.rendered.size());
    whole.resize(c.rendered.size());
    EXPECT_EQ(whole, c.rendered);
    std::mt19937 random(7);
    for (int i = 0; i < 400; ++i) {
      const uint64_t offset = random() % (c.rendered.size() + 2);
      const size_t length = 1 + random() % 300;
      std::string got(length, '\0');
      got.resize(r.reader->readAt(offset, got.data(), length));
      const std::string want =
          offset >= c.rendered.size() ? std::string() : c.rendered.substr(offset, length);
      ASSERT_EQ(got, want) << "offset " << offset << " length " << length;
    }
  }
}

TEST(RenderedReader, ThePartMapIsWhatParsingTheRenderedBytesGives) {
  for (const Composed& c : shapes()) {
    Reading r = readerOf(c);
    StringSource rendered(c.rendered);
    const PartMap parsed = parseMessage(rendered, c.rendered.size());
    const PartMap computed = r.reader->partMap();
    EXPECT_EQ(computed, parsed) << describe(computed) << describe(parsed);
  }
}

// The reader as a PartSource, answering decodedBody as a standard form's
// source does.
class ReaderSource final : public PartSource {
 public:
  explicit ReaderSource(RenderedReader& reader) : reader_(reader) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    return reader_.readAt(offset, buffer, size);
  }
  PartSource* decodedBody(uint64_t begin, uint64_t end, uint64_t& size) override {
    return reader_.decodedBody(begin, end, size);
  }

 private:
  RenderedReader& reader_;
};

// A part read through decodedBody (an attachment as stored, no base64
// decoded) gives what decoding the rendered bytes gives, the UTF-8 repair
// of a text attachment of stray bytes included; the text, which is not
// base64, has none.
TEST(RenderedReader, PartsReadAsStoredAreThoseDecodedFromTheRenderedBytes) {
  for (const Composed& c : shapes()) {
    Reading r = readerOf(c);
    ReaderSource source(*r.reader);
    StringSource rendered(c.rendered);
    const PartMap map = r.reader->partMap();
    size_t leaf = 0;
    for (uint32_t i = 0; i < map.parts.size(); ++i) {
      if (map.parts[i].kind != PartKind::kLeaf) continue;
      uint64_t size = 0;
      PartSource* stored = source.decodedBody(map.parts[i].body.begin, map.parts[i].body.end, size);
      const bool quoted = c.skeleton.parts[leaf].encoding == BodyEncoding::kQuotedPrintable;
      EXPECT_EQ(stored != nullptr, quoted || (leaf > 0 && !c.contents[leaf].empty())) << i;
      if (stored && !quoted) {
        EXPECT_EQ(size, c.contents[leaf].size());
      }
      for (const TextConversion conversion : {TextConversion::kUtf8, TextConversion::kAsStored}) {
        EXPECT_EQ(readPart(map, i, source, conversion), readPart(map, i, rendered, conversion))
            << "part " << i;
      }
      ++leaf;
    }
  }
}

// A quoted-printable text read through decodedBody (the text with its
// line breaks as CRLF, never encoded) gives what GMime's decoding of the
// rendered body gives: blanks ending lines, lone CRs, "=", "From " and "."
// lines, long lines, stray bytes, with and without a line break at the end.
TEST(RenderedReader, QuotedPrintableTextsReadAsStoredAreThoseDecodedFromTheRenderedBytes) {
  std::vector<std::string> texts = {
      "trailing blank \nand tab\t\n",
      "a lone\rCR, CRLF\r\nand LF\n\r\r\n\r",
      "From here\n.\n=3D =\nx=",
      std::string(200, 'x') + "\n" + std::string(75, 'y') + " \n",
      "caf\xC3\xA9 and a stray \xE9 byte\n\n",
      "ends without a break ",
  };
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "=",
                                           ".",
                                           "From ",
                                           "F",
                                           "\xC3\xA9",
                                           "\xE9",
                                           "word",
                                           std::string(70, 'z')};
  std::mt19937 random(11);
  for (int i = 0; i < 300; ++i) {
    std::string text = "\xC3\xA9";  // not ASCII: quoted-printable
    for (int k = static_cast<int>(random() % 30); k > 0; --k)
      text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  int quoted = 0;
  for (const std::string& text : texts) {
    for (const bool withFile : {false, true}) {
      const Composed c = withFile ? compose(text, {{"a.bin", bytesOf(100, 5)}}) : compose(text, {});
      if (c.skeleton.parts[0].encoding != BodyEncoding::kQuotedPrintable) continue;
      ++quoted;
      Reading r = readerOf(c);
      ReaderSource source(*r.reader);
      StringSource rendered(c.rendered);
      const PartMap map = r.reader->partMap();
      const uint32_t part = withFile ? 1 : 0;
      uint64_t size = 0;
      ASSERT_NE(source.decodedBody(map.parts[part].body.begin, map.parts[part].body.end, size),
                nullptr);
      for (const TextConversion conversion : {TextConversion::kUtf8, TextConversion::kAsStored}) {
        ASSERT_EQ(readPart(map, part, source, conversion),
                  readPart(map, part, rendered, conversion))
            << "'" << text << "'";
      }
    }
  }
  EXPECT_GT(quoted, 500);
}

// Our own header blocks are mapped whole, however many recipients make a
// field longer than intake takes from outside.
TEST(RenderedReader, ALongRecipientListIsMappedWhole) {
  HeaderFields header = fields();
  header.to.clear();
  for (int i = 0; i < 8000; ++i)
    header.to.push_back({"", "user" + std::to_string(i) + "@example.org"});
  Composed c = compose("text", {{"a.bin", bytesOf(100, 6)}}, header);
  ASSERT_GT(c.rendered.size(), IntakeLimits{}.maxHeaderField);
  Reading r = readerOf(c);
  const PartMap computed = r.reader->partMap();
  EXPECT_EQ(computed.envelopes.at(0).to.size(), 8000u);
  EXPECT_EQ(computed.parts.size(), 3u);
  EXPECT_TRUE(computed.warnings.empty());
}

TEST(RenderedReader, AContentOfAnotherSizeThanComposedFailsTheRead) {
  Composed c = compose("text", {{"a.bin", bytesOf(100, 5)}});
  c.contents[1].resize(90);
  Reading r = readerOf(c);
  std::string buffer(c.rendered.size(), '\0');
  EXPECT_THROW(r.reader->readAt(0, buffer.data(), buffer.size()), MessageError);
}

}  // namespace
}  // namespace postrix::message

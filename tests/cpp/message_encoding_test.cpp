// The body encoders of standard mail: base64 and quoted-printable bytes
// pinned exactly, the same output whatever the chunking, sizes known
// without encoding, the choice of a text's encoding, and agreement with
// Python's decoders.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "message/BodyEncoding.h"
#include "tests/support/Python.h"

namespace postrix::message {
namespace {

using testing::runPython;

namespace fs = std::filesystem;

// Runs one encoder over the whole input in a single feed, the reference that the chunked runs are
// compared with. finish must follow the last feed: only then does the encoder know that a trailing
// blank or an incomplete base64 group ends the text. Each call makes its own encoder, so no state
// passes between cases.
std::string encodeWhole(BodyEncoding encoding, std::string_view in) {
  std::string out;
  const auto encoder = makeBodyEncoder(encoding);
  encoder->feed(in, out);
  encoder->finish(out);
  return out;
}

// The cuts are offsets into the whole input, not lengths. They must ascend and stay within
// in.size(), since cut - at is unsigned and substr throws when it starts past the end. For
// "a\r\nb" the cut {2} feeds "a\r" and then "\nb".
std::string encodeInChunks(BodyEncoding encoding, std::string_view in,
                           const std::vector<size_t>& cuts) {
  std::string out;
  const auto encoder = makeBodyEncoder(encoding);
  size_t at = 0;
  for (const size_t cut : cuts) {
    encoder->feed(in.substr(at, cut - at), out);
    at = cut;
  }
  encoder->feed(in.substr(at), out);
  encoder->finish(out);
  return out;
}

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::string repeatText(std::string_view text, size_t n) {
  std::string out;
  while (n-- > 0) out += text;
  return out;
}

TEST(MessageBase64, GivesPinnedBytesAndItsSize) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {std::string("\0\xff\xfe", 3), "AP/+\r\n"},
      // 57 bytes fill one line of 76 exactly; one more starts a second.
      {repeat('a', 57), repeatText("YWFh", 19) + "\r\n"},
      {repeat('a', 58), repeatText("YWFh", 19) + "\r\nYQ==\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeWhole(BodyEncoding::kBase64, c.in), c.out) << "input of " << c.in.size();
    // The size counts the line ends: 57 bytes come to 76 + 2 = 78, and 58 bytes to 78 + 4 + 2 =
    // 84.
    EXPECT_EQ(base64EncodedSize(c.in.size()), c.out.size()) << "input of " << c.in.size();
  }
}

// One row of input and exact output. The chunking test takes its inputs from the same rows, so a
// row added here is also tried with every cut.
struct QpCase {
  const char* what;
  std::string in, out;
};

const std::vector<QpCase>& qpCases() {
  // A line holds 75 characters before the "=" of a soft break. After 72 letters "=3D" ends at 75
  // and fits; after 73 letters "=C3" would end at 76, so it moves whole to the next line. A soft
  // break also starts a line as far as "From " and a lone dot are concerned, hence "=46rom x" and
  // "=2E" after 75 letters. The input with a NUL byte needs its explicit length, or the string
  // would end before it.
  static const std::vector<QpCase> cases = {
      {"empty", "", ""},
      {"plain", "abc", "abc"},
      {"equals sign", "a=b", "a=3Db"},
      {"LF and CRLF become CRLF", "x\r\ny\n", "x\r\ny\r\n"},
      {"a lone CR is a character", "a\rb", "a=0Db"},
      {"a blank before a line break", "end \nx\t\n", "end=20\r\nx=09\r\n"},
      {"a blank at the end", "tab\t", "tab=09"},
      {"inner blanks stay", "a \tb", "a \tb"},
      {"non-ASCII and control bytes", std::string("caf\xC3\xA9\0", 6), "caf=C3=A9=00"},
      {"From at a line start", "From me\nFrom", "=46rom me\r\nFrom"},
      {"From inside a line", "I'm From here", "I'm From here"},
      {"a lone dot", ".\n.x\n.", "=2E\r\n.x\r\n=2E"},
      {"a long line breaks softly at 75", repeat('a', 80), repeat('a', 75) + "=\r\n" + "aaaaa"},
      {"no =XX is split", repeat('a', 73) + "\xC3\xA9", repeat('a', 73) + "=\r\n=C3=A9"},
      {"an =XX that fits", repeat('a', 72) + "=", repeat('a', 72) + "=3D"},
      {"a dot that a soft break leaves alone", repeat('a', 75) + ".", repeat('a', 75) + "=\r\n=2E"},
      {"a From that a soft break starts", repeat('a', 75) + "From x",
       repeat('a', 75) + "=\r\n=46rom x"},
      {"a blank before a soft break", repeat('a', 74) + " b", repeat('a', 74) + " =\r\nb"},
      {"blank lines", "\n\n", "\r\n\r\n"},
  };
  return cases;
}

TEST(MessageQuotedPrintable, GivesPinnedBytes) {
  for (const QpCase& c : qpCases()) {
    EXPECT_EQ(encodeWhole(BodyEncoding::kQuotedPrintable, c.in), c.out) << c.what;
  }
}

TEST(MessageSevenBit, MakesLineEndsCrlf) {
  // Seven-bit text is not copied blindly: a bare LF gains a CR, a CRLF already there is not
  // doubled, and the empty line between c and d survives.
  EXPECT_EQ(encodeWhole(BodyEncoding::kSevenBit, "a\nb\r\nc\n\nd"), "a\r\nb\r\nc\r\n\r\nd");
  // A CRLF cut between two chunks stays one line break.
  EXPECT_EQ(encodeInChunks(BodyEncoding::kSevenBit, "a\r\nb", {2}), "a\r\nb");
}

// Inputs with the bytes the encoders treat specially, cut at every place.
TEST(MessageEncoders, GiveTheSameBytesWhateverTheChunks) {
  std::vector<std::string> inputs;
  for (const QpCase& c : qpCases()) inputs.push_back(c.in);
  // This puts the special cases side by side: a lone CR directly before a CRLF, blanks before that
  // CR, and escapes on a line long enough to break. "=3D=C3=A9" takes 9 characters, so with 70
  // letters the line passes 75.
  inputs.push_back("From x\r\n.\r\nab \t\r\r\n=\xC3\xA9" + repeat('z', 70) + " \n");
  for (const std::string& in : inputs) {
    for (const BodyEncoding encoding :
         {BodyEncoding::kBase64, BodyEncoding::kQuotedPrintable, BodyEncoding::kSevenBit}) {
      const std::string whole = encodeWhole(encoding, in);
      std::vector<size_t> everyByte;
      // Cuts run from 1 to size - 1, so neither chunk is empty. Inputs of zero or one byte have no
      // cut, and for them the run below with everyByte is a single feed.
      for (size_t cut = 1; cut < in.size(); ++cut) {
        EXPECT_EQ(encodeInChunks(encoding, in, {cut}), whole)
            << transferEncodingName(encoding) << " cut at " << cut << " of \"" << in << "\"";
        // Collected in ascending order, as encodeInChunks requires; together these cuts make every
        // chunk one byte long.
        everyByte.push_back(cut);
      }
      EXPECT_EQ(encodeInChunks(encoding, in, everyByte), whole)
          << transferEncodingName(encoding) << " a byte at a time: \"" << in << "\"";
    }
  }
}

TEST(MessageTextPlan, SendsSevenBitOnlyWhatNeedsNoEncoding) {
  // The first row needs encoding because of its signature line "-- ", which ends in a blank; the
  // row with "--" alone stays seven-bit. A CR as the last byte can be judged only in finish, since
  // an LF might still have followed it.
  const struct {
    const char* what;
    std::string text;
    BodyEncoding expected;
  } cases[] = {
      {"plain lines", "Hello,\nsee you.\n-- \n", BodyEncoding::kQuotedPrintable},
      {"plain ASCII", "Hello,\r\nsee you.\n", BodyEncoding::kSevenBit},
      {"empty", "", BodyEncoding::kSevenBit},
      {"a line of 76", repeat('a', 76) + "\n", BodyEncoding::kSevenBit},
      {"a line of 77", repeat('a', 77), BodyEncoding::kQuotedPrintable},
      {"non-ASCII",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       BodyEncoding::kQuotedPrintable},
      {"a trailing space", "a \nb", BodyEncoding::kQuotedPrintable},
      {"a trailing tab at the end", "a\t", BodyEncoding::kQuotedPrintable},
      {"a lone dot line", "a\n.\nb", BodyEncoding::kQuotedPrintable},
      {"a dot that starts a line", "a\n.b\n", BodyEncoding::kSevenBit},
      {"From at a line start", "a\nFrom b", BodyEncoding::kQuotedPrintable},
      {"From later in a line", "a From b", BodyEncoding::kSevenBit},
      {"a line that could close a part", "--=_x\n", BodyEncoding::kQuotedPrintable},
      {"a signature line without its blank", "--\nBob", BodyEncoding::kSevenBit},
      {"a lone CR", "a\rb", BodyEncoding::kQuotedPrintable},
      {"a CR at the end", "a\r", BodyEncoding::kQuotedPrintable},
      {"a control byte", std::string("a\0b", 3), BodyEncoding::kQuotedPrintable},
  };
  for (const auto& c : cases) {
    TextScan scan;
    // Fed a byte at a time, so no decision leans on seeing a whole line.
    for (const char byte : c.text) scan.feed(std::string_view(&byte, 1));
    const TextPlan plan = scan.finish();
    EXPECT_EQ(plan.encoding, c.expected) << c.what;
    // The planned size must equal the real output, with the CRs that seven-bit text gains:
    // "Hello,\r\nsee you.\n" is 17 bytes and encodes to 18.
    EXPECT_EQ(plan.encodedSize, encodeWhole(plan.encoding, c.text).size()) << c.what;
    // Held whole, it is planned alike.
    const TextPlan whole = TextScan::planWhole(c.text);
    EXPECT_EQ(whole.encoding, plan.encoding) << c.what;
    EXPECT_EQ(whole.encodedSize, plan.encodedSize) << c.what;
  }
}

TEST(MessageEncoders, AgreeWithPythonsDecoders) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path folder =
      fs::temp_directory_path() / ("message-encodings-" + std::to_string(getpid()));
  fs::create_directories(folder);
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 random(20240305);
  // Bytes weighted towards what the encoders treat specially.
  const std::string alphabet = std::string("aaaaaaaabcF.rom= \t\t\r\n\n\n\xC3\xA9\xFF", 24) + '\0';
  const size_t kCases = 60;
  for (size_t i = 0; i < kCases; ++i) {
    std::string raw;
    // The first three inputs ask for 0, 1 and 2 random bytes, the rest for up to 599. Every fifth,
    // input 0 among them, then gets 200 letters more, so input 0 consists of those letters alone.
    const size_t length = i < 3 ? i : random() % 600;
    for (size_t k = 0; k < length; ++k) raw += alphabet[random() % alphabet.size()];
    if (i % 5 == 0) raw += std::string(200, 'x');  // long lines
    const std::string name = (folder / std::to_string(1000 + i)).string();
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before Python opens them.
    std::ofstream(name + ".raw", std::ios::binary) << raw;
    std::ofstream(name + ".b64", std::ios::binary) << encodeWhole(BodyEncoding::kBase64, raw);
    std::ofstream(name + ".qp", std::ios::binary)
        << encodeWhole(BodyEncoding::kQuotedPrintable, raw);
  }
  const std::string report = runPython("check_encodings.py", folder.string());
  fs::remove_all(folder);
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  // Finding no "FAIL" is not enough, because an empty report has none either. Each of the 60 cases
  // must report its own "ok ".
  size_t oks = 0;
  // The ++at steps past the match just found; without it the search would return the same place
  // forever.
  for (size_t at = 0; (at = report.find("ok ", at)) != std::string::npos; ++at) ++oks;
  EXPECT_EQ(oks, kCases) << report;
}

}  // namespace
}  // namespace postrix::message

// Mail taken in is parsed in flat memory whatever its shape: for each shape
// of message that once made the parse hold bytes of the body (a multipart
// whose boundaries never come, an enormous header or line, deep nesting,
// many parts), the heap the parse takes on at 32 MiB is no more than at
// 4 MiB, and the part map is what an RFC 2046 reader makes of it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "message/Intake.h"
#include "message/View.h"

namespace postrix::message {
namespace {

// Bytes malloc has handed out now (arenas and mmapped blocks).
size_t heapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The peak resident memory since resetPeak, in bytes (0 when /proc cannot
// tell): it sees what the samples below miss, such as work GMime does after
// its last read.
bool resetPeak() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (!refs) return false;
  const bool done = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && done;
}
size_t peakResident() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib << 10;
}
size_t resident() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  size_t pages = 0, kept = 0;
  if (statm) {
    if (std::fscanf(statm, "%zu %zu", &pages, &kept) != 2) kept = 0;
    std::fclose(statm);
  }
  return kept * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The message's bytes, with the heap sampled at every read GMime makes: the
// highest sample is the parse's peak (what it holds is held across reads).
class SamplingSource final : public PartSource {
 public:
  explicit SamplingSource(const std::string& bytes) : bytes_(bytes) {}
  size_t read(uint64_t offset, void* buffer, size_t size) override {
    peak = std::max(peak, heapBytes());
    return StringSource(bytes_).read(offset, buffer, size);
  }
  size_t peak = 0;

 private:
  const std::string& bytes_;
};

// Lines of text to make a body of about size bytes.
std::string lines(size_t size, std::string_view line = "All work and no play makes Jack.\r\n") {
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out.append(line);
  return out;
}

bool warned(const PartMap& map, std::string_view code) {
  return std::any_of(map.warnings.begin(), map.warnings.end(),
                     [&](const ParseWarning& w) { return w.code == code; });
}

const std::string kTop =
    "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: shapes\r\n"
    "MIME-Version: 1.0\r\n";

struct Shape {
  const char* name;
  std::function<std::string(size_t)> make;
  // What the map must show, at either size.
  std::function<void(const PartMap&, const std::string&)> check;
};

const Shape kShapes[] = {
    {"every boundary missing",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + lines(n);
     },
     [](const PartMap& map, const std::string& bytes) {
       // No parts: the body is the preamble, shown as the text.
       ASSERT_EQ(map.parts.size(), 1u);
       EXPECT_EQ(map.parts[0].kind, PartKind::kMultipart);
       EXPECT_EQ(map.parts[0].body.end, bytes.size());
       EXPECT_EQ(viewMessage(map).textOrigin, TextOrigin::kPreamble);
       EXPECT_TRUE(warned(map, "limit-preamble"));
     }},
    {"closing boundary missing",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                     "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
                     "Content-Type: application/pdf\r\n\r\n" +
              lines(n);
     },
     [](const PartMap& map, const std::string& bytes) {
       ASSERT_EQ(map.parts.size(), 3u);
       EXPECT_EQ(map.parts[2].subtype, "pdf");
       EXPECT_EQ(map.parts[2].body.end, bytes.size());
     }},
    {"enormous preamble",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n" + lines(n) +
              "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--\r\n";
     },
     [](const PartMap& map, const std::string& bytes) {
       // Past the limit, as if no boundary came.
       ASSERT_EQ(map.parts.size(), 1u);
       EXPECT_EQ(map.parts[0].body.end, bytes.size());
       EXPECT_TRUE(warned(map, "limit-preamble"));
     }},
    {"enormous epilogue",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
                     "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b--\r\n" +
              lines(n);
     },
     [](const PartMap& map, const std::string&) {
       ASSERT_EQ(map.parts.size(), 2u);
       EXPECT_EQ(map.parts[1].body.size(), 5u);
       EXPECT_TRUE(warned(map, "limit-epilogue"));
     }},
    {"message/rfc822 whose boundary is missing",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                     "Content-Type: message/rfc822\r\n\r\nFrom: carol@example.org\r\n"
                     "Subject: inner\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n" +
              lines(n);
     },
     [](const PartMap& map, const std::string& bytes) {
       ASSERT_GE(map.parts.size(), 3u);
       EXPECT_EQ(map.parts[1].kind, PartKind::kMessage);
       EXPECT_EQ(map.envelopes.at(1).subject, "inner");
       EXPECT_EQ(map.parts[2].body.end, bytes.size());
       EXPECT_TRUE(warned(map, "limit-preamble"));
     }},
    {"one enormous body line",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                     "Content-Type: text/plain\r\n\r\n" +
              std::string(n, 'x') + "\r\n--b--\r\n";
     },
     [](const PartMap& map, const std::string& bytes) {
       ASSERT_EQ(map.parts.size(), 2u);
       EXPECT_EQ(map.parts[1].body.size(), bytes.size() - bytes.find("xxx") - 9);
       EXPECT_TRUE(map.warnings.empty());
     }},
    {"base64 without line breaks",
     [](size_t n) {
       return kTop + "Content-Type: application/octet-stream\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
              std::string(n / 4 * 4, 'A');
     },
     [](const PartMap& map, const std::string& bytes) {
       ASSERT_EQ(map.parts.size(), 1u);
       EXPECT_EQ(map.parts[0].body.end, bytes.size());
     }},
    {"enormous header block",
     [](size_t n) {
       return kTop + lines(n, "X-Filler: a field of the header block, one of many\r\n") +
              "\r\nbody\r\n";
     },
     [](const PartMap& map, const std::string&) {
       EXPECT_EQ(map.envelopes.at(0).subject, "shapes");
       EXPECT_TRUE(warned(map, "limit-header-bytes"));
     }},
    {"one enormous header field",
     [](size_t n) {
       return kTop + "X-Huge: " + std::string(n, 'x') + "\r\n\r\nbody\r\n";
     },
     [](const PartMap& map, const std::string& bytes) {
       // A message of one part cut in its header: its bytes, whole.
       EXPECT_EQ(map.envelopes.at(0).subject, "shapes");
       ASSERT_EQ(map.parts.size(), 1u);
       EXPECT_TRUE(map.parts[0].opaque);
       EXPECT_EQ(map.parts[0].body.end, bytes.size());
       EXPECT_TRUE(warned(map, "limit-header-field"));
     }},
    {"one enormous folded header field",
     [](size_t n) {
       return kTop + "X-Huge: start\r\n" + lines(n, " folded on and on and on\r\n") +
              "\r\nbody\r\n";
     },
     [](const PartMap& map, const std::string&) {
       EXPECT_EQ(map.envelopes.at(0).subject, "shapes");
       EXPECT_TRUE(warned(map, "limit-header-field"));
     }},
    {"enormous part header block",
     [](size_t n) {
       return kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" +
              lines(n, "X-Filler: a field of the part's header block\r\n") +
              "\r\nhello\r\n--b--\r\n";
     },
     [](const PartMap& map, const std::string& bytes) {
       // The rest from the cut is one opaque part of the multipart.
       ASSERT_GE(map.parts.size(), 2u);
       EXPECT_TRUE(map.parts.back().opaque);
       EXPECT_EQ(map.parts.back().body.end, bytes.size());
       EXPECT_TRUE(warned(map, "limit-header-bytes"));
     }},
    {"deep nesting",
     [](size_t n) {
       std::string out = kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
       while (out.size() < n) out += "--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
       return out;
     },
     [](const PartMap& map, const std::string&) { EXPECT_FALSE(map.parts.empty()); }},
    {"deep nesting of messages",
     [](size_t n) {
       std::string out = kTop + "Content-Type: message/rfc822\r\n\r\n";
       while (out.size() < n) out += "Subject: in\r\nContent-Type: message/rfc822\r\n\r\n";
       return out;
     },
     [](const PartMap& map, const std::string&) { EXPECT_FALSE(map.parts.empty()); }},
    {"many tiny parts",
     [](size_t n) {
       std::string out = kTop + "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
       while (out.size() < n) out += "--b\r\n\r\nx\r\n";
       return out + "--b--\r\n";
     },
     [](const PartMap& map, const std::string&) {
       EXPECT_LE(map.parts.size(), IntakeLimits{}.maxParts + 2);
     }},
};

// Where a cut falls decides what the map makes of the rest: small limits,
// small messages.
TEST(MessageIntakeMemory, TheRestPastACutIsKept) {
  IntakeLimits limits;
  limits.maxUnparsedBytes = 1024;
  limits.maxHeaderField = 256;
  const std::string text = lines(2048);
  // An inner multipart's epilogue past the limit: what follows, the outer
  // multipart's next part too, is one opaque part of the outer multipart.
  const std::string inner =
      kTop + "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
             "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
             "Content-Type: text/plain\r\n\r\nhello\r\n--b--\r\n" +
      text + "--o\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--o--\r\n";
  StringSource innerSource(inner);
  const PartMap cut = parseMessage(innerSource, inner.size(), limits);
  ASSERT_EQ(cut.parts.size(), 4u);
  EXPECT_EQ(cut.parts[2].subtype, "plain");
  EXPECT_TRUE(cut.parts[3].opaque);
  EXPECT_EQ(cut.parts[3].parent, 0u);
  EXPECT_EQ(cut.parts[3].body.end, inner.size());
  EXPECT_NE(inner.substr(cut.parts[3].body.begin).find("<p>hi</p>"), std::string::npos);
  EXPECT_EQ(cut.warnings.back().code, "limit-epilogue");
  // Under the limits the same shape is parsed whole.
  const PartMap whole = parseMessage(innerSource, inner.size());
  ASSERT_EQ(whole.parts.size(), 4u);
  EXPECT_EQ(whole.parts[3].subtype, "html");
  EXPECT_TRUE(whole.warnings.empty());
  // A digest's part without a type is a message: its header is watched as
  // one, and its multipart without a boundary is the rest of the body.
  const std::string digest =
      kTop + "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\n"
             "Subject: in the digest\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n" +
      text;
  StringSource digestSource(digest);
  const PartMap inDigest = parseMessage(digestSource, digest.size(), limits);
  ASSERT_EQ(inDigest.parts.size(), 3u);
  EXPECT_EQ(inDigest.parts[1].kind, PartKind::kMessage);
  EXPECT_EQ(inDigest.envelopes.at(1).subject, "in the digest");
  EXPECT_EQ(inDigest.parts[2].body.end, digest.size());
  EXPECT_EQ(inDigest.warnings.back().code, "limit-preamble");
  // A long line of a part's content is no header field.
  const std::string longLine = kTop + "Content-Type: text/plain\r\n\r\n" + std::string(4096, 'x');
  StringSource longSource(longLine);
  EXPECT_TRUE(parseMessage(longSource, longLine.size(), limits).warnings.empty());
}

// Following the bytes adds nothing to the map of mail under the limits:
// GMime's warnings once each, no cut.
TEST(MessageIntakeMemory, FollowingTheBytesAddsNoWarning) {
  const std::string m = kTop +
                        "Content-Type: multipart/mixed; boundary=b; bo\r\n\r\n--b\r\n"
                        "Content-Type: text; charset=us-ascii\r\n\r\nhello\r\n--b--\r\n";
  StringSource source(m);
  const PartMap map = parseMessage(source, m.size());
  ASSERT_EQ(map.parts.size(), 2u);
  std::vector<std::string> codes;
  for (const ParseWarning& w : map.warnings) codes.push_back(w.code);
  EXPECT_EQ(codes, (std::vector<std::string>{"invalid-parameter", "invalid-content-type"}));
}

TEST(MessageIntakeMemory, PeakHeapDoesNotGrowWithTheMessage) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator keeps no mallinfo2";
#endif
  constexpr size_t kSmall = 4u << 20, kLarge = 32u << 20;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    size_t rise[2] = {};
    for (int i = 0; i < 2; ++i) {
      const std::string bytes = shape.make(i == 0 ? kSmall : kLarge);
      SamplingSource source(bytes);
      malloc_trim(0);
      const bool peakKnown = resetPeak();
      const size_t residentBefore = resident();
      const size_t before = heapBytes();
      const PartMap map = parseMessage(source, bytes.size());
      const size_t after = heapBytes();
      rise[i] = std::max(source.peak, after) - std::min(before, std::max(source.peak, after));
      if (peakKnown && peakResident() > residentBefore)
        rise[i] = std::max(rise[i], peakResident() - residentBefore);
      shape.check(map, bytes);
      viewMessage(map);
    }
    std::printf("%-42s peak heap rise %6zu KiB at 4 MiB, %6zu KiB at 32 MiB\n", shape.name,
                rise[0] >> 10, rise[1] >> 10);
    // Flat: the larger message takes at most 1 MiB more than the smaller,
    // and neither more than a few MiB.
    EXPECT_LE(rise[1], rise[0] + (1u << 20));
    EXPECT_LE(rise[1], 8u << 20);
  }
}

}  // namespace
}  // namespace postrix::message

// The project's own body encoders (BodyEncoding.h).
#include "message/BodyEncoding.h"

#include <algorithm>
#include <cstring>

namespace postrix::message {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The two base64 characters of each 12 bits.
struct Base64Pairs {
  constexpr Base64Pairs() {
    for (size_t i = 0; i < 4096; ++i) {
      pairs[i][0] = kBase64Alphabet[i >> 6];
      pairs[i][1] = kBase64Alphabet[i & 0x3F];
    }
  }
  char pairs[4096][2] = {};
};
constexpr Base64Pairs kBase64Pairs;
constexpr char kHex[] = "0123456789ABCDEF";
constexpr size_t kBase64Columns = 76;
// The last column a quoted-printable token may reach: the 76th holds the
// "=" of a soft break.
constexpr size_t kQuotedPrintableColumns = 75;
constexpr size_t kSevenBitLineBytes = 76;

}  // namespace

const char* transferEncodingName(BodyEncoding encoding) {
  switch (encoding) {
    case BodyEncoding::kSevenBit:
      return "7bit";
    case BodyEncoding::kQuotedPrintable:
      return "quoted-printable";
    case BodyEncoding::kBase64:
      return "base64";
  }
  return "7bit";
}

// --- base64 ---

void Base64Encoder::quantum(const unsigned char* in, size_t count, std::string& out) {
  const uint32_t bits = (uint32_t{in[0]} << 16) | (count > 1 ? uint32_t{in[1]} << 8 : 0) |
                        (count > 2 ? uint32_t{in[2]} : 0);
  out += kBase64Alphabet[(bits >> 18) & 0x3F];
  out += kBase64Alphabet[(bits >> 12) & 0x3F];
  out += count > 1 ? kBase64Alphabet[(bits >> 6) & 0x3F] : '=';
  out += count > 2 ? kBase64Alphabet[bits & 0x3F] : '=';
  column_ += 4;
  if (column_ == kBase64Columns) {
    out += "\r\n";
    column_ = 0;
  }
}

void Base64Encoder::feed(std::string_view in, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t left = in.size();
  while (pendingCount_ > 0 && pendingCount_ < 3 && left > 0) {
    pending_[pendingCount_++] = *p++;
    --left;
  }
  if (pendingCount_ == 3) {
    quantum(pending_, 3, out);
    pendingCount_ = 0;
  }
  // Whole quanta straight into out's memory: four characters each, and a
  // line end after every kBase64Columns of them.
  if (const size_t quanta = left / 3; quanta > 0) {
    const size_t start = out.size();
    out.resize(start + quanta * 4 + (quanta * 4 / kBase64Columns + 1) * 2);
    char* o = out.data() + start;
    while (left >= 3) {
      if (column_ == 0) {
        // Whole lines: 19 quanta of 3 bytes, 76 characters, a line end.
        for (; left >= 57; left -= 57) {
          for (int q = 0; q < 19; ++q, p += 3, o += 4) {
            const uint32_t bits = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
            std::memcpy(o, kBase64Pairs.pairs[bits >> 12], 2);
            std::memcpy(o + 2, kBase64Pairs.pairs[bits & 0xFFF], 2);
          }
          o[0] = '\r';
          o[1] = '\n';
          o += 2;
        }
        if (left < 3) break;
      }
      const uint32_t bits = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[2]};
      p += 3;
      left -= 3;
      o[0] = kBase64Alphabet[(bits >> 18) & 0x3F];
      o[1] = kBase64Alphabet[(bits >> 12) & 0x3F];
      o[2] = kBase64Alphabet[(bits >> 6) & 0x3F];
      o[3] = kBase64Alphabet[bits & 0x3F];
      o += 4;
      column_ += 4;
      if (column_ == kBase64Columns) {
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        column_ = 0;
      }
    }
    out.resize(static_cast<size_t>(o - out.data()));
  }
  while (left > 0) {
    pending_[pendingCount_++] = *p++;
    --left;
  }
}

void Base64Encoder::finish(std::string& out) {
  if (pendingCount_ > 0) quantum(pending_, pendingCount_, out);
  pendingCount_ = 0;
  if (column_ > 0) out += "\r\n";
  column_ = 0;
}

uint64_t base64EncodedSize(uint64_t rawSize) {
  const uint64_t characters = (rawSize + 2) / 3 * 4;
  const uint64_t lines = (characters + kBase64Columns - 1) / kBase64Columns;
  return characters + 2 * lines;
}

// --- quoted-printable ---

namespace {

// A byte quoted-printable writes as itself wherever it stands in a line but
// at its start (where "." and "F" may begin something to encode).
bool standsForItself(char byte) {
  const auto c = static_cast<unsigned char>(byte);
  return c >= 33 && c <= 126 && c != '=';
}

}  // namespace

void QuotedPrintableEncoder::feed(std::string_view in, std::string& out) {
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p < end) {
    // Within a line, with nothing held back, a run of bytes that stand for
    // themselves goes out in one piece, as far as the line has room: what
    // character() would do byte by byte.
    if (!pendingCr_ && pendingBlank_ < 0 && headLength_ == 0 && column_ > 0 &&
        column_ < kQuotedPrintableColumns) {
      const char* const limit =
          p + std::min<size_t>(kQuotedPrintableColumns - column_, static_cast<size_t>(end - p));
      const char* run = p;
      while (run < limit && standsForItself(*run)) ++run;
      if (run > p) {
        out.append(p, static_cast<size_t>(run - p));
        column_ += static_cast<size_t>(run - p);
        p = run;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (pendingCr_) {
      pendingCr_ = false;
      if (c == '\n') {
        hardBreak(out);
        continue;
      }
      character('\r', out);
    }
    if (c == '\r') {
      pendingCr_ = true;
    } else if (c == '\n') {
      hardBreak(out);
    } else {
      character(c, out);
    }
  }
}

void QuotedPrintableEncoder::finish(std::string& out) {
  if (pendingCr_) {
    pendingCr_ = false;
    character('\r', out);
  }
  if (pendingBlank_ >= 0) token(static_cast<unsigned char>(pendingBlank_), true, out);
  pendingBlank_ = -1;
  flushHead(true, out);
}

// A character of a line (never a line break): blanks wait to learn whether
// they end the line.
void QuotedPrintableEncoder::character(unsigned char c, std::string& out) {
  if (pendingBlank_ >= 0) token(static_cast<unsigned char>(pendingBlank_), false, out);
  pendingBlank_ = -1;
  if (c == ' ' || c == '\t') {
    pendingBlank_ = c;
    return;
  }
  token(c, c < 33 || c > 126 || c == '=', out);
}

// One output token, literal or =XX. A "." or "F" at column 0 waits in head_
// until the line shows whether it is a lone "." or a "From ".
void QuotedPrintableEncoder::token(unsigned char c, bool encode, std::string& out) {
  static constexpr char kFrom[] = "From ";
  if (headLength_ > 0) {
    if (!encode && head_[0] == 'F' && headLength_ < 5 && kFrom[headLength_] == c) {
      head_[headLength_++] = static_cast<char>(c);
      if (headLength_ == 5) {
        out += "=46rom ";
        column_ = 7;
        headLength_ = 0;
      }
      return;
    }
    flushHead(false, out);
  }
  put(c, encode, out);
}

void QuotedPrintableEncoder::put(unsigned char c, bool encode, std::string& out) {
  const size_t width = encode ? 3 : 1;
  if (column_ + width > kQuotedPrintableColumns) {
    out += "=\r\n";
    column_ = 0;
  }
  if (column_ == 0 && !encode && (c == '.' || c == 'F')) {
    head_[0] = static_cast<char>(c);
    headLength_ = 1;
    return;
  }
  if (encode) {
    out += '=';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
  column_ += width;
}

void QuotedPrintableEncoder::flushHead(bool lineEnds, std::string& out) {
  if (headLength_ == 0) return;
  if (lineEnds && headLength_ == 1 && head_[0] == '.') {
    out += "=2E";
    column_ += 3;
  } else {
    out.append(head_, headLength_);
    column_ += headLength_;
  }
  headLength_ = 0;
}

void QuotedPrintableEncoder::hardBreak(std::string& out) {
  if (pendingBlank_ >= 0) token(static_cast<unsigned char>(pendingBlank_), true, out);
  pendingBlank_ = -1;
  flushHead(true, out);
  out += "\r\n";
  column_ = 0;
}

// --- 7bit text ---

void SevenBitTextEncoder::feed(std::string_view in, std::string& out) {
  size_t start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && !(i == 0 ? afterCr_ : in[i - 1] == '\r')) {
      out.append(in.substr(start, i - start));
      out += '\r';
      start = i;
    }
  }
  out.append(in.substr(start));
  if (!in.empty()) afterCr_ = in.back() == '\r';
}

std::unique_ptr<BodyEncoder> makeBodyEncoder(BodyEncoding encoding) {
  switch (encoding) {
    case BodyEncoding::kQuotedPrintable:
      return std::make_unique<QuotedPrintableEncoder>();
    case BodyEncoding::kBase64:
      return std::make_unique<Base64Encoder>();
    case BodyEncoding::kSevenBit:
      break;
  }
  return std::make_unique<SevenBitTextEncoder>();
}

// --- the choice for a text ---

void TextScan::feed(std::string_view in) {
  for (const char byte : in) {
    const auto c = static_cast<unsigned char>(byte);
    ++sevenBitSize_;
    if (afterCr_ && c != '\n') needsEncoding_ = true;  // a CR on its own
    if (c == '\n') {
      if (!afterCr_) ++sevenBitSize_;
      afterCr_ = false;
      lineEnd();
      continue;
    }
    afterCr_ = c == '\r';
    if (afterCr_) continue;
    if ((c < 32 && c != '\t') || c > 126) needsEncoding_ = true;
    ++lineLength_;
    last_ = c;
    if (headLength_ < sizeof head_) {
      head_[headLength_++] = static_cast<char>(c);
      const std::string_view head(head_, headLength_);
      if (head == "From " || head == "--=_") needsEncoding_ = true;
    }
  }
  if (!quotedPrintableAlongside_) return;
  quotedPrintable_.feed(in, scratch_);
  quotedPrintableSize_ += scratch_.size();
  scratch_.clear();
}

TextPlan TextScan::planWhole(std::string_view text) {
  TextScan scan;
  scan.quotedPrintableAlongside_ = false;
  // Scanned a piece at a time, as far as the first sign that it is encoded.
  constexpr size_t kPiece = 256;
  for (size_t at = 0; at < text.size() && !scan.needsEncoding_; at += kPiece) {
    scan.feed(text.substr(at, kPiece));
  }
  if (scan.afterCr_) scan.needsEncoding_ = true;
  if (!scan.needsEncoding_) scan.lineEnd();
  if (!scan.needsEncoding_) return {BodyEncoding::kSevenBit, scan.sevenBitSize_};
  QuotedPrintableEncoder encoder;
  std::string encoded;
  encoder.feed(text, encoded);
  uint64_t size = encoded.size();
  encoded.clear();
  encoder.finish(encoded);
  return {BodyEncoding::kQuotedPrintable, size + encoded.size()};
}

void TextScan::lineEnd() {
  if (lineLength_ > kSevenBitLineBytes || last_ == ' ' || last_ == '\t' ||
      std::string_view(head_, headLength_) == ".") {
    needsEncoding_ = true;
  }
  lineLength_ = 0;
  last_ = 0;
  headLength_ = 0;
}

TextPlan TextScan::finish() {
  if (afterCr_) needsEncoding_ = true;
  lineEnd();
  quotedPrintable_.finish(scratch_);
  quotedPrintableSize_ += scratch_.size();
  scratch_.clear();
  if (needsEncoding_) return {BodyEncoding::kQuotedPrintable, quotedPrintableSize_};
  return {BodyEncoding::kSevenBit, sevenBitSize_};
}

}  // namespace postrix::message

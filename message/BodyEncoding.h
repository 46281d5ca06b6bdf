// Body encoders: the transfer encodings of the parts of a message.
//
// These are the project's own, not a library's, so that no library update
// can change the bytes of a message once it is stored: every stored message
// is rendered again from its content by these functions, and their output
// is pinned by golden-bytes tests.
//
// Each encoder streams: feed() takes the raw content in chunks of any size
// and appends the encoded bytes to out; finish() appends whatever the end
// of the content decides. The output is the same whatever the chunking.
// Line ends in the output are CRLF.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace postrix::message {

enum class BodyEncoding : uint8_t {
  // Text that needs no encoding; its line ends (LF or CRLF) become CRLF.
  kSevenBit = 0,
  kQuotedPrintable = 1,
  kBase64 = 2,
};

// The Content-Transfer-Encoding value: "7bit", "quoted-printable", "base64".
const char* transferEncodingName(BodyEncoding encoding);

class BodyEncoder {
 public:
  virtual ~BodyEncoder() = default;
  virtual void feed(std::string_view in, std::string& out) = 0;
  virtual void finish(std::string& out) = 0;
};

// Base64 (RFC 2045 6.8): lines of 76 characters, each line (the last one
// too) ended by CRLF; an empty content encodes to nothing.
class Base64Encoder final : public BodyEncoder {
 public:
  void feed(std::string_view in, std::string& out) override;
  void finish(std::string& out) override;

 private:
  void quantum(const unsigned char* three, size_t count, std::string& out);
  unsigned char pending_[3] = {};
  size_t pendingCount_ = 0;
  size_t column_ = 0;
};

// The size base64 gives rawSize bytes, without encoding them.
uint64_t base64EncodedSize(uint64_t rawSize);

// Quoted-printable (RFC 2045 6.7) for text. The text's line breaks, LF or
// CRLF, become hard CRLF line breaks; a CR on its own is a character (=0D).
// Encoded as =XX: bytes outside 33-126, "=", a space or tab that ends a line
// or the text, a "." that is a whole line, the "F" of a "From " that starts
// a line. Lines hold at most 76 characters: a soft break ("=" CRLF) comes
// before the token that would pass column 75, and never splits an =XX.
// The output ends with CRLF only when the text ends with a line break.
class QuotedPrintableEncoder final : public BodyEncoder {
 public:
  void feed(std::string_view in, std::string& out) override;
  void finish(std::string& out) override;

 private:
  void character(unsigned char c, std::string& out);
  void token(unsigned char c, bool encode, std::string& out);
  void put(unsigned char c, bool encode, std::string& out);
  void flushHead(bool lineEnds, std::string& out);
  void hardBreak(std::string& out);

  bool pendingCr_ = false;
  int pendingBlank_ = -1;  // a space or tab not yet known to end a line
  char head_[5] = {};      // literal "." or a prefix of "From " at column 0
  size_t headLength_ = 0;
  size_t column_ = 0;
};

// 7bit text: line ends made CRLF (a lone CR never reaches it: such text is
// quoted-printable).
class SevenBitTextEncoder final : public BodyEncoder {
 public:
  void feed(std::string_view in, std::string& out) override;
  void finish(std::string&) override {}

 private:
  bool afterCr_ = false;
};

std::unique_ptr<BodyEncoder> makeBodyEncoder(BodyEncoding encoding);

// How a text part is sent, decided by one pass over the text.
struct TextPlan {
  BodyEncoding encoding = BodyEncoding::kSevenBit;
  uint64_t encodedSize = 0;  // the body's bytes in that encoding
};

// Reads a text (UTF-8, chunk by chunk) and decides its transfer encoding:
// 7bit when every byte is printable ASCII, tab or a line break and no line
// is longer than 76 bytes, ends in a space or tab, is a lone ".", starts
// with "From " or with "--=_" (the start of this library's boundary
// delimiters, so no text can end a multipart early); quoted-printable
// otherwise.
class TextScan {
 public:
  void feed(std::string_view in);
  TextPlan finish();

  // The plan of a text held whole, as a scan of it gives: the
  // quoted-printable encoder runs over it only when it is not sent 7bit.
  static TextPlan planWhole(std::string_view text);

 private:
  void lineEnd();
  bool quotedPrintableAlongside_ = true;
  bool needsEncoding_ = false;
  bool afterCr_ = false;
  uint64_t lineLength_ = 0;
  unsigned char last_ = 0;  // the line's last byte so far
  char head_[5] = {};       // the line's first bytes, up to 5
  size_t headLength_ = 0;
  uint64_t sevenBitSize_ = 0;
  uint64_t quotedPrintableSize_ = 0;
  QuotedPrintableEncoder quotedPrintable_;
  std::string scratch_;
};

}  // namespace postrix::message

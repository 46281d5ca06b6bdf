// The message bytes of DATA and BDAT (RFC 5321 sections 4.1.1.4 and 4.5.2,
// RFC 3030): the server side's decoder, which finds the end of DATA, takes
// the transparency dot off and checks the lines as they pass; and the
// client side's encoder, which puts the dots in and the end line on. Both
// stream: they hold one step's bytes, never the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace postrix::smtp {

class DataDecoder {
 public:
  // dotted: DATA (ends at CRLF "." CRLF, leading dots taken off); else a
  // BDAT chunk, taken as it is. maxLine: the longest line allowed, CRLF not
  // counted; 0 for no bound.
  DataDecoder(bool dotted, size_t maxLine) : dotted_(dotted), maxLine_(maxLine) {}

  // Decodes bytes onto out; answers how many it took, fewer than given
  // only when the end of DATA came first (the rest is the next command).
  size_t decode(std::string_view bytes, std::string& out);

  bool finished() const { return finished_; }
  // A line ended by a lone LF, or a lone CR, was seen: no CRLF line.
  bool bareLineEnd() const { return bare_; }
  bool lineTooLong() const { return tooLong_; }
  // At the end of a BDAT message: whether the last line was left open.
  bool midLine() const { return state_ != State::kLineStart; }

 private:
  enum class State { kLineStart, kDot, kDotCr, kInLine, kCr };
  void count(size_t bytes);

  bool dotted_;
  size_t maxLine_;
  State state_ = State::kLineStart;
  size_t line_ = 0;
  bool finished_ = false;
  bool bare_ = false;
  bool tooLong_ = false;
};

class DataEncoder {
 public:
  // Encodes the next bytes of a message onto out: a dot doubled at the
  // start of a line, and a lone CR or LF written as CRLF, so the server
  // reads exactly one end of data.
  void encode(std::string_view bytes, std::string& out);
  // The end: CRLF if the message did not end with one, then "." CRLF.
  void finish(std::string& out);

 private:
  bool lineStart_ = true;
  bool cr_ = false;
};

}  // namespace postrix::smtp

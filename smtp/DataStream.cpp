// DATA and BDAT bytes, decoded and encoded in one pass each.
#include "smtp/DataStream.h"

namespace postrix::smtp {

// Adds to the length of the current line, which decode() resets at kLineStart. The CRLF that ends
// a line is not passed here, so with maxLine_ 5 the line "hello" fits and a sixth byte sets
// tooLong_, which then stays set for later lines.
void DataDecoder::count(size_t bytes) {
  line_ += bytes;
  if (maxLine_ != 0 && line_ > maxLine_) tooLong_ = true;
}

// The state outlives the call, so a CRLF or an end line split between two calls is still
// recognised. A case that continues without ++i hands the same byte on to the next state.
size_t DataDecoder::decode(std::string_view bytes, std::string& out) {
  size_t i = 0;
  while (i < bytes.size() && !finished_) {
    const char c = bytes[i];
    switch (state_) {
      case State::kLineStart:
        line_ = 0;
        if (dotted_ && c == '.') {
          state_ = State::kDot;
          ++i;
          continue;
        }
        state_ = State::kInLine;
        continue;
      case State::kDot:
        if (c == '\r') {
          state_ = State::kDotCr;
          ++i;
          continue;
        }
        // The transparency dot is dropped; c is the line's first byte.
        state_ = State::kInLine;
        continue;
      case State::kDotCr:
        if (c == '\n') {
          finished_ = true;
          ++i;
          continue;
        }
        // ".", a lone CR, and more: the dot dropped, the CR kept.
        bare_ = true;
        out += '\r';
        count(1);
        state_ = State::kInLine;
        continue;
      case State::kInLine: {
        // The run of plain bytes up to the next CR or LF, in one append.
        const size_t end = bytes.find_first_of("\r\n", i);
        const size_t stop = end == std::string_view::npos ? bytes.size() : end;
        out.append(bytes.data() + i, stop - i);
        count(stop - i);
        i = stop;
        if (i == bytes.size()) continue;
        if (bytes[i] == '\n') {
          // A lone LF is kept but does not start a new line: a dot after it is plain text, and
          // line_ goes on counting.
          bare_ = true;
          out += '\n';
          count(1);
        } else {
          state_ = State::kCr;
        }
        ++i;
        continue;
      }
      case State::kCr:
        if (c == '\n') {
          out += "\r\n";
          state_ = State::kLineStart;
          ++i;
          continue;
        }
        bare_ = true;
        out += '\r';
        count(1);
        state_ = State::kInLine;
        continue;
    }
  }
  return i;
}

void DataEncoder::encode(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() + bytes.size() / 64 + 8);
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    // A CR held from the byte before, or from the previous call, becomes CRLF, and an LF right
    // after it is swallowed. Any other byte falls through with lineStart_ set, so "a\r.b" gives
    // "a", CRLF, "..b".
    if (cr_) {
      cr_ = false;
      out += "\r\n";
      lineStart_ = true;
      if (c == '\n') {
        ++i;
        continue;
      }
    }
    if (c == '\r') {
      cr_ = true;
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      lineStart_ = true;
      ++i;
      continue;
    }
    if (lineStart_ && c == '.') out += '.';
    lineStart_ = false;
    const size_t end = bytes.find_first_of("\r\n", i);
    const size_t stop = end == std::string_view::npos ? bytes.size() : end;
    out.append(bytes.data() + i, stop - i);
    i = stop;
  }
}

void DataEncoder::finish(std::string& out) {
  // cr_ needs its own test because encode() holds a CR back without touching lineStart_. An empty
  // message gets only the end line.
  if (cr_ || !lineStart_) out += "\r\n";
  cr_ = false;
  lineStart_ = true;
  out += ".\r\n";
}

}  // namespace postrix::smtp

// LineReader: the bounded input buffer of one connection. Bytes read from
// the peer are committed into it; the protocol takes them out as lines
// (ended by CRLF, or a bare LF) or as counted literal bytes. It never holds
// more than its line limit plus one read: a line that grows past the limit
// is answered kTooLong once and the rest of it skipped, so the protocol can
// say so and go on with the next line instead of dropping the client.
//
// Pure: no socket, no clock. The connection feeds it (Connection.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace postrix::net {

class LineReader {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  explicit LineReader(size_t maxLine) : maxLine_(maxLine) {}

  // Room for at most n more bytes read from the peer; commit() how many
  // were written there.
  std::span<char> prepare(size_t n);
  void commit(size_t n);

  // The next line, without its line end, into *line. kNeedMore when no
  // whole line is buffered yet. kTooLong, once the end of a line longer
  // than the limit has been read (and its bytes dropped as they came):
  // *line then holds its first bytes (where a tag would be) and
  // tooLongTail() its last (where a literal's announcement would be).
  Result takeLine(std::string* line);
  const std::string& tooLongTail() const { return tail_; }

  // Up to max buffered bytes, taken out (for literals); empty when none are
  // buffered. The view stays valid until the next call.
  std::string_view takeBytes(size_t max);

  // Drops every byte buffered (what a client sent before TLS started).
  void discard();

  // Bytes buffered and not yet taken.
  size_t buffered() const { return data_.size() - start_; }
  size_t maxLine() const { return maxLine_; }
  void setMaxLine(size_t maxLine) { maxLine_ = maxLine; }

 private:
  static constexpr size_t kHeadBytes = 256;
  static constexpr size_t kTailBytes = 32;
  void compact();

  size_t maxLine_;
  std::string data_;
  size_t start_ = 0;     // first byte not yet taken
  size_t scanned_ = 0;   // bytes from start_ known to hold no line feed
  size_t reserved_ = 0;  // size of data_ before the last prepare()
  bool skipping_ = false;
  std::string head_;
  std::string tail_;
  std::string taken_;  // the bytes takeBytes last answered
};

}  // namespace postrix::net

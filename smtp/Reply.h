// SMTP replies (RFC 5321 section 4.2): a three-digit code, the enhanced
// status code of RFC 3463 where one belongs (RFC 2034), and one or more
// lines of text. The one writer of reply text on the wire, and the reader
// of the replies a server sends to the relay's client.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postrix::smtp {

struct Reply {
  int code = 0;
  std::string enhanced;            // "2.1.5", or empty (greeting, EHLO, 354, 334)
  std::vector<std::string> lines;  // at least one; the text after the code

  // The reply as sent: "250-first\r\n250 last\r\n", the enhanced code
  // leading every line's text.
  std::string wire() const;
  // The text of the last line (or of the one), enhanced code included.
  std::string text() const;

  bool positive() const { return code >= 200 && code < 400; }
  bool temporary() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500; }
};

Reply makeReply(int code, std::string enhanced, std::string text);

// Reads a server's replies from the bytes it sends, however they are cut.
// A line longer than kMaxReplyLine or a reply of more than kMaxReplyLines
// lines, a line that is not "ddd text" or "ddd-text", and a multi-line
// reply whose codes differ are protocol errors: the reader stops and says
// so (error()), and the client treats the link as broken.
class ReplyReader {
 public:
  static constexpr size_t kMaxReplyLine = 4096;
  static constexpr size_t kMaxReplyLines = 256;

  // Takes the next bytes from the server.
  void feed(std::string_view bytes);
  // The next whole reply, if one has arrived.
  std::optional<Reply> next();
  // Set once the server has sent something that is not a reply.
  const std::string& error() const { return error_; }

 private:
  void takeLine(std::string_view line);

  std::string partial_;
  Reply building_;
  std::vector<Reply> ready_;
  size_t readyTaken_ = 0;
  std::string error_;
};

}  // namespace postrix::smtp

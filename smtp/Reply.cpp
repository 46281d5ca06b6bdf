// The reply writer and reader (RFC 5321 section 4.2, RFC 2034).
#include "smtp/Reply.h"

#include <cctype>

namespace postrix::smtp {

// Lines before the last carry '-' after the code, and the enhanced code is repeated on each: 250,
// "2.1.0" and the lines "a", "b" give "250-2.1.0 a" and "250 2.1.0 b". A reply with no lines gives
// an empty string.
std::string Reply::wire() const {
  std::string out;
  const std::string code3 = std::to_string(code);
  for (size_t i = 0; i < lines.size(); ++i) {
    out += code3;
    out += i + 1 < lines.size() ? '-' : ' ';
    if (!enhanced.empty()) {
      out += enhanced;
      if (!lines[i].empty()) out += ' ';
    }
    out += lines[i];
    out += "\r\n";
  }
  return out;
}

std::string Reply::text() const {
  const std::string last = lines.empty() ? std::string() : lines.back();
  if (enhanced.empty()) return last;
  return last.empty() ? enhanced : enhanced + " " + last;
}

Reply makeReply(int code, std::string enhanced, std::string text) {
  Reply reply;
  reply.code = code;
  reply.enhanced = std::move(enhanced);
  reply.lines.push_back(std::move(text));
  return reply;
}

namespace {

// "2.1.5" at the start of a reply's text: class, subject, detail.
bool isEnhancedCode(std::string_view word) {
  if (word.size() < 5 || (word[0] != '2' && word[0] != '4' && word[0] != '5') || word[1] != '.') {
    return false;
  }
  size_t dots = 0;
  size_t digits = 0;
  for (size_t i = 2; i < word.size(); ++i) {
    if (word[i] == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(word[i])) && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 1 && digits > 0;
}

}  // namespace

void ReplyReader::feed(std::string_view bytes) {
  while (!bytes.empty() && error_.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // Checked before the append, so partial_ stays within kMaxReplyLine however the bytes are
    // split between calls. The count includes a CR but not the LF.
    if (partial_.size() + piece.size() > kMaxReplyLine) {
      error_ = "a reply line longer than " + std::to_string(kMaxReplyLine) + " bytes";
      return;
    }
    partial_.append(piece);
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    std::string line = std::move(partial_);
    // A moved-from string has an unspecified value, so it is cleared before the next line gathers
    // in it.
    partial_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    takeLine(line);
  }
}

void ReplyReader::takeLine(std::string_view line) {
  const bool shaped = line.size() >= 3 && line[0] >= '2' && line[0] <= '5' &&
                      std::isdigit(static_cast<unsigned char>(line[1])) &&
                      std::isdigit(static_cast<unsigned char>(line[2])) &&
                      (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  if (!shaped) {
    error_ = "a reply that is not \"ddd text\"";
    return;
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  const bool more = line.size() > 3 && line[3] == '-';
  if (!building_.lines.empty() && building_.code != code) {
    error_ = "a multi-line reply whose codes differ";
    return;
  }
  if (building_.lines.size() >= kMaxReplyLines) {
    error_ = "a reply of more than " + std::to_string(kMaxReplyLines) + " lines";
    return;
  }
  building_.code = code;
  std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  const size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  // Only the first line can set the enhanced code, and its class must match the reply's: in "550
  // 2.1.1 x" the word stays in the text.
  if (building_.lines.empty() && isEnhancedCode(word) && word[0] == line[0]) {
    building_.enhanced = std::string(word);
  }
  // Takes the code off this line and off later ones that repeat it; the test for a space or the
  // end keeps "5.1.1" from cutting into "5.1.10".
  if (!building_.enhanced.empty() && text.starts_with(building_.enhanced) &&
      (text.size() == building_.enhanced.size() || text[building_.enhanced.size()] == ' ')) {
    // min() covers a line that is the code alone, with no space after it to remove.
    text.remove_prefix(std::min(text.size(), building_.enhanced.size() + 1));
  }
  building_.lines.emplace_back(text);
  if (!more) {
    ready_.push_back(std::move(building_));
    // A fresh Reply, so that no line or enhanced code carries over into the next one.
    building_ = Reply();
  }
}

std::optional<Reply> ReplyReader::next() {
  // Replies are handed out by index in the order they arrived, and the store is cleared only once
  // all are taken. error_ is not consulted, so replies completed before an error still come out.
  if (readyTaken_ >= ready_.size()) {
    ready_.clear();
    readyTaken_ = 0;
    return std::nullopt;
  }
  return std::move(ready_[readyTaken_++]);
}

}  // namespace postrix::smtp

// The bounded line and literal buffer.
#include "net/LineReader.h"

#include <algorithm>
#include <cstring>

namespace postrix::net {

void LineReader::compact() {
  if (start_ == 0) return;
  data_.erase(0, start_);
  start_ = 0;
}

std::span<char> LineReader::prepare(size_t n) {
  compact();
  reserved_ = data_.size();
  data_.resize(reserved_ + n);
  return {data_.data() + reserved_, n};
}

void LineReader::commit(size_t n) {
  data_.resize(reserved_ + std::min(n, data_.size() - reserved_));
}

LineReader::Result LineReader::takeLine(std::string* line) {
  const char* begin = data_.data() + start_;
  const size_t size = data_.size() - start_;
  const void* lf = std::memchr(begin + scanned_, '\n', size - scanned_);
  const size_t length = lf ? static_cast<const char*>(lf) - begin : size;
  if (skipping_ || length > maxLine_ + 1) {
    // Too long: keep its first bytes (the tag) and its last (a literal's
    // announcement), and drop the rest as it comes.
    if (!skipping_) {
      head_.clear();
      tail_.clear();
      skipping_ = true;
    }
    if (head_.size() < kHeadBytes) head_.append(begin, std::min(length, kHeadBytes - head_.size()));
    tail_.append(begin, length);
    if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
    start_ += lf ? length + 1 : length;
    scanned_ = 0;
    if (!lf) return Result::kNeedMore;
    if (!tail_.empty() && tail_.back() == '\r') tail_.pop_back();
    skipping_ = false;
    line->swap(head_);
    head_.clear();
    return Result::kTooLong;
  }
  if (!lf) {
    scanned_ = size;
    return Result::kNeedMore;
  }
  size_t end = length;
  if (end > 0 && begin[end - 1] == '\r') --end;
  if (end > maxLine_) {  // a bare LF after one byte too many
    head_.assign(begin, std::min<size_t>(end, kHeadBytes));
    tail_.assign(begin + end - std::min(end, kTailBytes), std::min(end, kTailBytes));
    start_ += length + 1;
    scanned_ = 0;
    line->swap(head_);
    head_.clear();
    return Result::kTooLong;
  }
  line->assign(begin, end);
  start_ += length + 1;
  scanned_ = 0;
  return Result::kLine;
}

std::string_view LineReader::takeBytes(size_t max) {
  const size_t n = std::min(max, buffered());
  taken_.assign(data_, start_, n);
  start_ += n;
  scanned_ = 0;
  return taken_;
}

}  // namespace postrix::net

namespace postrix::net {

void LineReader::discard() {
  data_.clear();
  start_ = 0;
  scanned_ = 0;
  skipping_ = false;
}

}  // namespace postrix::net

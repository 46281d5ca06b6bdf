// Sequence sets: parsing, membership and resolution against one mailbox.
#include "imap/SequenceSet.h"

#include <algorithm>

namespace postrix::imap {
namespace {

// One seq-number: an nz-number of 32 bits or "*"; advances pos.
std::optional<uint32_t> parseNumber(std::string_view text, size_t& pos) {
  if (pos < text.size() && text[pos] == '*') {
    ++pos;
    return kStar;
  }
  // The first digit must be 1 to 9, so "0" and "007" are refused. That keeps 0 free to mean kStar
  // in the result.
  if (pos >= text.size() || text[pos] < '1' || text[pos] > '9') return std::nullopt;
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    // Checked after each digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot overflow.
    if (value > UINT32_MAX) return std::nullopt;
    ++pos;
  }
  return static_cast<uint32_t>(value);
}

// The range's bounds with "*" as star, low first.
std::pair<uint32_t, uint32_t> bounds(const SequenceRange& range, uint32_t star) {
  // The star is put in before the bounds are ordered: with star 5, "9:*" becomes {5, 9} and so
  // still holds 5.
  const uint32_t first = range.first == kStar ? star : range.first;
  const uint32_t last = range.last == kStar ? star : range.last;
  return {std::min(first, last), std::max(first, last)};
}

void appendNumber(std::string& out, uint32_t value) {
  if (value == kStar) {
    out.push_back('*');
  } else {
    out += std::to_string(value);
  }
}

}  // namespace

std::optional<SequenceSet> parseSequenceSet(std::string_view text) {
  SequenceSet set;
  size_t pos = 0;
  for (;;) {
    const std::optional<uint32_t> first = parseNumber(text, pos);
    if (!first) return std::nullopt;
    SequenceRange range{*first, *first};
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      const std::optional<uint32_t> last = parseNumber(text, pos);
      if (!last) return std::nullopt;
      range.last = *last;
    }
    set.ranges.push_back(range);
    // The text may end only after a complete range. A comma leads back to parseNumber, which fails
    // at the end of the text, so "1," is refused.
    if (pos == text.size()) return set;
    if (text[pos] != ',') return std::nullopt;
    ++pos;
  }
}

std::string formatSequenceSet(const SequenceSet& set) {
  std::string out;
  for (const SequenceRange& range : set.ranges) {
    if (!out.empty()) out.push_back(',');
    appendNumber(out, range.first);
    if (range.last != range.first) {
      out.push_back(':');
      appendNumber(out, range.last);
    }
  }
  return out;
}

bool contains(const SequenceSet& set, uint32_t value, uint32_t star) {
  for (const SequenceRange& range : set.ranges) {
    const auto [low, high] = bounds(range, star);
    if (value >= low && value <= high) return true;
  }
  return false;
}

ResolvedSet resolveSequenceNumbers(const SequenceSet& set, uint32_t messages) {
  ResolvedSet resolved;
  // Ranges as [low, high] within the mailbox, merged, so "1:*,1:*" on a
  // large mailbox costs one pass.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const SequenceRange& range : set.ranges) {
    const bool star = range.first == kStar || range.last == kStar;
    // Without this, "1:*" in an empty mailbox would become {0, 1} and be reported as out of range.
    if (star && messages == 0) continue;
    auto [low, high] = bounds(range, messages);
    if (high > messages) resolved.outOfRange = true;
    low = std::max<uint32_t>(low, 1);
    high = std::min(high, messages);
    // A range wholly beyond the mailbox is dropped here: "7:9" with 5 messages is clipped to low
    // 7, high 5.
    if (low <= high) spans.emplace_back(low, high);
  }
  std::sort(spans.begin(), spans.end());
  uint32_t next = 1;  // the lowest number not yet given
  for (const auto& [low, high] : spans) {
    // n has 64 bits so that the loop can end when high is UINT32_MAX. Starting at next skips what
    // earlier spans gave: after 1:4, the span 3:6 adds only 5 and 6.
    for (uint64_t n = std::max(low, next); n <= high; ++n) {
      resolved.numbers.push_back(static_cast<uint32_t>(n));
    }
    if (high >= next) next = high + 1;
    // Here high + 1 has wrapped next to 0, and a further span would give numbers twice.
    if (high == UINT32_MAX) break;
  }
  return resolved;
}

std::vector<uint32_t> resolveUids(const SequenceSet& set, std::span<const uint32_t> uids) {
  std::vector<uint32_t> numbers;
  // back() needs at least one element.
  if (uids.empty()) return numbers;
  const uint32_t star = uids.back();
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const SequenceRange& range : set.ranges) spans.push_back(bounds(range, star));
  std::sort(spans.begin(), spans.end());
  // Walk each span over the ascending UIDs by binary search, so a wide set
  // in a sparse mailbox costs the messages it finds.
  size_t from = 0;  // the first index not yet given
  for (const auto& [low, high] : spans) {
    // Spans are sorted by low, so no later span needs an index before from. With UIDs 3, 8, 12 and
    // "2:8,5:*", the first span gives 1 and 2, and the second starts at index 2 and gives 3.
    auto it = std::lower_bound(uids.begin() + from, uids.end(), low);
    for (; it != uids.end() && *it <= high; ++it) {
      numbers.push_back(static_cast<uint32_t>(it - uids.begin()) + 1);
    }
    from = static_cast<size_t>(it - uids.begin());
    if (from == uids.size()) break;
  }
  return numbers;
}

std::string compactSet(std::span<const uint32_t> ascending) {
  std::string out;
  for (size_t i = 0; i < ascending.size();) {
    // i to j is one run of consecutive values: 1, 2, 3, 7 gives "1:3", then "7".
    size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(ascending[i]);
    if (j > i) {
      out.push_back(':');
      out += std::to_string(ascending[j]);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace postrix::imap

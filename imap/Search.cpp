// SEARCH evaluation and the case-folded substring match it rests on.
#include "imap/Search.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace postrix::imap {
namespace {

// UTF-8 to UTF-16, every ill-formed sequence a U+FFFD, then Unicode's full
// case folding. Folding works character by character, so folding pieces
// of a text gives what folding it whole gives.
std::u16string fold(std::string_view utf8) {
  std::u16string wide(utf8.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, utf8.data(),
                       static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  wide.resize(static_cast<size_t>(length));
  std::u16string folded(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()),
                                       wide.data(), length, U_FOLD_CASE_DEFAULT, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    folded.resize(static_cast<size_t>(foldedLength) + 1);
    status = U_ZERO_ERROR;
    foldedLength = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                 length, U_FOLD_CASE_DEFAULT, &status);
  }
  if (U_FAILURE(status)) return {};
  folded.resize(static_cast<size_t>(foldedLength));
  return folded;
}

// How many bytes at the end of text begin a UTF-8 sequence that the next
// chunk completes (0 to 3).
size_t incompleteTail(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

int cost(const SearchKey& key) {
  using Kind = SearchKey::Kind;
  switch (key.kind) {
    case Kind::kHeader:
      return 1;
    case Kind::kBody:
    case Kind::kText:
      return 2;
    case Kind::kAnd:
    case Kind::kOr:
    case Kind::kNot: {
      int most = 0;
      for (const SearchKey& child : key.children) most = std::max(most, cost(child));
      return most;
    }
    default:
      return 0;
  }
}

// The children of key in the order to try them: cheapest first.
std::vector<const SearchKey*> byCost(const SearchKey& key) {
  std::vector<const SearchKey*> order;
  for (const SearchKey& child : key.children) order.push_back(&child);
  std::stable_sort(order.begin(), order.end(),
                   [](const SearchKey* a, const SearchKey* b) { return cost(*a) < cost(*b); });
  return order;
}

bool isAscii(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text holds needle, both ASCII: there Unicode's case folding is
// ASCII's, so no conversion is needed. Only a non-ASCII text can hold a
// character folding to an ASCII one (U+212A KELVIN SIGN to "k").
bool containsAsciiNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  const auto same = [](char a, char b) { return lowerAscii(a) == lowerAscii(b); };
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), same) != text.end();
}

// --- The ASCII fast path ---------------------------------------------------
//
// A needle whose folding is ASCII alone can only be matched by characters
// whose folding holds ASCII: the ASCII ones (folded to lower case) and the
// few others that fold to ASCII letters ("K" KELVIN SIGN, "ß", "ﬁ", "ŉ" ...).
// Such a needle is looked for by memmem in the text mapped byte by byte:
// ASCII bytes lowered, each of those few characters written as its folding
// (its non-ASCII units as one byte 0x80), and every other character, or
// ill-formed byte, as 0x80, which is no ASCII unit of the needle. A match
// there is a match in the folded text and the other way round.

constexpr char kOther = '\x80';

// The characters beyond ASCII whose full case folding holds an ASCII unit,
// with that folding mapped as above; found by asking ICU of every code point.
const std::vector<std::pair<char32_t, std::string>>& foldsToAscii() {
  static const std::vector<std::pair<char32_t, std::string>> table = [] {
    std::vector<std::pair<char32_t, std::string>> found;
    for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) continue;
      UChar in[2];
      int32_t length = 0;
      U16_APPEND_UNSAFE(in, length, c);
      UChar out[8];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = u_strFoldCase(out, 8, in, length, U_FOLD_CASE_DEFAULT, &status);
      if (U_FAILURE(status)) continue;
      std::string mapped;
      bool ascii = false;
      for (int32_t i = 0; i < n; ++i) {
        if (out[i] < 0x80) {
          mapped += static_cast<char>(out[i]);
          ascii = true;
        } else if (mapped.empty() || mapped.back() != kOther) {
          mapped += kOther;
        }
      }
      if (ascii) found.emplace_back(static_cast<char32_t>(c), std::move(mapped));
    }
    return found;
  }();
  return table;
}

// The code point of the well-formed UTF-8 sequence at text[at] and its
// length, or length 0 for an ill-formed one.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t need = 0;
  char32_t c = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    c = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    c = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  if (at + need >= text.size()) return {0, 0};
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(at + k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need + 1};
}

// What each byte maps to on its own: an ASCII byte its lower case, any
// other kOther, but for the lead bytes of the characters of foldsToAscii,
// kLead: those are decoded. A byte that begins no such character may map
// alone, whatever follows it: the bytes of the sequence it begins all map
// to kOther, and the sequence holds no ASCII byte.
constexpr char kLead = '\x81';

const std::array<char, 256>& byteMap() {
  static const std::array<char, 256> map = [] {
    std::array<char, 256> bytes{};
    for (int c = 0; c < 256; ++c) {
      bytes[c] = c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) : kOther;
    }
    for (const auto& [c, mapped] : foldsToAscii()) {
      char lead[4];
      int32_t length = 0;
      U8_APPEND_UNSAFE(lead, length, c);
      bytes[static_cast<unsigned char>(lead[0])] = kLead;
    }
    return bytes;
  }();
  return map;
}

// Whether text[at] begins a character of foldsToAscii.
bool foldsToAsciiAt(std::string_view text, size_t at) {
  const auto [c, length] = decodeAt(text, at);
  if (length == 0) return false;
  const auto& table = foldsToAscii();
  auto it = std::lower_bound(table.begin(), table.end(), c,
                             [](const auto& entry, char32_t cp) { return entry.first < cp; });
  return it != table.end() && it->first == c;
}

// Appends text (whole UTF-8 sequences; an ill-formed byte stands for
// itself) mapped for the fast path to out.
void mapForAscii(std::string_view text, std::string& out) {
  const auto& kLower = byteMap();
  const auto& table = foldsToAscii();
  // Each byte maps to at most one byte but for the few characters of the
  // table, whose mapping may be longer than their bytes.
  const size_t start = out.size();
  out.resize(start + text.size());
  char* to = out.data() + start;
  for (size_t i = 0; i < text.size();) {
    const char mapped = kLower[static_cast<unsigned char>(text[i])];
    if (mapped != kLead) {
      *to++ = mapped;
      ++i;
      continue;
    }
    const auto [c, length] = decodeAt(text, i);
    if (length == 0) {
      *to++ = kOther;
      ++i;
      continue;
    }
    i += length;
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const auto& entry, char32_t cp) { return entry.first < cp; });
    if (it == table.end() || it->first != c) {
      *to++ = kOther;
      continue;
    }
    const size_t written = static_cast<size_t>(to - out.data());
    if (it->second.size() > length) {
      out.resize(out.size() + it->second.size() - length);
      to = out.data() + written;
    }
    to = std::copy(it->second.begin(), it->second.end(), to);
  }
  out.resize(static_cast<size_t>(to - out.data()));
}

}  // namespace

struct TextMatcher::Impl {
  std::u16string needle;
  std::vector<size_t> failure;  // KMP: the longest proper border of needle[0, i]
  size_t matched = 0;           // units of needle matched so far
  std::string pending;          // an incomplete UTF-8 sequence held back
  bool found = false;
  // The fast path (a needle that folds to ASCII): the needle as bytes, and
  // the text's last bytes (whole sequences, but for the first), as many as
  // a match may span, for a match that the next bytes end.
  bool ascii = false;
  std::string asciiNeedle;
  std::string tail;
  std::string scratch;
  // Bytes a match may begin at: 1, those that map to the needle's first
  // byte; 2, the lead bytes of the characters of foldsToAscii (listed in
  // leads too).
  std::array<uint8_t, 256> starts{};
  std::vector<unsigned char> leads;

  // The bits of the bytes of bytes[0, 64) (below n) that may begin a
  // match: those that map to the needle's first byte, and the lead bytes
  // of foldsToAscii that a continuation byte follows.
  uint64_t startsIn(const unsigned char* bytes, size_t n) const {
    uint64_t mask = 0;
    size_t j = 0;
#if defined(__SSE2__)
    // 16 at a time, while the byte after the 16 is there too.
    const __m128i lower = _mm_set1_epi8(asciiNeedle[0]);
    const __m128i upper = _mm_set1_epi8(static_cast<char>(
        asciiNeedle[0] >= 'a' && asciiNeedle[0] <= 'z' ? asciiNeedle[0] - 32 : asciiNeedle[0]));
    const __m128i top = _mm_set1_epi8(static_cast<char>(0xC0));
    const __m128i continuation = _mm_set1_epi8(static_cast<char>(0x80));
    for (; j + 16 < n && j < 64; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j));
      const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + j + 1));
      __m128i lead = _mm_setzero_si128();
      for (const unsigned char b : leads) {
        lead = _mm_or_si128(lead, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b))));
      }
      lead = _mm_and_si128(lead, _mm_cmpeq_epi8(_mm_and_si128(next, top), continuation));
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lower), _mm_cmpeq_epi8(v, upper)), lead);
      mask |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << j;
    }
#endif
    for (; j < n && j < 64; ++j) {
      const uint8_t start = starts[bytes[j]];
      const unsigned char next = j + 1 < n ? bytes[j + 1] : 0;
      const uint64_t hit = (start & 1u) | ((start >> 1) & ((next & 0xC0) == 0x80 ? 1u : 0u));
      mask |= hit << j;
    }
    return mask;
  }

  void step(std::u16string_view text) {
    for (const char16_t unit : text) {
      while (matched > 0 && needle[matched] != unit) matched = failure[matched - 1];
      if (needle[matched] == unit) ++matched;
      if (matched == needle.size()) {
        found = true;
        return;
      }
    }
  }

  // The raw bytes a match of the mapped text spans at most: each byte of
  // the needle comes from one character, of at most 4 bytes.
  size_t reach() const { return 4 * asciiNeedle.size(); }

  // Whether the mapping of bytes holds the needle. bytes may begin or end
  // inside a character: what is cut maps to kOther, which no needle holds,
  // so a match found is one in the whole text.
  bool mappedHolds(std::string_view bytes) {
    scratch.clear();
    mapForAscii(bytes, scratch);
    return ::memmem(scratch.data(), scratch.size(), asciiNeedle.data(), asciiNeedle.size());
  }

  // Whether a match begins at text[at], an ASCII byte whose lower case is
  // the needle's first: compared byte by byte while each byte maps to one
  // (ASCII lowered, other bytes to kOther), mapped once a character of
  // foldsToAscii comes. One that text ends is the next bytes' to find.
  bool matchesAt(std::string_view text, size_t at) {
    const auto& lower = byteMap();
    size_t k = 1;
    for (size_t i = at + 1; k < asciiNeedle.size() && i < text.size(); ++i, ++k) {
      const char mapped = lower[static_cast<unsigned char>(text[i])];
      if (mapped == kLead) return mappedHolds(text.substr(at, reach()));
      if (mapped != asciiNeedle[k]) return false;
    }
    return k == asciiNeedle.size();
  }

  // The mapped text holds the needle where a match begins at an ASCII byte
  // that maps to its first, or inside the folding of a character of
  // foldsToAscii: only those bytes are looked at, and most are no match
  // after a byte or two, so the text is never mapped whole.
  void take(std::string_view complete) {
    if (!ascii) {
      step(fold(complete));
      return;
    }
    const size_t span = reach();
    // A match that began in the bytes before.
    if (!tail.empty()) {
      std::string joined = tail;
      joined.append(complete.substr(0, std::min(complete.size(), span)));
      if (mappedHolds(joined)) {
        found = true;
        return;
      }
    }
    // The bytes that may begin a match, 64 at a time as the bits of a
    // word (a lead byte only when a continuation byte follows it), found
    // without a branch; then each of those.
    const auto* bytes = reinterpret_cast<const unsigned char*>(complete.data());
    const size_t n = complete.size();
    for (size_t base = 0; base < n; base += 64) {
      for (uint64_t mask = startsIn(bytes + base, n - base); mask != 0; mask &= mask - 1) {
        const size_t i = base + static_cast<size_t>(__builtin_ctzll(mask));
        if (starts[bytes[i]] & 1u
                ? matchesAt(complete, i)
                : foldsToAsciiAt(complete, i) && mappedHolds(complete.substr(i, span))) {
          found = true;
          return;
        }
      }
    }
    if (complete.size() >= span) {
      tail.assign(complete.substr(complete.size() - span));
    } else {
      tail.append(complete);
      if (tail.size() > span) tail.erase(0, tail.size() - span);
    }
  }
};

TextMatcher::TextMatcher(std::string_view needle) : impl_(std::make_unique<Impl>()) {
  impl_->needle = fold(needle);
  const std::u16string& n = impl_->needle;
  impl_->failure.assign(n.size(), 0);
  for (size_t i = 1, k = 0; i < n.size(); ++i) {
    while (k > 0 && n[i] != n[k]) k = impl_->failure[k - 1];
    if (n[i] == n[k]) ++k;
    impl_->failure[i] = k;
  }
  impl_->found = n.empty();
  impl_->ascii = !n.empty() && std::all_of(n.begin(), n.end(), [](char16_t u) { return u < 0x80; });
  if (impl_->ascii) {
    impl_->asciiNeedle.assign(n.begin(), n.end());
    const auto& lower = byteMap();
    for (int b = 0; b < 256; ++b) {
      if (lower[b] == impl_->asciiNeedle[0]) impl_->starts[b] = 1;
      if (lower[b] == kLead) {
        impl_->starts[b] = 2;
        impl_->leads.push_back(static_cast<unsigned char>(b));
      }
    }
  }
}

TextMatcher::~TextMatcher() = default;
TextMatcher::TextMatcher(TextMatcher&&) noexcept = default;
TextMatcher& TextMatcher::operator=(TextMatcher&&) noexcept = default;

void TextMatcher::feed(std::string_view bytes) {
  Impl& m = *impl_;
  if (m.found || bytes.empty()) return;
  std::string joined;
  if (!m.pending.empty()) {
    joined = m.pending + std::string(bytes);
    bytes = joined;
    m.pending.clear();
  }
  const size_t tail = incompleteTail(bytes);
  const std::string held(bytes.substr(bytes.size() - tail));
  m.take(bytes.substr(0, bytes.size() - tail));
  m.pending = held;
}

void TextMatcher::restart() {
  Impl& m = *impl_;
  if (!m.pending.empty() && !m.found) {
    m.take(m.pending);  // an incomplete sequence ends as U+FFFD
  }
  m.pending.clear();
  m.matched = 0;
  m.tail.clear();
}

bool TextMatcher::found() const { return impl_->found; }

bool containsText(std::string_view text, std::string_view needle) {
  TextMatcher matcher(needle);
  matcher.feed(text);
  return matcher.found();
}

int64_t dayOf(const message::MailDate& date) {
  const int64_t local = date.seconds + int64_t{date.utcOffsetMinutes} * 60;
  return local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
}

bool matches(const SearchKey& key, SearchSubject& message, const SearchScope& scope) {
  using Kind = SearchKey::Kind;
  switch (key.kind) {
    case Kind::kAll:
      return true;
    case Kind::kAnd:
      for (const SearchKey* child : byCost(key)) {
        if (!matches(*child, message, scope)) return false;
      }
      return true;
    case Kind::kOr:
      for (const SearchKey* child : byCost(key)) {
        if (matches(*child, message, scope)) return true;
      }
      return false;
    case Kind::kNot:
      return !key.children.empty() && !matches(key.children[0], message, scope);
    case Kind::kSequenceSet:
      return contains(key.set, message.sequenceNumber(), scope.messages);
    case Kind::kUid:
      return contains(key.set, message.uid(), scope.largestUid);
    case Kind::kFlag:
      return message.hasFlag(key.text);
    case Kind::kRecent:
      return message.isRecent();
    case Kind::kBefore:
      return dayOf(message.internalDate()) < key.day;
    case Kind::kOn:
      return dayOf(message.internalDate()) == key.day;
    case Kind::kSince:
      return dayOf(message.internalDate()) >= key.day;
    case Kind::kSentBefore:
    case Kind::kSentOn:
    case Kind::kSentSince: {
      const std::optional<message::MailDate> sent = message.sentDate();
      if (!sent) return false;
      const int64_t day = dayOf(*sent);
      if (key.kind == Kind::kSentBefore) return day < key.day;
      if (key.kind == Kind::kSentOn) return day == key.day;
      return day >= key.day;
    }
    case Kind::kLarger:
      return message.size() > key.number;
    case Kind::kSmaller:
      return message.size() < key.number;
    case Kind::kModseq:
      return message.modseq() >= key.number;
    case Kind::kHeader: {
      const std::vector<std::string> values = message.headerValues(key.field);
      if (key.text.empty()) return !values.empty();
      if (values.empty()) return false;
      if (isAscii(key.text) && std::all_of(values.begin(), values.end(), isAscii)) {
        return std::any_of(values.begin(), values.end(), [&](const std::string& value) {
          return containsAsciiNoCase(value, key.text);
        });
      }
      TextMatcher matcher(key.text);
      for (const std::string& value : values) {
        matcher.restart();
        matcher.feed(value);
        if (matcher.found()) return true;
      }
      return false;
    }
    case Kind::kBody:
    case Kind::kText: {
      TextMatcher matcher(key.text);
      message.feedText(matcher, key.kind == Kind::kText);
      return matcher.found();
    }
  }
  return false;
}

}  // namespace postrix::imap

// SEARCH evaluation and the case-folded substring match it rests on.
#include "imap/Search.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>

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

}  // namespace

struct TextMatcher::Impl {
  std::u16string needle;
  std::vector<size_t> failure;  // KMP: the longest proper border of needle[0, i]
  size_t matched = 0;           // units of needle matched so far
  std::string pending;          // an incomplete UTF-8 sequence held back
  bool found = false;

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
  const std::string_view complete = bytes.substr(0, bytes.size() - tail);
  const std::string held(bytes.substr(bytes.size() - tail));
  m.step(fold(complete));
  m.pending = held;
}

void TextMatcher::restart() {
  Impl& m = *impl_;
  if (!m.pending.empty()) {
    m.step(fold(m.pending));  // an incomplete sequence ends as U+FFFD
    m.pending.clear();
  }
  m.matched = 0;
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

// SEARCH: the case-folded UTF-8 substring match fed in chunks, and every
// key evaluated over a few messages, as a client's SEARCH command reads.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

#include "imap/Search.h"

namespace postrix::imap {
namespace {

TEST(ImapTextMatcher, FindsTextLetterCaseAsideUnderFullFolding) {
  static const struct {
    const char* text;
    const char* needle;
    bool found;
  } kCases[] = {
      {"Hello World", "world", true},
      {"Hello World", "WORLD", true},
      {"Hello World", "worlds", false},
      {"Stra\xC3\x9F"
       "e",
       "STRASSE", true},  // ß folds to ss
      {"STRASSE",
       "stra\xC3\x9F"
       "e",
       true},
      {"\xC3\x85sa \xC3\x96"
       "berg",
       "\xC3\xA5sa \xC3\xB6", true},  // Åsa Ö / åsa ö
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86", true},  // Σοφ / σοφ
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"aaab", "aab", true},                 // a partial match that restarts
      {"caf\xE9 au lait", "caf\xE9", true},  // a stray byte matches itself as U+FFFD
      {"caf\xE9", "cafe", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(containsText(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
}

TEST(ImapTextMatcher, MatchesAcrossChunksSplitAnywhere) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln, \xF0\x9F\x98\x80 bye";
  for (const char* needle : {"GR\xC3\x9C\x53\x53"
                             "E",
                             "k\xC3\xB6ln", "\xF0\x9F\x98\x80 B"}) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      TextMatcher matcher(needle);
      matcher.feed(text.substr(0, cut));
      matcher.feed(text.substr(cut));
      EXPECT_TRUE(matcher.found()) << needle << " cut at " << cut;
    }
  }
  // One byte at a time.
  TextMatcher bytewise("\xC3\xB6ln, \xF0\x9F\x98\x80");
  for (const char c : text) bytewise.feed(std::string(1, c));
  EXPECT_TRUE(bytewise.found());
  // restart: a match may not span two texts.
  TextMatcher split("ab");
  split.feed("xa");
  split.restart();
  split.feed("bx");
  EXPECT_FALSE(split.found());
}

// What a match is: the needle's folding a substring of the text's, both
// folded whole by ICU (ill-formed bytes as U+FFFD).
bool foldedContains(const std::string& text, const std::string& needle) {
  const auto fold = [](const std::string& utf8) {
    std::u16string wide(utf8.size() + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    std::u16string folded(static_cast<size_t>(length) * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    const int32_t n = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(),
                                    length, U_FOLD_CASE_DEFAULT, &status);
    folded.resize(static_cast<size_t>(n));
    return folded;
  };
  return fold(text).find(fold(needle)) != std::u16string::npos;
}

// Needles that fold to ASCII, in texts of the characters that fold to ASCII
// letters from beyond it (KELVIN SIGN, LONG S, sharp s, the ligatures, ŉ, İ),
// Latin-1 letters, stray bytes and ASCII, fed whole and in random chunks.
TEST(ImapTextMatcher, AsciiNeedlesMatchAsTheFoldedTextDoes) {
  const std::vector<std::string> pieces = {"a",
                                           "S",
                                           "s",
                                           "k",
                                           "K",
                                           "i",
                                           "n",
                                           "f",
                                           "t",
                                           " ",
                                           "\xE2\x84\xAA",  // KELVIN SIGN: k
                                           "\xC5\xBF",      // LONG S: s
                                           "\xC3\x9F",      // ß: ss
                                           "\xE1\xBA\x9E",  // capital sharp s: ss
                                           "\xEF\xAC\x81",  // ﬁ: fi
                                           "\xEF\xAC\x85",  // ﬅ: st
                                           "\xC5\x89",      // ŉ: ʼn
                                           "\xC4\xB0",      // İ: i and a combining dot
                                           "\xC3\xA9",
                                           "\xE9",
                                           "\xDF",
                                           "\xC3",
                                           "\x80",
                                           "\xF0\x9F\x98\x80"};
  const std::vector<std::string> needles = {"s",  "ss", "k",   "fi", "st",  "n",
                                            "in", "ik", "SSS", "tk", "a s", "FIN"};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    const std::string& needle = needles[random() % needles.size()];
    const bool expected = foldedContains(text, needle);
    ASSERT_EQ(containsText(text, needle), expected) << "'" << text << "' / " << needle;
    TextMatcher chunked(needle);
    for (size_t at = 0; at < text.size();) {
      const size_t n = 1 + random() % 4;
      chunked.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    ASSERT_EQ(chunked.found(), expected) << "'" << text << "' / " << needle << " in chunks";
  }
}

// The same over long texts and longer needles, fed in chunks of any size:
// a match may begin in one chunk and end several later, or run through
// characters of several bytes that fold to ASCII letters.
TEST(ImapTextMatcher, AsciiNeedlesMatchInLongTextsFedInChunks) {
  const std::vector<std::string> pieces = {"a",
                                           "S",
                                           "s",
                                           "k",
                                           "t",
                                           "n",
                                           " ",
                                           "\xE2\x84\xAA",
                                           "\xC5\xBF",
                                           "\xC3\x9F",
                                           "\xEF\xAC\x85",
                                           "\xC5\x89",
                                           "\xC3\xA9",
                                           "\xE9",
                                           "\xDF",
                                           "\xE2\x84",
                                           "\x80",
                                           "stk"};
  const std::vector<std::string> needles = {"stks", "ksssa", "assk st", "tstst",
                                            "nsk",  "sk",    "SSSSSS"};
  std::mt19937 random(19);
  int found = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    const std::string& needle = needles[random() % needles.size()];
    const bool expected = foldedContains(text, needle);
    found += expected;
    ASSERT_EQ(containsText(text, needle), expected) << "'" << text << "' / " << needle;
    TextMatcher chunked(needle);
    const size_t most = 1 + random() % 24;
    for (size_t at = 0; at < text.size();) {
      const size_t n = 1 + random() % most;
      chunked.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    ASSERT_EQ(chunked.found(), expected) << "'" << text << "' / " << needle << " in chunks";
  }
  EXPECT_GT(found, 400);
}

// A message as the session would show it to a search.
struct Row final : SearchSubject {
  uint32_t seq = 0;
  uint32_t uidValue = 0;
  std::vector<std::string> flags;
  bool recent = false;
  message::MailDate internal;
  uint64_t bytes = 0;
  std::optional<message::MailDate> sent;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> bodyParts;
  int textReads = 0;

  uint32_t sequenceNumber() const override { return seq; }
  uint32_t uid() const override { return uidValue; }
  bool hasFlag(std::string_view flag) const override {
    for (const std::string& f : flags) {
      if (f.size() == flag.size() &&
          std::equal(f.begin(), f.end(), flag.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return true;
      }
    }
    return false;
  }
  bool isRecent() const override { return recent; }
  message::MailDate internalDate() const override { return internal; }
  uint64_t size() const override { return bytes; }
  std::optional<message::MailDate> sentDate() const override { return sent; }
  std::vector<std::string> headerValues(std::string_view name) override {
    std::vector<std::string> values;
    for (const auto& [field, value] : fields) {
      if (field.size() == name.size() &&
          std::equal(field.begin(), field.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        values.push_back(value);
      }
    }
    return values;
  }
  void feedText(TextMatcher& matcher, bool header) override {
    ++textReads;
    if (header) {
      for (const auto& field : fields) {
        matcher.restart();
        matcher.feed(field.second);
      }
    }
    for (const std::string& part : bodyParts) {
      matcher.restart();
      matcher.feed(part);
    }
  }
};

// 2024-03-10 23:30 -0800 is 2024-03-11 07:30 UTC: its day is the 10th in
// its own zone.
constexpr int64_t kMarch10Late = 1710142200;

class ImapSearch : public testing::Test {
 protected:
  ImapSearch() : rows_(3) {
    rows_[0].seq = 1;
    rows_[0].uidValue = 10;
    rows_[0].flags = {"\\Seen", "$Work"};
    rows_[0].internal = {kMarch10Late, -480};
    rows_[0].bytes = 1200;
    rows_[0].sent = message::MailDate{kMarch10Late - 86400, -480};  // the 9th
    rows_[0].fields = {{"From", "J\xC3\xB6rg <jorg@example.org>"},
                       {"Subject", "Quarterly report"},
                       {"X-Spam", ""}};
    rows_[0].bodyParts = {"Numbers attached.",
                          "Stra\xC3\x9F"
                          "e"};

    rows_[1].seq = 2;
    rows_[1].uidValue = 20;
    rows_[1].flags = {"\\Deleted"};
    rows_[1].recent = true;
    rows_[1].internal = {kMarch10Late + 3600, -480};  // the 11th
    rows_[1].bytes = 50;
    rows_[1].fields = {
        {"From", "alice@example.org"}, {"To", "bob@example.net"}, {"Subject", "lunch?"}};
    rows_[1].bodyParts = {"See you at noon"};

    rows_[2].seq = 3;
    rows_[2].uidValue = 35;
    rows_[2].internal = {kMarch10Late + 7 * 86400, 0};
    rows_[2].bytes = 5000;
    rows_[2].sent = message::MailDate{kMarch10Late + 86400 * 2, 60};
    rows_[2].fields = {{"Subject", "report: final"}, {"X-Unit", "5 \xE2\x84\xAA"}};  // KELVIN SIGN
  }

  // The UIDs SEARCH keys finds.
  std::string hits(const std::string& keys) {
    const ParsedCommand parsed = parseCommand("a SEARCH " + keys);
    if (!std::holds_alternative<Command>(parsed)) {
      ADD_FAILURE() << keys << ": " << std::get<ParseError>(parsed).text;
      return "";
    }
    const auto& args = std::get<SearchArguments>(std::get<Command>(parsed).arguments);
    std::string found;
    for (Row& row : rows_) {
      if (matches(args.key, row, SearchScope{3, 35})) {
        found += (found.empty() ? "" : " ") + std::to_string(row.uidValue);
      }
    }
    return found;
  }

  std::vector<Row> rows_;
};

TEST_F(ImapSearch, EveryKeyOverAFewMessages) {
  static const struct {
    const char* keys;
    const char* uids;
  } kCases[] = {
      {"ALL", "10 20 35"},
      {"SEEN", "10"},
      {"UNSEEN", "20 35"},
      {"DELETED", "20"},
      {"UNDELETED", "10 35"},
      {"KEYWORD $work", "10"},
      {"UNKEYWORD $Work", "20 35"},
      {"ANSWERED", ""},
      {"UNFLAGGED UNDRAFT UNANSWERED", "10 20 35"},
      {"RECENT", "20"},
      {"NEW", "20"},
      {"OLD", "10 35"},
      {"ON 10-Mar-2024", "10"},
      {"BEFORE 11-Mar-2024", "10"},
      {"SINCE 11-Mar-2024", "20 35"},
      {"SENTON 9-Mar-2024", "10"},
      {"SENTBEFORE 10-Mar-2024", "10"},
      {"SENTSINCE 10-Mar-2024", "35"},
      {"NOT SENTSINCE 1-Jan-1970", "20"},
      {"LARGER 1200", "35"},
      {"SMALLER 1200", "20"},
      {"FROM \"J\xC3\x96RG\"", "10"},
      {"FROM example.org", "10 20"},
      {"TO BOB", "20"},
      {"CC x", ""},
      {"SUBJECT report", "10 35"},
      {"SUBJECT QUARTERLY", "10"},
      {"SUBJECT \"lunch? at noon\"", ""},
      {"HEADER X-Unit \"5 k\"", "35"},
      {"HEADER X-Spam \"\"", "10"},
      {"HEADER subject \"\"", "10 20 35"},
      {"BODY strasse", "10"},
      {"BODY lunch", ""},
      {"TEXT lunch", "20"},
      {"TEXT \"\"", "10 20 35"},
      {"2:*", "20 35"},
      {"*", "35"},
      {"UID 15:*", "20 35"},
      {"UID 36:*", "35"},
      {"OR SEEN DELETED", "10 20"},
      {"NOT (OR SEEN DELETED)", "35"},
      {"(SUBJECT report) (NOT 1)", "35"},
  };
  for (const auto& c : kCases) EXPECT_EQ(hits(c.keys), c.uids) << c.keys;
}

TEST_F(ImapSearch, CheapKeysSpareReadingTheText) {
  EXPECT_EQ(hits("BODY noon SEEN"), "");
  EXPECT_EQ(rows_[1].textReads, 0) << "SEEN failed first";
  EXPECT_EQ(hits("OR DELETED BODY noon"), "20");
  EXPECT_EQ(rows_[1].textReads, 0) << "DELETED held first";
  EXPECT_EQ(rows_[0].textReads, 2) << "seen, so read both times";
  EXPECT_EQ(rows_[2].textReads, 1) << "unseen and not deleted: read only for the OR";
}

TEST(ImapSearchDays, TheDayOfADateInItsOwnZone) {
  EXPECT_EQ(dayOf({0, 0}), 0);
  EXPECT_EQ(dayOf({-1, 0}), -1);
  EXPECT_EQ(dayOf({86399, 0}), 0);
  EXPECT_EQ(dayOf({86399, 1}), 1);
  EXPECT_EQ(dayOf({kMarch10Late, -480}), 19792);
  EXPECT_EQ(dayOf({kMarch10Late, 0}), 19793);
}

}  // namespace
}  // namespace postrix::imap

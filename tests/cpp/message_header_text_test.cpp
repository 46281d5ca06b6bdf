// Header text and its RFC 2047 form: encoded where it is not ASCII, and
// decoded as intake decodes it.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "message/HeaderText.h"

namespace postrix::message {
namespace {

TEST(MessageHeaderText, EncodedWordsBothWays) {
  for (const char* text : {"Gr\xC3\xBC\xC3\x9F"
                           "e aus K\xC3\xB6ln",
                           "\xE6\x97\xA5\xE6\x9C\xAC", "plain ASCII", ""}) {
    const std::string encoded = encodeHeaderText(text);
    for (const char c : encoded) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << text;
    EXPECT_EQ(decodeHeaderText(encoded), text);
  }
  EXPECT_EQ(encodeHeaderText("plain ASCII"), "plain ASCII");
  const std::string phrase = encodeHeaderPhrase("J\xC3\xB6rg");
  EXPECT_EQ(decodeHeaderText(phrase), "J\xC3\xB6rg");
  EXPECT_EQ(decodeHeaderText("=?iso-8859-1?q?caf=E9?="), "caf\xC3\xA9");
  EXPECT_EQ(decodeHeaderText("caf\xE9"), "caf\xC3\xA9") << "8-bit bytes read as windows-1252";
}

// Whole header blocks (SEARCH TEXT decodes one at a time): what GMime's
// decoding, with intake's options, gives, line breaks and folding kept,
// also for the blocks answered without GMime.
TEST(MessageHeaderText, HeaderBlocksDecodeAsGMimeDecodesThem) {
  g_mime_init();
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_LOOSE);
  const char* fallback[] = {"utf-8", "windows-1252", "iso-8859-1", nullptr};
  g_mime_parser_options_set_fallback_charsets(options, fallback);
  const auto gmime = [&](const std::string& raw) {
    char* decoded = g_mime_utils_header_decode_text(options, raw.c_str());
    std::string out = decoded ? decoded : "";
    g_free(decoded);
    return out;
  };
  std::vector<std::string> blocks = {
      "Date: Fri, 25 Dec 2026 18:41:19 +0000\r\nFrom: \"Quinn\" <q@vm>\r\nSubject: Toner\r\n\r\n",
      "Subject: a\r\n  folded  line\r\n\tX\r\n",
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n =?utf-8?q?_aus?= K\r\n\r\n",
      "Subject: =? not a word\r\n",
      "Subject: caf\xE9\r\n",
      "X: \r\n\r\n\r\n  \t \r\n",
      "a\rb\nc\r\n d",
  };
  // Random blocks of ASCII, blanks and line breaks (fixed seed).
  std::mt19937 random(7);
  const std::string often = " \t\r\n:=?\"<>()";
  for (int i = 0; i < 5000; ++i) {
    std::string block;
    for (int k = static_cast<int>(random() % 48); k > 0; --k) {
      block += random() % 3 == 0 ? often[random() % often.size()]
                                 : static_cast<char>(0x20 + random() % 95);
    }
    blocks.push_back(block);
  }
  for (const std::string& block : blocks) EXPECT_EQ(decodeHeaderText(block), gmime(block)) << block;
  g_mime_parser_options_free(options);
}

}  // namespace
}  // namespace postrix::message

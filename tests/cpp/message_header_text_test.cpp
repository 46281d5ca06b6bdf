// Header text and its RFC 2047 form: encoded where it is not ASCII, and
// decoded as intake decodes it.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace postrix::message

// Text crossing from Tcl into standard mail: Tcl's internal string form
// (NUL as C0 80, characters beyond the BMP as surrogate pairs) becomes
// standard UTF-8, and what is not UTF-8 becomes U+FFFD.
#include <gtest/gtest.h>
#include <tcl.h>

#include <string>
#include <vector>

#include "message/TclText.h"

namespace postrix::message {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(MessageTclText, BecomesStandardUtf8) {
  const struct {
    const char* what;
    std::string tcl, utf8;
  } cases[] = {
      {"ASCII", "Hello", "Hello"},
      {"empty", "", ""},
      {"Tcl's NUL",
       "a\xC0\x80"
       "b",
       std::string("a\0b", 3)},
      {"two-, three- and four-byte UTF-8 pass", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a surrogate pair (U+1F600)", "x\xED\xA0\xBD\xED\xB8\x80y", "x\xF0\x9F\x98\x80y"},
      {"the highest pair (U+10FFFF)", "\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a lone high surrogate",
       "a\xED\xA0\xBD"
       "b",
       "a" + kFffd + "b"},
      {"a lone low surrogate", "\xED\xB8\x80", kFffd},
      {"two high surrogates", "\xED\xA0\xBD\xED\xA0\xBD", kFffd + kFffd},
      {"a stray continuation byte",
       "a\x80"
       "b",
       "a" + kFffd + "b"},
      {"an overlong slash", "\xC0\xAF", kFffd + kFffd},
      {"an overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"a sequence cut short (one replacement)", "\xE2\x82", kFffd},
      {"a sequence cut by ASCII",
       "\xE2\x82"
       "a",
       kFffd + "a"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"Latin-1 bytes", "caf\xE9", "caf" + kFffd},
      {"a lone C0", "\xC0", kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8FromTcl(c.tcl), c.utf8) << c.what;
}

// The form Tcl itself keeps for a string of UTF-16 units (what 8.6 holds
// for a character beyond the BMP, as a pair): what the commands hand over.
TEST(MessageTclText, ReadsWhatTclWrites) {
  Tcl_FindExecutable(nullptr);
  const Tcl_UniChar units[] = {'a', 0, 'b', 0xD83D, 0xDE00};
  Tcl_Obj* text = Tcl_NewUnicodeObj(units, 5);
  Tcl_IncrRefCount(text);
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(text, &length);
  const std::string tcl(bytes, static_cast<size_t>(length));
  Tcl_DecrRefCount(text);
  EXPECT_EQ(tcl.find('\0'), std::string::npos);
  EXPECT_EQ(utf8FromTcl(tcl), std::string("a\0b\xF0\x9F\x98\x80", 7));
}

// Text from standard mail handed to Tcl: the form Tcl 8.6 keeps itself
// (Tcl_GetUnicode reads it back unit by unit), and utf8FromTcl gives the
// UTF-8 back.
TEST(MessageTclText, ComesFromStandardUtf8InTheFormTclKeeps) {
  Tcl_FindExecutable(nullptr);
  const std::string utf8("a\0b\xC3\xA9\xF0\x9F\x98\x80", 9);
  const std::string tcl = tclFromUtf8(utf8);
  EXPECT_EQ(tcl,
            "a\xC0\x80"
            "b\xC3\xA9\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(utf8FromTcl(tcl), utf8);
  Tcl_Obj* text = Tcl_NewStringObj(tcl.data(), static_cast<int>(tcl.size()));
  Tcl_IncrRefCount(text);
  int length = 0;
  const Tcl_UniChar* units = Tcl_GetUnicodeFromObj(text, &length);
  EXPECT_EQ(std::vector<Tcl_UniChar>(units, units + length),
            (std::vector<Tcl_UniChar>{'a', 0, 'b', 0xE9, 0xD83D, 0xDE00}));
  Tcl_DecrRefCount(text);
  // What is not UTF-8, a surrogate half among it, becomes U+FFFD.
  EXPECT_EQ(tclFromUtf8("x\xE9\xED\xA0\xBD\xC0\x80"), "x" + kFffd + kFffd + kFffd + kFffd);
}

}  // namespace
}  // namespace postrix::message

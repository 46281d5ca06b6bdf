// Standard mail's address rules (message/Address.h): the local part a name
// gives, and which local parts, domains and addresses (local@domain) are valid.
#include <gtest/gtest.h>

#include <string>

#include "message/Address.h"

namespace postrix {
namespace {

using message::addressKey;
using message::deriveLocalPart;
using message::isValidAddress;
using message::isValidDomain;
using message::isValidLocalPart;
using message::splitAddress;

TEST(AddressRules, ANameGivesItsLocalPart) {
  const struct {
    const char* name;
    const char* localPart;
  } cases[] = {
      {"Jane Smith", "jane.smith"},
      {"J. Smith", "j.smith"},
      {"  Jane \t  Smith  ", "jane.smith"},  // blanks at the ends, runs of them
      {"Smith, Jane", "smith.jane"},         // a comma is no atext
      {"O'Brien", "o'brien"},                // an apostrophe is
      {"a..b...c", "a.b.c"},
      {"...dots...", "dots"},
      {"(Team) <Ops>", "team.ops"},
      {"x@y\"z\\w", "xyzw"},
      {"Åsa Öberg", "asa.oberg"},  // transliterated
      {"Jürgen Groß", "jurgen.gross"},
      {"Владимир", "vladimir"},
      {"Łukasz Żółw", "lukasz.zolw"},
      {"Zoë😀", "zoe"},                     // what has no ASCII spelling is dropped
      {"bad\xff\xfe bytes", "bad.bytes"},  // so are bytes that are no UTF-8
      {"A\xC0\x80"
       "B",
       "ab"},             // Tcl's form of NUL
      {"\"\"", "user1"},  // nothing left
      {"😀", "user1"},
      {"", "user1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveLocalPart(c.name), c.localPart) << c.name;
    EXPECT_TRUE(isValidLocalPart(deriveLocalPart(c.name))) << c.name;
  }
}

TEST(AddressRules, LaterAttemptsAreNumberedAndStayValid) {
  EXPECT_EQ(deriveLocalPart("J Smith", 2), "j.smith2");
  EXPECT_EQ(deriveLocalPart("J Smith", 10), "j.smith10");
  EXPECT_EQ(deriveLocalPart("J Smith", 0), "j.smith");
  EXPECT_EQ(deriveLocalPart("", 3), "user3");
  // A long name is cut to 64 octets, and further to make room for the
  // number, never leaving a dot before it.
  const std::string longName = std::string(62, 'a') + " bcd";
  EXPECT_EQ(deriveLocalPart(longName), std::string(62, 'a') + ".b");
  EXPECT_EQ(deriveLocalPart(longName, 2), std::string(62, 'a') + "2");
  EXPECT_EQ(deriveLocalPart(std::string(100, 'x'), 123456), std::string(58, 'x') + "123456");
  for (int attempt : {1, 2, 99, 2147483647}) {
    for (const std::string& name : {longName, std::string(300, '.') + "z", std::string("é")}) {
      const std::string localPart = deriveLocalPart(name, attempt);
      EXPECT_TRUE(isValidLocalPart(localPart)) << localPart;
    }
  }
}

TEST(AddressRules, ValidLocalPartsAreDotAtomsOfAtMost64Octets) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"jane.smith", true},
      {"Jane.Smith", true},
      {"!#$%&'*+-/=?^_`{|}~", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".jane", false},
      {"jane.", false},
      {"ja..ne", false},
      {"jane smith", false},
      {"\"jane\"", false},  // a quoted string is not taken
      {"jane@x", false},
      {"(jane)", false},
      {"jäne", false},
      {std::string("ja\0ne", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidLocalPart(c.text), c.valid) << c.text;
}

TEST(AddressRules, ValidDomainsAreHostNames) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"example.org", true},
      {"Mail.Example.ORG", true},
      {"mailhost", true},  // one label
      {"a-b.c0.d", true},
      {"3com.com", true},  // a label may start with a digit
      {std::string(63, 'a') + ".org", true},
      {std::string(64, 'a') + ".org", false},
      {"", false},
      {"example.org.", false},
      {".example.org", false},
      {"exa..mple", false},
      {"-example.org", false},
      {"example-.org", false},
      {"ex_ample.org", false},
      {"exämple.org", false},
      {"192.0.2.1", false},  // an address, not a name
      {"[192.0.2.1]", false},
      {"my host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidDomain(c.text), c.valid) << c.text;
  // 253 octets fit, 254 do not.
  std::string name;
  while (name.size() < 253) name += std::string(name.empty() ? "" : ".") + std::string(63, 'a');
  name.resize(253);
  if (name.back() == '.') name.back() = 'b';
  EXPECT_TRUE(isValidDomain(name)) << name.size();
  EXPECT_FALSE(isValidDomain(name + "b"));
}

TEST(AddressRules, AnAddressIsALocalPartAndADomain) {
  auto parts = splitAddress("Jane.Smith@Example.org");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->localPart, "Jane.Smith");
  EXPECT_EQ(parts->domain, "Example.org");
  for (const char* bad : {"jane", "@example.org", "jane@", "jane@@example.org", "a b@example.org",
                          "jane@example..org", "jane@192.0.2.1"}) {
    EXPECT_FALSE(isValidAddress(bad)) << bad;
  }
  // At most 254 octets in all, though each part alone would be valid.
  const std::string local(64, 'l');
  const std::string domain =
      std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(61, 'd');  // 189 octets
  EXPECT_TRUE(isValidAddress(local + "@" + domain));
  EXPECT_FALSE(isValidAddress(local + "@" + domain + "d"));
}

TEST(AddressRules, KeysIgnoreAsciiCaseAlone) {
  EXPECT_EQ(addressKey("Jane.Smith@Example.ORG"), "jane.smith@example.org");
  EXPECT_EQ(addressKey("ÅSA"), "Åsa") << "only ASCII letters fold";
}

}  // namespace
}  // namespace postrix

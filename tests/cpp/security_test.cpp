// What the engine guarantees against hostile input, at the seam: passwords
// never stored in clear, hostile names kept as data, and SQL that is never
// built from input. (Whose mail and lists a session reaches is shown by the
// mail store and directory tests, and checked after every input by the
// command fuzzer, tests/fuzz.)
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Password.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "service/Selectors.h"
#include "tests/support/EngineTest.h"

namespace postrix {
namespace {

namespace fs = std::filesystem;
using engine::hashPassword;
using engine::isWellFormedPasswordHash;
using engine::passwordNeedsRehash;
using sqlite::Connection;
using sqlite::DirectoryStore;
using sqlite::Statement;

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecurityTest : public testing::EngineTest {
 protected:
  Handle book(Handle session, const char* name) {
    Handle handle = 0;
    EXPECT_EQ(engine.OpenAddressBook(session, name, &handle), kSuccess) << name;
    return handle;
  }
  StatusCode createEntry(Handle directory, const std::string& name, const char* password) {
    AttributeDescriptor block[] = {{kSelectorName, 4, const_cast<char*>(name.c_str())},
                                   {kSelectorPassword, 4, const_cast<char*>(password)}};
    return engine.CreateEntry(directory, kClassDirectoryEntry, password ? 2 : 1, block);
  }
  StatusCode setPassword(Handle directory, const char* name, const char* password) {
    AttributeDescriptor block{kSelectorPassword, 4, const_cast<char*>(password)};
    return engine.UpdateEntryAttributes(directory, 0, name, 1, &block);
  }
  StatusCode entryName(Handle book, const std::string& name, std::string* stored) {
    char row[1024];
    AttributeDescriptor block{kSelectorName, sizeof row, row};
    StatusCode status = engine.GetEntryAttributes(book, 0, name.c_str(), 1, &block);
    if (status == kSuccess) *stored = row;
    return status;
  }
  int64_t count(const char* sql) {
    Connection db(po.databaseFile().string());
    Statement select(db, sql);
    return select.step() ? select.columnInt(0) : -1;
  }
};

TEST_F(SecurityTest, NoPasswordOldOrNewIsStoredInClearAndEveryHashIsCurrentArgon2id) {
  // Every way a password reaches the post office: its creation, an entry
  // made with one, a password changed, and a sign-on that re-hashes one
  // stored with outdated settings.
  const std::string passwords[] = {"adminpw", "Carol-Old-4711", "Carol-New-0815", "Dave-Weak-2342"};
  Handle admin = signOn("admin", "adminpw");
  Handle directory = book(admin, "");
  ASSERT_EQ(createEntry(directory, "carol", passwords[1].c_str()), kSuccess);
  ASSERT_EQ(setPassword(directory, "carol", passwords[2].c_str()), kSuccess);
  int64_t dave = po.addUser("dave", "x");
  char weak[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(weak, passwords[3].data(), passwords[3].size(),
                                  crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN,
                                  crypto_pwhash_ALG_ARGON2ID13),
            0);
  {
    Connection db(po.databaseFile().string());
    DirectoryStore(db).setPasswordHash(dave, weak);
  }
  signOn("carol", passwords[2].c_str());
  signOn("dave", passwords[3].c_str());

  for (const auto& file : fs::recursive_directory_iterator(po.path())) {
    if (!file.is_regular_file()) continue;
    const std::string bytes = readFile(file.path());
    for (const std::string& password : passwords) {
      EXPECT_EQ(bytes.find(password), std::string::npos) << password << " in " << file.path();
    }
  }
  Connection db(po.databaseFile().string());
  Statement hashes(db, "SELECT name, password_hash FROM entries WHERE password_hash IS NOT NULL");
  int seen = 0;
  while (hashes.step()) {
    ++seen;
    const std::string hash = hashes.columnText(1);
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hashes.columnText(0) << ": " << hash;
    EXPECT_FALSE(passwordNeedsRehash(hash)) << hashes.columnText(0) << ": " << hash;
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(SecurityTest, HostileNamesAreKeptAndFoundAsDataNeverAsSql) {
  const std::string names[] = {
      "O'Brien",
      "'; DROP TABLE entries; --",
      "\"); DELETE FROM lists; --",
      "100%",
      "a_c",
      "back\\slash",
      "\xC0\x80lead",
      "mid\xC0\x80nul",
      "\xFF\xFE not UTF-8",
      "x' OR '1'='1",
      "*",
      "name'--",
  };
  const int64_t tables = count("SELECT count(*) FROM sqlite_master");
  Handle admin = signOn("admin", "adminpw");
  Handle directory = book(admin, "");
  Handle lists = book(admin, "PO_PUBLIC");
  // An entry and a list share no name: each list is the entry's name with
  // a prefix, and holds the entry.
  auto listOf = [](const std::string& name) { return "list " + name; };
  for (const std::string& name : names) {
    ASSERT_EQ(createEntry(directory, name, nullptr), kSuccess) << name;
    std::string list = listOf(name);
    AttributeDescriptor group{kSelectorName, 4, list.data()};
    ASSERT_EQ(engine.CreateEntry(lists, kClassMailingList, 1, &group), kSuccess) << name;
    EntityRecord member{};
    std::strcpy(member.name, name.c_str());
    EXPECT_EQ(engine.AddGroupMember(lists, 0, list.c_str(), &member), kSuccess) << name;
  }
  for (const std::string& name : names) {
    std::string stored;
    EXPECT_EQ(entryName(directory, name, &stored), kSuccess) << name;
    EXPECT_EQ(stored, name);
    EXPECT_EQ(entryName(lists, listOf(name), &stored), kSuccess) << name;
    EXPECT_EQ(stored, listOf(name));
  }
  // Patterns match nothing but themselves: "%", "_" and "*" are letters here.
  const char* strangers[] = {"%", "a%", "abc", "_", "100", "O'Brien'", "x"};
  for (const char* stranger : strangers) {
    std::string stored;
    EXPECT_EQ(entryName(directory, stranger, &stored), kNameNotFound) << stranger;
    EXPECT_EQ(entryName(lists, stranger, &stored), kNameNotFound) << stranger;
  }
  const int64_t entries = static_cast<int64_t>(std::size(names)) + 1;
  EXPECT_EQ(count("SELECT count(*) FROM entries"), entries);
  EXPECT_EQ(count("SELECT count(*) FROM lists"), static_cast<int64_t>(std::size(names)));
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master"), tables);

  for (const std::string& name : names) {
    EXPECT_EQ(engine.RemoveEntry(directory, 0, name.c_str()), kSuccess) << name;
    EXPECT_EQ(engine.RemoveEntry(lists, 0, listOf(name).c_str()), kSuccess) << name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM lists"), 0);
}

// What `postrix-po check` takes for a damaged hash: anything libsodium
// cannot read as an Argon2id hash, whatever its settings.
TEST(PasswordHashes, OnlyWellFormedArgon2idHashesPass) {
  const std::string good = hashPassword("secret");
  char weaker[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(weaker, "secret", 6, crypto_pwhash_OPSLIMIT_MIN,
                                  crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
            0);
  char argon2i[crypto_pwhash_STRBYTES];
  ASSERT_EQ(crypto_pwhash_str_alg(argon2i, "secret", 6, crypto_pwhash_argon2i_OPSLIMIT_INTERACTIVE,
                                  crypto_pwhash_argon2i_MEMLIMIT_INTERACTIVE,
                                  crypto_pwhash_ALG_ARGON2I13),
            0);
  std::string badParameter = good;
  badParameter.replace(badParameter.find("m="), 2, "m=x");
  std::string nulInside = good;
  nulInside[good.size() / 2] = '\0';
  const struct {
    const char* what;
    std::string hash;
    bool wellFormed;
  } cases[] = {
      {"a hash of the engine's settings", good, true},
      {"a hash of other settings", weaker, true},
      {"an Argon2i hash", argon2i, false},
      // libsodium reads this one: a tag of 30 bytes is Argon2 all the same.
      {"cut short by three characters", good.substr(0, good.size() - 3), false},
      {"cut short by twelve characters", good.substr(0, good.size() - 12), false},
      {"its salt cut short", good.substr(0, good.rfind('$') - 4) + good.substr(good.rfind('$')),
       false},
      {"cut in its settings", good.substr(0, 20), false},
      {"a parameter that is no number", badParameter, false},
      {"a NUL inside", nulInside, false},
      {"garbage after it", good + "$more", false},
      {"empty", "", false},
      {"a password in clear", "secret", false},
      {"too long for libsodium", "$argon2id$" + std::string(200, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWellFormedPasswordHash(c.hash), c.wellFormed) << c.what;
}

// The engine's SQL is constant text with bound parameters: each statement is
// prepared from a named constant or a literal (or a choice between two), in
// one place (Database.cpp), so no text from outside ever becomes SQL.
TEST(SqlSourceTest, NoSqlIsBuiltFromInput) {
  const fs::path root = POSTRIX_SOURCE_DIR;
  const std::regex sqlUse(
      R"((?:Statement\s+\w+\s*\(|Statement\s*\(|\bexecute\s*\()\s*(?:\w+\s*,\s*)?([^;{]*?)\)\s*;)");
  // A constant: a k-named constant or a literal, or a choice between two;
  // the declarations themselves pass the parameter sql.
  const std::string k = R"((k\w+|"[^"]*"))";
  const std::regex constant("^(" + k + "|[^?]+\\?\\s*" + k + "\\s*:\\s*" + k +
                            "|sql|(Connection& db, )?const char\\* sql|)$");
  const std::regex rawSqlite(
      R"(\bsqlite3_(prepare\w*|exec|get_table|mprintf|vmprintf|snprintf)\b)");
  int uses = 0;
  for (const char* folder : {"postoffice", "tools"}) {
    for (const auto& file : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = file.path().filename().string();
      if (!(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
      const std::string text = readFile(file.path());
      if (name != "Database.cpp") {
        EXPECT_FALSE(std::regex_search(text, rawSqlite))
            << file.path() << " reaches SQLite past Connection and Statement";
      }
      for (auto it = std::sregex_iterator(text.begin(), text.end(), sqlUse);
           it != std::sregex_iterator(); ++it) {
        ++uses;
        const std::string argument = (*it)[1];
        EXPECT_TRUE(std::regex_match(argument, constant))
            << file.path() << ": SQL from \"" << argument << "\", which is no constant";
      }
    }
  }
  EXPECT_GT(uses, 40) << "the scan no longer finds the engine's statements";
}

}  // namespace
}  // namespace postrix

// Signing on to a post office, and what a session tells about itself.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "postoffice/PostOfficeService.h"
#include "postoffice/engine/Password.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/Schema.h"
#include "service/Selectors.h"
#include "tests/support/EngineTest.h"

namespace postrix {
namespace {

namespace fs = std::filesystem;
using engine::passwordNeedsRehash;
using engine::verifyPassword;
using sqlite::Connection;
using sqlite::DirectoryStore;
using sqlite::kDatabaseFileName;
using sqlite::kSchemaVersion;
using testing::EngineTest;
using testing::TempFolder;

// The stream is flushed and closed on return, so the engine finds the complete bytes when it opens
// the file afterwards. Binary mode keeps them as given.
void writeFile(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

// The folder need not exist beforehand: the test that uses this passes a path it never created,
// and passes it again after deleting everything there.
void createPostOffice(const fs::path& directory, const std::string& administrator,
                      const std::string& password) {
  engine::PostOffice::create(directory.string(), administrator, password);
}

// Reads the raw bytes, so a search also covers database files that are not text. A file that
// cannot be opened reads as an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SignOnTest : public EngineTest {};

// Names match in any case but passwords do not: "ALICE" signs on, "Secret" fails. An entry without
// a password is not open to an empty one. The entry "remote" is tried with its correct password,
// so its type alone is the reason for the refusal.
TEST_F(SignOnTest, AnswersTheStatusOfEachWayItCanFail) {
  po.addUser("alice", "secret");
  po.addEntry("nopass", kTypeLocalUser);
  po.addEntry("remote", kTypePostOffice, "secret");
  struct Case {
    const char* what;
    const char* name;
    const char* password;
    StatusCode expected;
  } cases[] = {
      {"right password", "alice", "secret", kSuccess},
      {"name in another case", "ALICE", "secret", kSuccess},
      {"wrong password", "alice", "Secret", kIncorrectPassword},
      {"empty password", "alice", "", kIncorrectPassword},
      {"unknown name", "bob", "secret", kUnknownUser},
      {"empty name", "", "secret", kUnknownUser},
      {"entry without a password", "nopass", "", kIncorrectPassword},
      {"entry that is not a local user", "remote", "secret", kRemoteUserNoLocalAccess},
  };
  for (const Case& c : cases) {
    // 777 is a marker that a failing call must leave in place. On success the marker alone would
    // pass the test for non-zero, but closing the handle then shows that it is a real session.
    Handle session = 777;
    StatusCode status = openSession(c.name, c.password, &session);
    EXPECT_EQ(status, c.expected) << c.what;
    if (status == kSuccess) {
      EXPECT_NE(session, 0u) << c.what;
      EXPECT_EQ(engine.CloseSession(session), kSuccess) << c.what;
    } else {
      EXPECT_EQ(session, 777u) << c.what << ": output written on failure";
      EXPECT_EQ(lowWord(status), 1) << c.what << ": engine statuses carry low word 1";
    }
  }
}

// The status depends on how far the engine gets. Without a database file in the folder there is no
// post office; a file that is there but is not the engine's own database is inaccessible; a higher
// schema version is incompatible.
TEST_F(SignOnTest, RefusesPathsThatAreNoPostOffice) {
  TempFolder scratch;
  fs::create_directory(scratch.path() / "empty");
  fs::create_directory(scratch.path() / "other");
  writeFile(scratch.path() / "other" / "notes.txt", "not a post office");
  writeFile(scratch.path() / "file", "a plain file");
  fs::create_directory(scratch.path() / "damaged");
  // The file has the right name, but it lacks the header that every SQLite database begins with.
  writeFile(scratch.path() / "damaged" / kDatabaseFileName, std::string(4096, 'x'));
  fs::create_directory(scratch.path() / "foreign");
  {
    // This one is a valid SQLite database with a table that is not the engine's. The enclosing
    // block closes the connection before the engine opens the file.
    Connection db((scratch.path() / "foreign" / kDatabaseFileName).string(),
                  Connection::OpenMode::kCreateNew);
    db.execute("CREATE TABLE t(x)");
  }
  // One version past this engine's.
  po.execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion + 1)).c_str());
  struct Case {
    const char* what;
    std::string path;
    StatusCode expected;
  } cases[] = {
      {"missing folder", (scratch.path() / "missing").string(), kPostOfficeNotFound},
      {"empty path", "", kPostOfficeNotFound},
      {"a file", (scratch.path() / "file").string(), kPostOfficeNotFound},
      {"an empty folder", (scratch.path() / "empty").string(), kPostOfficeNotFound},
      {"a folder without a database", (scratch.path() / "other").string(), kPostOfficeNotFound},
      {"a damaged database", (scratch.path() / "damaged").string(), kDatabaseInaccessible},
      {"another program's database", (scratch.path() / "foreign").string(), kDatabaseInaccessible},
      {"a post office of a newer version", po.pathText(), kIncompatibleVersion},
  };
  for (const Case& c : cases) {
    Handle session = 777;
    // The name and password are right for the fixture's post office, so in the last case nothing
    // but the version can cause the refusal.
    StatusCode status = engine.OpenSession(c.path.c_str(), "admin", "adminpw", 100, 16, &session);
    EXPECT_EQ(status, c.expected) << c.what;
    EXPECT_EQ(session, 777u) << c.what;
  }
  // Looking was all: nothing was created in the folders that hold no post office.
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
  // SQLite can create a missing database file when it opens one, so a failed sign-on could
  // otherwise leave a file behind.
  EXPECT_TRUE(fs::is_empty(scratch.path() / "empty"));
}

// One argument is null at a time and the others are good, so each refusal can be put down to that
// argument. The handle's address is required as well.
TEST_F(SignOnTest, RefusesNullArguments) {
  Handle session = 0;
  EXPECT_EQ(engine.OpenSession(nullptr, "admin", "adminpw", 100, 16, &session), kBadParam);
  EXPECT_EQ(engine.OpenSession(po.pathText().c_str(), nullptr, "adminpw", 100, 16, &session),
            kBadParam);
  EXPECT_EQ(engine.OpenSession(po.pathText().c_str(), "admin", nullptr, 100, 16, &session),
            kBadParam);
  EXPECT_EQ(engine.OpenSession(po.pathText().c_str(), "admin", "adminpw", 100, 16, nullptr),
            kBadParam);
}

// The first session stays open while its post office is deleted and replaced. An engine that knew
// an open post office by its path alone would go on using the old one and accept the password
// "old".
TEST_F(SignOnTest, APostOfficeMadeAnewAtAnOpenPathIsNotServedFromTheOldOne) {
  TempFolder folder;
  const fs::path path = folder.path() / "po";
  createPostOffice(path, "admin", "old");
  Handle old = 0;
  ASSERT_EQ(engine.OpenSession(path.c_str(), "admin", "old", 100, 16, &old), kSuccess);
  fs::remove_all(path);
  createPostOffice(path, "admin", "new");
  Handle fresh = 0;
  EXPECT_EQ(engine.OpenSession(path.c_str(), "admin", "old", 100, 16, &fresh), kIncorrectPassword);
  EXPECT_EQ(engine.OpenSession(path.c_str(), "admin", "new", 100, 16, &fresh), kSuccess);
  EXPECT_EQ(engine.CloseSession(fresh), kSuccess);
  // The old session can still be closed, although the files it was opened on are gone.
  EXPECT_EQ(engine.CloseSession(old), kSuccess);
}

TEST_F(SignOnTest, StoresOnlyAnArgon2idHash) {
  const std::string password = "Correct-Horse-9137";
  // A long, unusual password makes a match in the files below telling; a short common word might
  // occur there by chance.
  po.addUser("alice", password);
  Handle session = signOn("alice", password);
  Connection db(po.databaseFile().string());
  auto entry = DirectoryStore(db).findByName("alice");
  ASSERT_TRUE(entry && entry->passwordHash);
  EXPECT_EQ(entry->passwordHash->rfind("$argon2id$", 0), 0u) << *entry->passwordHash;
  // Looks at everything directly in the folder, not just the database, since SQLite may keep
  // journal files beside it. The session is still open, so such files are included while they
  // exist.
  for (const auto& file : fs::directory_iterator(po.path())) {
    EXPECT_EQ(readFile(file.path()).find(password), std::string::npos) << file.path();
  }
  EXPECT_EQ(engine.CloseSession(session), kSuccess);
}

// A stored hash can be renewed only when the clear password is at hand, which is at sign-on. The
// user gets a hash with the lowest cost settings, and one successful sign-on must replace it.
TEST_F(SignOnTest, RehashesAPasswordStoredWithOutdatedSettings) {
  int64_t id = po.addUser("alice", "secret");
  char weak[crypto_pwhash_STRBYTES];
  // The hash string carries its own settings, so it still verifies although they are below the
  // engine's. 6 is the length of "secret" without its NUL.
  ASSERT_EQ(crypto_pwhash_str_alg(weak, "secret", 6, crypto_pwhash_OPSLIMIT_MIN,
                                  crypto_pwhash_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13),
            0);
  {
    Connection db(po.databaseFile().string());
    DirectoryStore(db).setPasswordHash(id, weak);
  }
  Handle session = signOn("alice", "secret");
  Connection db(po.databaseFile().string());
  auto entry = DirectoryStore(db).findById(id);
  ASSERT_TRUE(entry && entry->passwordHash);
  // The three checks belong together: the hash was replaced, the new one has current settings, and
  // it still stands for the same password.
  EXPECT_NE(*entry->passwordHash, weak);
  EXPECT_FALSE(passwordNeedsRehash(*entry->passwordHash));
  EXPECT_TRUE(verifyPassword(*entry->passwordHash, "secret"));
  EXPECT_EQ(engine.CloseSession(session), kSuccess);
}

class SessionInfoTest : public EngineTest {
 protected:
  // Session attribute 302 as the commands read it: 256 bytes.
  std::string administratorOf(Handle session) {
    char text[256];
    AttributeDescriptor descriptor{kSessionAdministrator, sizeof text, text};
    EXPECT_EQ(engine.GetSessionAttributes(session, 1, &descriptor), kSuccess);
    return text;
  }
  std::string entityNameOf(Handle session) {
    EntityRecord entity;
    EXPECT_EQ(engine.GetSessionEntity(session, &entity), kSuccess);
    return entity.name;
  }
};

// Whether a session is the administrator's is told by comparing its entity name with the
// administrator's name: equal for admin, different for alice. Both come back as stored, so signing
// on as "ADMIN" still gives "admin" and an exact comparison works.
TEST_F(SessionInfoTest, AdministratorTestHoldsOnlyForTheAdministrator) {
  po.addUser("alice", "secret");
  Handle admin = signOn("ADMIN", "adminpw");  // signed on in another case
  Handle alice = signOn("alice", "secret");
  EXPECT_EQ(entityNameOf(admin), "admin");
  EXPECT_EQ(administratorOf(admin), "admin");
  EXPECT_EQ(entityNameOf(alice), "alice");
  EXPECT_EQ(administratorOf(alice), "admin");
}

TEST_F(SessionInfoTest, EntityRecordHoldsTheNameAndZeroesTheRest) {
  Handle session = signOn("admin", "adminpw");
  EntityRecord entity;
  // Filling the record with 0xAB first makes any byte the engine leaves unwritten show up in the
  // comparison of the whole record.
  std::memset(&entity, 0xAB, sizeof entity);
  ASSERT_EQ(engine.GetSessionEntity(session, &entity), kSuccess);
  EntityRecord expected{};
  // Copies the 5 letters; the NUL after them comes from the zeroed record.
  std::memcpy(expected.name, "admin", 5);
  EXPECT_EQ(std::memcmp(&entity, &expected, sizeof entity), 0);
  EXPECT_EQ(engine.GetSessionEntity(session, nullptr), kBadParam);
}

TEST_F(SessionInfoTest, AttributesRefuseUnknownSelectorsAndShortBuffers) {
  Handle session = signOn("admin", "adminpw");
  char text[8];
  std::memset(text, '#', sizeof text);
  // The descriptor admits to 5 bytes of an array of 8, so a write past the stated size would land
  // in the array and change the marks.
  AttributeDescriptor shortBuffer{kSessionAdministrator, 5, text};  // "admin" needs 6
  EXPECT_EQ(engine.GetSessionAttributes(session, 1, &shortBuffer), kBufferTooSmall);
  EXPECT_EQ(std::string(text, sizeof text), "########") << "nothing written on failure";
  // The buffer has room for the name, so the selector is the only thing wrong here.
  AttributeDescriptor unknown{303, sizeof text, text};
  EXPECT_EQ(engine.GetSessionAttributes(session, 1, &unknown), kInvalidSelector);
  AttributeDescriptor nullAddress{kSessionAdministrator, 256, nullptr};
  EXPECT_EQ(engine.GetSessionAttributes(session, 1, &nullAddress), kBadParam);
  EXPECT_EQ(engine.GetSessionAttributes(session, 1, nullptr), kBadParam);
}

TEST_F(SessionInfoTest, OpensTheMailboxAndTheThreeAddressBooks) {
  Handle session = signOn("admin", "adminpw");
  Handle container = 0;
  EXPECT_EQ(engine.OpenMessageContainer(session, nullptr, &container), kSuccess);
  // A null name opens the mailbox, and any name given must exist. The failed call gets the same
  // variable and must not touch it, because the handle in it is closed at the end.
  EXPECT_EQ(engine.OpenMessageContainer(session, "Inbox", &container), kNameNotFound);
  for (const char* name : {"", "PO_PUBLIC", "PO_PRIVATE"}) {
    Handle book = 0;
    EXPECT_EQ(engine.OpenAddressBook(session, name, &book), kSuccess) << name;
    EXPECT_EQ(engine.CloseAddressBook(book), kSuccess) << name;
  }
  Handle book = 0;
  // Address book names are matched with their case, unlike user names. Null is a bad parameter
  // here, although it is accepted for the message container.
  EXPECT_EQ(engine.OpenAddressBook(session, "po_public", &book), kNameNotFound);
  EXPECT_EQ(engine.OpenAddressBook(session, "PO_OTHER", &book), kNameNotFound);
  EXPECT_EQ(engine.OpenAddressBook(session, nullptr, &book), kBadParam);
  EXPECT_EQ(engine.CloseMessageContainer(container), kSuccess);
}

TEST_F(SessionInfoTest, SessionOfARemovedUserAnswersUnknownUser) {
  po.addUser("alice", "secret");
  Handle session = signOn("alice", "secret");
  // Removes the user behind the session's back. The handle stays open, so the calls below must
  // look the user up again instead of relying on what was found at sign-on.
  po.execute("DELETE FROM entries WHERE name = 'alice'");
  EntityRecord entity;
  EXPECT_EQ(engine.GetSessionEntity(session, &entity), kUnknownUser);
  char text[256];
  AttributeDescriptor descriptor{kSessionAdministrator, sizeof text, text};
  EXPECT_EQ(engine.GetSessionAttributes(session, 1, &descriptor), kUnknownUser);
  Handle handle = 0;
  EXPECT_EQ(engine.OpenMessageContainer(session, nullptr, &handle), kUnknownUser);
  EXPECT_EQ(engine.OpenAddressBook(session, "", &handle), kUnknownUser);
  // A user of the same name added later is someone else.
  po.addUser("alice", "secret");
  // A session that looked its user up by name would find the new alice and succeed here.
  EXPECT_EQ(engine.GetSessionEntity(session, &entity), kUnknownUser);
  // Closing needs no user, so the handle can still be given back.
  EXPECT_EQ(engine.CloseSession(session), kSuccess);
}

}  // namespace
}  // namespace postrix

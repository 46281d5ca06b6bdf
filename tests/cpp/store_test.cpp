// The engine's storage layer: how SQLite is opened and its failures
// reported, making a post office, and the consistency check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SpaceReserve.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

namespace fs = std::filesystem;
using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using engine::kEntryTypeLocalUser;
using sqlite::checkConsistency;
using sqlite::checkSchema;
using sqlite::Connection;
using sqlite::DirectoryStore;
using sqlite::kDatabaseFileName;
using sqlite::SpaceReserve;
using sqlite::Statement;
using sqlite::Transaction;
using testing::TempFolder;
using testing::TempPostOffice;

// The condition body failed on, or nullopt when it succeeded.
std::optional<Errc> statusOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const EngineError& error) {
    return error.code();
  }
  return std::nullopt;
}

void createPostOffice(const fs::path& directory, const std::string& administrator,
                      const std::string& password) {
  engine::PostOffice::create(directory.string(), administrator, password);
}

TEST(Database, OpeningNeverCreatesAFile) {
  TempFolder folder;
  fs::path file = folder.path() / "missing.db";
  EXPECT_EQ(statusOf([&] { Connection db(file.string()); }), Errc::kDatabaseInaccessible);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  TempPostOffice po;
  Connection db(po.databaseFile().string());
  DirectoryStore directory(db);
  {
    Transaction tx(db);
    directory.setAdministrator("someone");
  }
  EXPECT_EQ(directory.administrator(), "admin");
  {
    Transaction tx(db);
    directory.setAdministrator("someone");
    tx.commit();
  }
  EXPECT_EQ(directory.administrator(), "someone");
  EXPECT_FALSE(db.inTransaction());
}

TEST(Database, SameStatementCanBeInUseTwiceAtOnce) {
  TempPostOffice po;
  po.addUser("alice", "a");
  Connection db(po.databaseFile().string());
  constexpr const char* kNames = "SELECT name FROM entries ORDER BY name";
  Statement outer(db, kNames);
  std::vector<std::string> pairs;
  while (outer.step()) {
    Statement inner(db, kNames);
    while (inner.step()) pairs.push_back(outer.columnText(0) + "/" + inner.columnText(0));
  }
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"admin/admin", "admin/alice", "alice/admin", "alice/alice"}));
}

TEST(Database, AWriterWaitsForAnotherInsteadOfFailing) {
  TempPostOffice po;
  Connection first(po.databaseFile().string());
  Connection second(po.databaseFile().string());
  auto holding = std::make_unique<Transaction>(first);
  DirectoryStore(first).setAdministrator("first");
  // The first writer commits a moment after the second has begun to wait.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holding->commit();
  });
  EXPECT_EQ(statusOf([&] {
              Transaction tx(second);
              DirectoryStore(second).setAdministrator("second");
              tx.commit();
            }),
            std::nullopt);
  release.join();
  EXPECT_EQ(DirectoryStore(first).administrator(), "second");
}

TEST(Database, MapsStorageFailuresToStatuses) {
  TempPostOffice po;
  Connection db(po.databaseFile().string());
  // A full disk, as SQLite sees one when the file may not grow.
  db.execute("PRAGMA max_page_count = 30");
  Statement grow(db, "INSERT INTO settings(key, value) VALUES ('filler', zeroblob(1000000))");
  EXPECT_EQ(statusOf([&] { grow.run(); }), Errc::kDiskFull);
  // A name taken in another case.
  EXPECT_EQ(statusOf([&] {
              DirectoryEntry entry;
              entry.name = "ADMIN";
              DirectoryStore(db).create(entry);
            }),
            Errc::kNameAlreadyPresent);
  EXPECT_EQ(statusOf([&] { db.execute("SELECT * FROM no_such_table"); }),
            Errc::kDatabaseInaccessible);
}

TEST(CreatePostOffice, RefusesBadNamesAndUsedFolders) {
  TempFolder folder;
  fs::create_directory(folder.path() / "used");
  std::ofstream(folder.path() / "used" / "file") << "x";
  TempPostOffice existing;
  struct Case {
    const char* what;
    fs::path directory;
    std::string administrator;
    Errc expected;
  } cases[] = {
      {"empty name", folder.path() / "a", "", Errc::kBadParam},
      {"256-byte name", folder.path() / "b", std::string(256, 'n'), Errc::kNameTooLong},
      {"folder that is not empty", folder.path() / "used", "admin", Errc::kNameAlreadyPresent},
      {"folder that holds a post office", existing.path(), "admin", Errc::kNameAlreadyPresent},
      {"path that is a file", folder.path() / "used" / "file", "admin", Errc::kNameAlreadyPresent},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf([&] { createPostOffice(c.directory, c.administrator, "pw"); }), c.expected)
        << c.what;
  }
  EXPECT_FALSE(fs::exists(folder.path() / "a"));
  EXPECT_FALSE(fs::exists(folder.path() / "b"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path() / "used"), {}), 1);
}

TEST(CreatePostOffice, MakesMissingFoldersAndAcceptsA255ByteName) {
  TempFolder folder;
  fs::path directory = folder.path() / "deep" / "po";
  const std::string name(255, 'n');
  createPostOffice(directory, name, "pw");
  // Only the database is left, under its own name, in WAL mode, with the
  // space reserve beside it.
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{kDatabaseFileName, SpaceReserve::kFileName}));
  Connection db((directory / kDatabaseFileName).string());
  checkSchema(db);
  Statement mode(db, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.columnText(0), "wal");
  DirectoryStore directoryStore(db);
  EXPECT_EQ(directoryStore.administrator(), name);
  auto entry = directoryStore.findByName(name);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, kEntryTypeLocalUser);
}

TEST(SpaceReserve, IsReleasedOnceAndMadeWholeAgain) {
  TempFolder folder;
  createPostOffice(folder.path() / "po", "admin", "pw");
  SpaceReserve reserve(folder.path() / "po");
  const fs::path file = folder.path() / "po" / SpaceReserve::kFileName;
  ASSERT_TRUE(reserve.whole());
  EXPECT_TRUE(reserve.release());
  EXPECT_EQ(fs::file_size(file), 0u);
  // Emptied already: a second release gives nothing back.
  EXPECT_FALSE(reserve.release());
  EXPECT_TRUE(reserve.restore());
  EXPECT_TRUE(reserve.whole());
  fs::remove(file);
  EXPECT_TRUE(reserve.restore());
  EXPECT_EQ(fs::file_size(file), SpaceReserve::kBytes);
}

// Whoever may write in the folder could put a link at the reserve's name:
// the engine, maybe running as root, must neither empty nor fill its target.
TEST(SpaceReserve, NeverFollowsALinkAtItsName) {
  TempFolder folder;
  createPostOffice(folder.path() / "po", "admin", "pw");
  const fs::path file = folder.path() / "po" / SpaceReserve::kFileName;
  const fs::path target = folder.path() / "precious";
  std::ofstream(target) << "keep me";
  fs::remove(file);
  fs::create_symlink(target, file);
  SpaceReserve reserve(folder.path() / "po");
  EXPECT_FALSE(reserve.release());
  EXPECT_FALSE(reserve.restore());
  EXPECT_FALSE(reserve.whole());
  EXPECT_EQ(fs::file_size(target), 7u);
}

TEST(Schema, OpeningAPostOfficeWithoutTheListingIndexAddsIt) {
  // A post office made before the directory's listing index existed.
  TempPostOffice po;
  const std::string file = po.databaseFile().string();
  const char* kPlan =
      "EXPLAIN QUERY PLAN SELECT id, name, type, tag_number, tag_text, comment FROM entries "
      "WHERE name > '' ORDER BY name";
  auto plan = [&] {
    Connection db(file);
    Statement explain(db, kPlan);
    std::string text;
    while (explain.step()) text += explain.columnText(3);
    return text;
  };
  EXPECT_NE(plan().find("COVERING INDEX entries_listing"), std::string::npos) << plan();
  Connection(file).execute("DROP INDEX entries_listing");
  ASSERT_EQ(plan().find("entries_listing"), std::string::npos);

  auto postOffice = engine::PostOffice::open(po.pathText());
  EXPECT_NE(plan().find("COVERING INDEX entries_listing"), std::string::npos) << plan();
  Connection db(file);
  EXPECT_EQ(checkConsistency(db), std::vector<std::string>{});
}

TEST(ConsistencyCheck, FindsNothingInAFreshPostOffice) {
  TempPostOffice po;
  Connection db(po.databaseFile().string());
  EXPECT_EQ(checkConsistency(db), std::vector<std::string>{});
}

TEST(ConsistencyCheck, ReportsEachBrokenRule) {
  // Each case breaks one rule of a fresh post office (with foreign keys off,
  // as a faulty writer might have had them) and names what must be reported.
  struct Case {
    const char* sql;
    const char* finding;
  } cases[] = {
      {"UPDATE settings SET value = 'ghost'", "the administrator 'ghost' is not in the directory"},
      {"UPDATE entries SET type = 273", "the administrator 'admin' is not a local user"},
      {"DELETE FROM settings", "no administrator is recorded"},
      {"INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 9, 1)",
       "message 1 refers to content 9, which does not exist"},
      // Adding a mailbox row counts a holder: 1 stored becomes 2.
      {"INSERT INTO contents(id, sender, subject, sent_at, holders) VALUES (5, 'a', 's', 0, 1);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1)",
       "content 5 counts 2 holders but 1 messages refer to it"},
      {"INSERT INTO contents(id, sender, subject, sent_at, holders) VALUES (5, 'a', 's', 0, 1)",
       "content 5 is held by no message (orphan)"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (42, 58, 5, 1)",
       "message 1 belongs to entry 42, which does not exist"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, folder_id, content_id, unread) "
       "VALUES (1, 256, 3, 5, 1)",
       "message 1 is in folder 3, which does not exist in its mailbox"},
      {"INSERT INTO blobs(id, size, file, holders) VALUES (7, 0, 'f7', 1)",
       "blob 7 is held by no item (orphan)"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO blobs(id, size, file) VALUES (7, 4, 'f7');"
       "INSERT INTO items VALUES (5, 0, 6, 'PO_FILE', 'f', 3, NULL, 7)",
       "item 0 of content 5 records 3 bytes but its blob 7 holds 4"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO items VALUES (5, 0, 62, 'PO_TEXT', '', 3, x'0000', NULL)",
       "item 0 of content 5 records 3 bytes but holds 2"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO items VALUES (5, 0, 6, 'PO_FILE', 'f', 3, NULL, 7)",
       "item 0 of content 5 refers to blob 7, which does not exist"},
      {"INSERT INTO lists(owner, name) VALUES (0, 'team');"
       "INSERT INTO members(list_id, name, entry_id) VALUES (1, 'ghost', 42)",
       "a member of mailing list 1 refers to entry 42, which does not exist"},
      {"INSERT INTO lists(owner, name) VALUES (0, 'team');"
       "INSERT INTO members(list_id, name, entry_id) VALUES (1, 'ADMIN', 1)",
       "member 1 of mailing list 1 is listed as 'ADMIN' but its entry is 'admin'"},
      {"INSERT INTO lists(owner, name) VALUES (0, 'team'), (1, 'mine');"
       "INSERT INTO members(list_id, name, sublist_id) VALUES (1, 'mine', 2)",
       "mailing list 1 has list 2 of another address book as a member"},
      {"INSERT INTO outbound(entry_id, address, content_id, queued_at) VALUES (1, 'x', 9, 0)",
       "outbound message 1 refers to content 9, which does not exist"},
  };
  for (const Case& c : cases) {
    TempPostOffice po;
    {
      Connection raw(po.databaseFile().string());
      raw.execute("PRAGMA foreign_keys = OFF");
      raw.execute(c.sql);
    }
    Connection db(po.databaseFile().string());
    EXPECT_EQ(checkConsistency(db), std::vector<std::string>{c.finding}) << c.sql;
  }
}

}  // namespace
}  // namespace postrix

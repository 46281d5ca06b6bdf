// The engine's storage layer: how SQLite is opened and its failures
// reported, making a post office, and the consistency check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/Address.h"
#include "postoffice/engine/Draft.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/FolderView.h"
#include "postoffice/engine/Mailbox.h"
#include "postoffice/engine/Outbound.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Session.h"
#include "postoffice/sqlite/ConsistencyCheck.h"
#include "postoffice/sqlite/Database.h"
#include "postoffice/sqlite/DirectoryStore.h"
#include "postoffice/sqlite/ListStore.h"
#include "postoffice/sqlite/MailStore.h"
#include "postoffice/sqlite/QueueStore.h"
#include "postoffice/sqlite/Schema.h"
#include "postoffice/sqlite/SpaceReserve.h"
#include "postoffice/sqlite/SqliteStore.h"
#include "postoffice/store/Store.h"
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
using sqlite::schemaNeedsUpgrade;
using sqlite::schemaVersion;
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

// The engine's connection to a post office, with the SQLite connection it
// runs on at hand for the tests of the SQLite store.
struct OpenPostOffice {
  std::unique_ptr<engine::PostOffice> engine;
  Connection& db() { return dynamic_cast<sqlite::SqliteStore&>(engine->store()).connection(); }
};
struct PostOffice {
  static std::unique_ptr<OpenPostOffice> open(const std::string& path) {
    return std::make_unique<OpenPostOffice>(OpenPostOffice{engine::PostOffice::open(path)});
  }
};

std::vector<engine::QueuedMessage> listOutbound(Connection& db) {
  return sqlite::QueueStore(db).list();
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

// What a session found of the directory holds across its own sends: the
// directory mark stays while this connection's commits leave the directory
// alone, and moves with another connection's (the contract test has the
// rest).
TEST(SqliteStore, TheDirectoryMarkHoldsAcrossThisConnectionsOwnSends) {
  TempPostOffice po;
  auto store = store::open(store::locate(po.pathText()));
  auto other = store::open(store::locate(po.pathText()));
  const int64_t admin = store->directory().administratorId();
  auto send = [&](store::Store& through) {
    through.write([&] {
      const int64_t content = through.mail().addContent({admin, "admin", "s", 1700000000});
      through.mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
      through.mail().deliver(admin, engine::Place::kInbox, content, true);
      through.mail().deliver(admin, engine::Place::kLog, content, false);
    });
  };
  const engine::ChangeMark directory = store->directoryMark();
  for (int i = 0; i < 3; ++i) {
    const engine::ChangeMark all = store->changeMark();
    send(*store);
    EXPECT_FALSE(all.matches(store->changeMark())) << "send " << i;
    EXPECT_TRUE(directory.matches(store->directoryMark())) << "send " << i;
  }
  // Removing the newest message (the last send's log copy) keeps its id in
  // settings: that is counted.
  store->write([&] {
    auto listed = store->mail().listMessages(admin, engine::Place::kLog, 0, 0, 10, 10);
    ASSERT_FALSE(listed.empty());
    store->mail().remove(admin, listed.back().id);
  });
  EXPECT_FALSE(directory.matches(store->directoryMark()));
  const engine::ChangeMark again = store->directoryMark();
  send(*other);
  send(*store);
  EXPECT_FALSE(again.matches(store->directoryMark())) << "another connection's send between";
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

  auto postOffice = PostOffice::open(po.pathText());
  EXPECT_NE(plan().find("COVERING INDEX entries_listing"), std::string::npos) << plan();
  EXPECT_EQ(checkConsistency(postOffice->db()), std::vector<std::string>{});
}

TEST(ConsistencyCheck, FindsNothingInAFreshPostOffice) {
  TempPostOffice po;
  Connection db(po.databaseFile().string());
  EXPECT_EQ(checkConsistency(db), std::vector<std::string>{});
}

TEST(ConsistencyCheck, ReportsModseqsAndVanishedUidsThatBreakTheRules) {
  constexpr const char* kMessage =
      "INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
      "INSERT INTO mailbox(owner, category, content_id, unread, uid) VALUES (1, 58, 5, 1, 1);";
  const struct {
    std::string sql;
    std::vector<std::string> findings;
  } cases[] = {
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread, uid, modseq) "
       "VALUES (1, 58, 5, 1, 1, -1)",
       {"message 1 has no modseq"}},
      {std::string(kMessage) + "INSERT INTO vanished VALUES (1, 58, 0, 5, 1)",
       {"UID 1 vanished from a place of entry 1 yet message 1 holds it"}},
      {"INSERT INTO vanished VALUES (1, 58, 0, 2, 7)",
       {"UID 7 vanished from a place of entry 1 that never gave it"}},
      {"INSERT INTO uid_places(owner, category, folder_id, last_uid) VALUES (42, 58, 0, 3);"
       "INSERT INTO vanished VALUES (42, 58, 0, 2, 1)",
       {"vanished UIDs are kept for entry 42, which does not exist"}},
      {"INSERT INTO uid_places(owner, category, folder_id, last_uid) VALUES (1, 256, 3, 5);"
       "INSERT INTO vanished VALUES (1, 256, 3, 2, 4)",
       {"vanished UIDs are kept for folder 3, which does not exist in its mailbox"}},
  };
  for (const auto& c : cases) {
    TempPostOffice po;
    {
      Connection raw(po.databaseFile().string());
      raw.execute("PRAGMA foreign_keys = OFF");
      raw.execute(c.sql.c_str());
    }
    Connection db(po.databaseFile().string());
    EXPECT_EQ(checkConsistency(db), c.findings) << c.sql;
  }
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
       "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) VALUES (5, "
       "0, 6, 'PO_FILE', 'f', 3, NULL, 7)",
       "item 0 of content 5 records 3 bytes but its blob 7 holds 4"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) VALUES (5, "
       "0, 62, 'PO_TEXT', '', 3, x'0000', NULL)",
       "item 0 of content 5 records 3 bytes but holds 2"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) VALUES (5, "
       "0, 6, 'PO_FILE', 'f', 3, NULL, 7)",
       "item 0 of content 5 refers to blob 7, which does not exist"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO first_items VALUES (5, 62, 'PO_TEXT', '', 3, x'0000')",
       "item 0 of content 5 records 3 bytes but holds 2"},
      {"INSERT INTO contents(id, sender, subject, sent_at) VALUES (5, 'a', 's', 0);"
       "INSERT INTO mailbox(owner, category, content_id, unread) VALUES (1, 58, 5, 1);"
       "INSERT INTO first_items VALUES (5, 62, 'PO_TEXT', '', 2, x'0000');"
       "INSERT INTO items(content_id, seq, class, type_name, name, size, data, blob_id) VALUES (5, "
       "0, 62, 'PO_TEXT', '', 2, x'0000', NULL)",
       "item 0 of content 5 is stored twice"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team');"
       "INSERT INTO members(list_id, name, entry_id, name_key) VALUES (1, 'ghost', 42, 'ghost')",
       "a member of mailing list 1 refers to entry 42, which does not exist"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team');"
       "INSERT INTO members(list_id, name, entry_id, name_key) VALUES (1, 'ADMIN', 1, 'admin')",
       "member 1 of mailing list 1 is listed as 'ADMIN' but its entry is 'admin'"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team'), (1, 'mine', 'mine');"
       "INSERT INTO members(list_id, name, sublist_id, name_key) VALUES (1, 'mine', 2, 'mine')",
       "mailing list 1 has list 2 of another address book as a member"},
      {"INSERT INTO outbound(entry_id, recipient, address, content_id, queued_at) "
       "VALUES (1, 'admin', 'x', 9, 0)",
       "outbound message 1 refers to content 9, which does not exist"},
      // A damaged hash locks its user out: libsodium reads none of these.
      {"UPDATE entries SET password_hash = substr(password_hash, 1, 30)",
       "the password hash of 'admin' is damaged (not a well-formed Argon2id hash): the user "
       "cannot sign on until a new password is set"},
      // One name, one thing: pairs that a post office of version 1 may hold.
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'ADMIN', 'admin')",
       "the directory entry 'admin' and the public mailing list 'ADMIN' have the same name"},
      {"INSERT INTO entries(name, name_key) VALUES ('ÅSA', 'åsa'), ('åsa', 'åsa')",
       "the directory entry 'ÅSA' and the directory entry 'åsa' have the same name"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'Team', 'team'), (1, 'team', 'team')",
       "the public mailing list 'Team' and the mailing list 'team' of 'admin' have the same "
       "name"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (1, 'Ærø', 'ærø'), (1, 'æRØ', 'ærø')",
       "the mailing list 'Ærø' of 'admin' and the mailing list 'æRØ' of 'admin' have the same "
       "name"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (1, 'Admin', 'admin')",
       "the directory entry 'admin' and the mailing list 'Admin' of 'admin' have the same name"},
      {"INSERT INTO folders(owner, name, name_key) VALUES (1, 'Ærø', 'ærø'), (1, 'æRØ', 'ærø')",
       "the folders 'Ærø' and 'æRØ' of 'admin' have the same name"},
      // A key that is not its name's folding hides the row from lookups.
      {"INSERT INTO entries(name, name_key) VALUES ('bob', 'Bob')",
       "entry 2 ('bob') has the name key 'Bob', not 'bob'"},
      {"INSERT INTO folders(owner, name) VALUES (1, 'Inbox2')",
       "folder 1 ('Inbox2') has the name key '', not 'inbox2'"},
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

TEST(ConsistencyCheck, ReportsEachBrokenRuleOfAddresses) {
  // As above, each case breaks one rule of a fresh post office, whose
  // administrator has the address 'admin'; the engine's check reports it.
  struct Case {
    const char* sql;
    const char* finding;
  } cases[] = {
      {"DELETE FROM addresses", "the local user 'admin' has no address"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team')",
       "the public mailing list 'team' has no address"},
      {"INSERT INTO addresses(local_part, kind, entry_id) VALUES ('ghost', 1, 42)",
       "the address 'ghost' belongs to entry 42, which does not exist"},
      {"INSERT INTO addresses(local_part, kind, list_id) VALUES ('ghosts', 0, 42)",
       "the address 'ghosts' belongs to mailing list 42, which does not exist"},
      {"DROP INDEX addresses_primary_of_entry;"
       "INSERT INTO addresses(local_part, kind, entry_id) VALUES ('boss', 0, 1)",
       "'admin' has 2 primary addresses"},
      {"INSERT INTO addresses(local_part, kind, entry_id) VALUES ('boss', 7, 1)",
       "the address 'boss' has kind 7, which is neither primary nor alias"},
      {"UPDATE addresses SET local_part = 'ad min'",
       "the address 'ad min' of 'admin' is not a valid local part"},
      {"INSERT INTO entries(name, type, name_key) VALUES ('relay', 259, 'relay');"
       "INSERT INTO addresses(local_part, kind, entry_id) VALUES ('relay', 0, 2)",
       "the address 'relay' belongs to 'relay', which is not a local user"},
      {"INSERT INTO lists(owner, name, name_key) VALUES (1, 'mine', 'mine');"
       "INSERT INTO addresses(local_part, kind, list_id) VALUES ('mine', 0, 1)",
       "the address 'mine' belongs to the private mailing list 'mine'"},
      {"DELETE FROM settings WHERE key = 'mail_domain'", "the post office has no mail domain"},
      {"UPDATE settings SET value = 'mail_host' WHERE key = 'mail_domain'",
       "the mail domain 'mail_host' is not a valid domain"},
  };
  for (const Case& c : cases) {
    TempPostOffice po;
    {
      Connection raw(po.databaseFile().string());
      raw.execute("PRAGMA foreign_keys = OFF");
      raw.execute(c.sql);
    }
    EXPECT_EQ(PostOffice::open(po.pathText())->engine->check().findings,
              std::vector<std::string>{c.finding})
        << c.sql;
  }
}

TEST(ConsistencyCheck, PrivateListsOfTwoUsersMayShareAName) {
  // Neither user can see or address the other's lists.
  TempPostOffice po;
  po.addUser("bob", "bobpw");
  po.execute(
      "INSERT INTO lists(owner, name, name_key) VALUES (1, 'pals', 'pals'), "
      "((SELECT id FROM entries WHERE name = 'bob'), 'Pals', 'pals')");
  Connection db(po.databaseFile().string());
  EXPECT_EQ(checkConsistency(db), std::vector<std::string>{});
}

// One value per line for what makes up a schema: each table's columns, each
// index's table, columns and uniqueness, each foreign key, each trigger.
std::vector<std::string> describeSchema(Connection& db) {
  const char* kDescribe =
      "SELECT 'table ' || m.name || ': ' || (SELECT group_concat(p.name || ' ' || p.type || ' ' "
      "|| p.\"notnull\" || ' ' || coalesce(p.dflt_value, '-') || ' ' || p.pk, ', ') "
      "FROM pragma_table_info(m.name) p) FROM sqlite_schema m WHERE m.type = 'table' "
      "UNION ALL SELECT 'index ' || m.name || ' on ' || m.tbl_name || ': ' || "
      "(SELECT group_concat(i.name, ', ') FROM pragma_index_info(m.name) i) || ' unique ' || "
      "(SELECT l.\"unique\" || ' partial ' || l.partial FROM pragma_index_list(m.tbl_name) l "
      "WHERE l.name = m.name) FROM sqlite_schema m WHERE m.type = 'index' "
      "UNION ALL SELECT 'foreign key of ' || m.name || ': ' || f.\"from\" || ' to ' || "
      "f.\"table\" || '.' || coalesce(f.\"to\", '') || ' on delete ' || f.on_delete "
      "FROM sqlite_schema m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
      "UNION ALL SELECT 'trigger ' || name || ' on ' || tbl_name || ': ' || sql "
      "FROM sqlite_schema WHERE type = 'trigger'";
  Statement describe(db, kDescribe);
  std::vector<std::string> lines;
  while (describe.step()) lines.push_back(describe.columnText(0));
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string oneText(Connection& db, const char* sql) {
  Statement select(db, sql);
  return select.step() ? select.columnText(0) : "(no row)";
}

// tests/support/postoffice-v1.sql: the pairs that version 1 allowed.
const std::vector<std::string> kVersion1Pairs = {
    "the directory entry 'carol' and the public mailing list 'CAROL' have the same name",
    "the directory entry 'åsa' and the directory entry 'ÅSA' have the same name",
    "the folders 'Åsa' and 'åsa' of 'alice' have the same name",
};

// Every address as "local-part:holder", in order of id.
constexpr const char* kAddressesById =
    "SELECT group_concat(a.local_part || ':' || coalesce(e.name, l.name), ' ') FROM "
    "(SELECT * FROM addresses ORDER BY id) a LEFT JOIN entries e ON e.id = a.entry_id "
    "LEFT JOIN lists l ON l.id = a.list_id";

// Turns a new post office into one of schema version 2, as that version
// made it: version 3 only added the addresses table and the mail domain.
void makeVersion2(TempPostOffice& po) {
  po.execute(
      "DROP TABLE addresses; DELETE FROM settings WHERE key = 'mail_domain';"
      "DELETE FROM sqlite_sequence WHERE name = 'addresses'; PRAGMA user_version = 2;");
}

TEST(SchemaUpgrade, AVersion2PostOfficeGetsTheHostsDomainAndAnAddressForEachUserAndList) {
  TempPostOffice po;
  po.addEntry("Jane Smith", kEntryTypeLocalUser);
  makeVersion2(po);
  // What version 2 made, in an order that shows how clashes are numbered.
  po.execute(
      "INSERT INTO entries(id, name, type, tag_text, name_key) VALUES "
      "(3, 'relay', 259, 'SMTP:jane.smith@example.org', 'relay'), "
      "(4, 'jane.smith', 45, '', 'jane.smith'), (5, 'Åsa', 45, '', 'åsa'), "
      "(6, '@@@', 45, '', '@@@');"
      "INSERT INTO lists(id, owner, name, name_key) VALUES (1, 2, 'friends', 'friends'), "
      "(2, 0, 'JANE SMITH.', 'jane smith.'), (3, 0, 'Team', 'team');");
  {
    Connection db(po.databaseFile().string());
    ASSERT_EQ(schemaVersion(db), 2);
    EXPECT_TRUE(schemaNeedsUpgrade(db));
    EXPECT_EQ(checkConsistency(db), std::vector<std::string>{}) << "read as version 2";
  }
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_EQ(oneText(db, kAddressesById),
            "admin:admin jane.smith:Jane Smith jane.smith2:jane.smith asa:Åsa user1:@@@ "
            "jane.smith3:JANE SMITH. team:Team");
  const std::string host = message::hostName();
  ASSERT_TRUE(message::isValidDomain(host)) << "this host's name is no domain: " << host;
  EXPECT_EQ(oneText(db, "SELECT value FROM settings WHERE key = 'mail_domain'"), host);
  EXPECT_EQ(postOffice->engine->check().findings, std::vector<std::string>{});
}

TEST(SchemaUpgrade, AnUpgradeThatFailsLeavesTheOldVersionWhole) {
  // A table in the way of version 3's fails the last step; the upgrade from
  // version 1 is one transaction, so version 2's step is undone with it.
  TempPostOffice po(TempPostOffice::kVersion1);
  po.execute("CREATE TABLE addresses (x)");
  EXPECT_EQ(statusOf([&] { PostOffice::open(po.pathText()); }), Errc::kDatabaseInaccessible);
  Connection db(po.databaseFile().string());
  EXPECT_EQ(schemaVersion(db), 1);
  EXPECT_EQ(
      oneText(db, "SELECT count(*) FROM pragma_table_info('entries') WHERE name = 'name_key'"),
      "0");
  EXPECT_EQ(oneText(db, "SELECT count(*) FROM outbound"), "2");
}

TEST(SchemaUpgrade, AVersion1PostOfficeIsReadAsItIsAndUpgradedWhenOpened) {
  TempPostOffice po(TempPostOffice::kVersion1);
  const char* kHolders =
      "SELECT group_concat(id || ':' || holders, ' ') FROM (SELECT * FROM contents ORDER BY id)";
  std::string holders;
  {
    // Read without an upgrade, as a process that may only read does.
    Connection db(po.databaseFile().string());
    EXPECT_EQ(schemaVersion(db), 1);
    EXPECT_TRUE(schemaNeedsUpgrade(db));
    EXPECT_EQ(checkConsistency(db), kVersion1Pairs);
    auto queue = listOutbound(db);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].recipient, "relay");
    EXPECT_FALSE(queue[0].entryRemoved);
    holders = oneText(db, kHolders);
    EXPECT_EQ(schemaVersion(db), 1) << "reading wrote";
  }

  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_FALSE(schemaNeedsUpgrade(db));
  EXPECT_EQ(oneText(db, "PRAGMA foreign_keys"), "1") << "foreign keys stayed off";
  // Every name got its key; names stay as they were typed.
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(name || '=' || name_key, ' ') FROM "
                    "(SELECT name, name_key FROM entries ORDER BY id)"),
            "postmaster=postmaster alice=alice carol=carol åsa=åsa ÅSA=åsa relay=relay");
  EXPECT_EQ(
      oneText(db,
              "SELECT group_concat(name_key, ' ') FROM (SELECT name_key FROM lists ORDER BY id)"),
      "carol staff friends");
  EXPECT_EQ(
      oneText(db,
              "SELECT group_concat(name_key, ' ') FROM (SELECT name_key FROM members ORDER BY id)"),
      "alice relay åsa åsa");
  EXPECT_EQ(
      oneText(db,
              "SELECT group_concat(name_key, ' ') FROM (SELECT name_key FROM folders ORDER BY id)"),
      "åsa åsa");
  // The queue keeps its rows, their holds on their contents and its ids.
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(id || ':' || entry_id || ':' || recipient || ':' || "
                    "address, ' ') FROM (SELECT * FROM outbound ORDER BY id)"),
            "1:6:relay:smtp:ops@example.org 2:6:relay:smtp:ops@example.org");
  EXPECT_EQ(oneText(db, kHolders), holders);
  EXPECT_EQ(oneText(db, "SELECT seq FROM sqlite_sequence WHERE name = 'outbound'"), "5");
  // The pairs stay for the check to report; each name of a pair is found as
  // version 1 found it (the one equal letter case aside in ASCII).
  EXPECT_EQ(checkConsistency(db), kVersion1Pairs);
  DirectoryStore directory(db);
  EXPECT_EQ(directory.findByName("åSA")->id, 4);
  EXPECT_EQ(directory.findByName("Åsa")->id, 5);
  EXPECT_EQ(directory.findByName("ÅSA")->id, 5);

  // Version 3: every local user and public list has its derived address,
  // clashes numbered in order of id (users first); the gateway and the
  // private list have none.
  EXPECT_EQ(oneText(db, kAddressesById),
            "postmaster:postmaster alice:alice carol:carol asa:åsa asa2:ÅSA carol2:CAROL "
            "staff:staff");

  // And it works as version 2: the removed gateway's mail stays queued.
  {
    Transaction tx(db);
    directory.remove(directory.findByName("relay")->id);
    tx.commit();
  }
  auto queue = listOutbound(db);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[1].recipient, "relay");
  EXPECT_EQ(queue[1].address, "smtp:ops@example.org");
  EXPECT_TRUE(queue[1].entryRemoved);
  EXPECT_EQ(oneText(db, kHolders), holders);
  EXPECT_EQ(checkConsistency(db), kVersion1Pairs);
}

TEST(SchemaUpgrade, MessageIdsGoOnAboveTheHighestVersion1EverGave) {
  TempPostOffice po(TempPostOffice::kVersion1);
  {
    // Its newest messages were removed: ids went up to 20, the rows to 9.
    Connection db(po.databaseFile().string());
    db.execute("UPDATE sqlite_sequence SET seq = 20 WHERE name = 'mailbox'");
  }
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(oneText(db, "SELECT count(*) FROM sqlite_sequence WHERE name = 'mailbox'"), "0");
  EXPECT_EQ(oneText(db, "SELECT value FROM settings WHERE key = 'last_message_id'"), "20");
  sqlite::MailStore mail(db, po.path());
  Transaction tx(db);
  EXPECT_EQ(mail.deliver(1, engine::Place::kInbox, 1, true), 21);
}

// Turns a new post office into one of schema version 12, as that version
// made it: version 13 numbered rows added without their UID or modseq
// through mailbox_unnumbered, where version 12 ran two triggers of its own
// for every row, and version 14 added the contents' item counts.
void makeVersion12(TempPostOffice& po) {
  po.execute(
      "DROP TRIGGER mailbox_arrives_unnumbered; DROP VIEW mailbox_unnumbered;"
      "CREATE TRIGGER mailbox_gives_uid AFTER INSERT ON mailbox WHEN NEW.uid = 0 BEGIN "
      "UPDATE mailbox SET uid = 1 + max(coalesce((SELECT uid FROM mailbox WHERE owner = "
      "NEW.owner AND category = NEW.category AND folder_id IS NEW.folder_id AND id <> NEW.id "
      "ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT last_uid FROM uid_places WHERE owner = "
      "NEW.owner AND category = NEW.category AND folder_id = coalesce(NEW.folder_id, 0)), 0)) "
      "WHERE id = NEW.id; END;"
      "CREATE TRIGGER mailbox_gives_modseq AFTER INSERT ON mailbox WHEN NEW.modseq = 0 BEGIN "
      "UPDATE mailbox SET modseq = 1 + max(coalesce((SELECT coalesce(changed_modseq, modseq) "
      "FROM mailbox WHERE owner = NEW.owner AND category = NEW.category AND folder_id IS "
      "NEW.folder_id ORDER BY id DESC LIMIT 1), 0), coalesce((SELECT max(changed_modseq) FROM "
      "mailbox WHERE owner = NEW.owner AND category = NEW.category AND folder_id IS "
      "NEW.folder_id AND changed_modseq IS NOT NULL), 0), coalesce((SELECT max(modseq) FROM "
      "vanished WHERE owner = NEW.owner AND category = NEW.category AND folder_id = "
      "coalesce(NEW.folder_id, 0)), 0), 1) WHERE id = NEW.id; END;"
      "ALTER TABLE contents DROP COLUMN item_count; PRAGMA user_version = 12;");
}

// Turns a new post office into one of schema version 8, as that version
// made it: version 12 added vanished_floors and its triggers.
void makeVersion8(TempPostOffice& po) {
  makeVersion12(po);
  po.execute(
      "DROP TRIGGER vanished_keeps_span; DROP TRIGGER entry_forgets_vanished_floors;"
      "DROP TABLE vanished_floors; PRAGMA user_version = 8;");
}

// Turns a new post office into one of schema version 5, as that version
// made it: version 6 added the modseqs of mailbox rows (and the listing
// index with them), mailbox_changes, vanished and their triggers; version 7
// the relay's state of queued mail (four columns of outbound and their
// index); version 8 the lists' posting setting.
void makeVersion5(TempPostOffice& po) {
  makeVersion8(po);
  po.execute(
      "DROP TRIGGER mailbox_gives_modseq; DROP TRIGGER mailbox_flags_modseq;"
      "DROP TRIGGER mailbox_move_modseq; DROP TRIGGER mailbox_removal_modseq;"
      "DROP TRIGGER entry_forgets_vanished; DROP TABLE vanished;"
      "DROP INDEX mailbox_changes; DROP INDEX mailbox_listing;"
      "CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, "
      "content_id, uid, flags);"
      "ALTER TABLE mailbox DROP COLUMN changed_modseq; ALTER TABLE mailbox DROP COLUMN modseq;"
      "DROP INDEX outbound_by_next_attempt; ALTER TABLE outbound DROP COLUMN attempts;"
      "ALTER TABLE outbound DROP COLUMN last_attempt_at;"
      "ALTER TABLE outbound DROP COLUMN next_attempt_at;"
      "ALTER TABLE outbound DROP COLUMN last_error; ALTER TABLE lists DROP COLUMN posting;"
      "PRAGMA user_version = 5;");
}

// Turns a new post office into one of schema version 4, as that version
// made it: version 5 added the UIDs, IMAP flags and keywords of mailbox rows
// (and the listing index with them), uid_places and subscriptions.
void makeVersion4(TempPostOffice& po) {
  makeVersion5(po);
  po.execute(
      "DROP TRIGGER mailbox_gives_uid; DROP TRIGGER mailbox_keeps_last_uid;"
      "DROP TRIGGER mailbox_move_keeps_last_uid;"
      "DROP TABLE uid_places; DROP TABLE subscriptions; DROP INDEX mailbox_listing;"
      "CREATE INDEX mailbox_listing ON mailbox(owner, category, folder_id, id, unread, "
      "content_id);"
      "ALTER TABLE mailbox DROP COLUMN keywords; ALTER TABLE mailbox DROP COLUMN flags;"
      "ALTER TABLE mailbox DROP COLUMN uid; PRAGMA user_version = 4;");
}

// Turns a new post office into one of schema version 3, as that version
// made it: version 4 only added the columns of mail taken in and their index.
void makeVersion3(TempPostOffice& po) {
  makeVersion4(po);
  po.execute(
      "DROP INDEX mailbox_by_digest; ALTER TABLE mailbox DROP COLUMN digest;"
      "ALTER TABLE contents DROP COLUMN part_map; ALTER TABLE contents DROP COLUMN view;"
      "ALTER TABLE contents DROP COLUMN received_at; PRAGMA user_version = 3;");
}

TEST(SchemaUpgrade, AVersion5PostOfficeKeepsItsQueueAndGetsTheRelaysState) {
  TempPostOffice fresh;
  TempPostOffice old;
  old.addUser("alice", "pw");
  old.addUser("bob", "pw");
  {
    auto postOffice = engine::PostOffice::open(old.pathText());
    engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
    engine::Draft draft(alice);
    draft.addRecipient("bob");
    draft.setSubject("Out");
    draft.send();
  }
  makeVersion5(old);
  // Mail version 5 queued for an address outside.
  old.execute(
      "INSERT INTO outbound(entry_id, recipient, address, content_id, queued_at) "
      "SELECT NULL, 'SMTP:jane@example.net', 'SMTP:jane@example.net', content_id, 1700000000 "
      "FROM mailbox WHERE category = 58");
  {
    Connection db(old.databaseFile().string());
    sqlite::QueueStore queue(db);
    Transaction tx(db);
    const auto rows = queue.list();
    ASSERT_EQ(rows.size(), 1u) << "read as version 5";
    EXPECT_EQ(rows[0].attempts, 0);
  }
  auto postOffice = PostOffice::open(old.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));

  engine::PostOffice& engine = *postOffice->engine;
  auto due = engine::dueOutbound(engine, 1700000001);
  ASSERT_EQ(due.size(), 1u);
  ASSERT_EQ(due[0].recipients.size(), 1u);
  EXPECT_EQ(due[0].recipients[0].address, "jane@example.net");
  EXPECT_TRUE(due[0].senderAddress.starts_with("alice@")) << due[0].senderAddress;
  EXPECT_GT(due[0].size, 0u);
  engine::outboundDeferred(engine, {due[0].recipients[0].id}, 1700000001, 1700000300,
                           "451 4.4.1 later");
  EXPECT_TRUE(engine::dueOutbound(engine, 1700000299).empty());
  EXPECT_EQ(engine::nextOutboundAttempt(engine), 1700000300);
  const auto listed = engine.outboundQueue();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].attempts, 1);
  EXPECT_EQ(listed[0].lastAttemptAt, 1700000001);
  EXPECT_EQ(listed[0].lastError, "451 4.4.1 later");
  EXPECT_TRUE(engine.check().findings.empty());
  // Delivered: the row goes, and its content stays with bob's and alice's copies.
  engine::outboundDelivered(engine, {listed[0].id});
  EXPECT_TRUE(engine.outboundQueue().empty());
  EXPECT_EQ(engine::nextOutboundAttempt(engine), std::nullopt);
  EXPECT_TRUE(engine.check().findings.empty());
}

TEST(SchemaUpgrade, AVersion3PostOfficeKeepsItsMailAndGetsTheColumnsOfMailTakenIn) {
  TempPostOffice fresh;
  TempPostOffice old;
  makeVersion3(old);
  // A message as version 3 stored it: a content with its standard form.
  old.execute(
      "INSERT INTO contents(id, sender_id, sender, subject, sent_at, message_id, skeleton, "
      "standard_size) VALUES (7, 1, 'admin', 'Hi', 1700000000, '<7.x@example.org>', x'00', 42);"
      "INSERT INTO first_items(content_id, class, type_name, name, size, data) "
      "VALUES (7, 1, 'PO_TEXT', '', 2, 'hi');"
      "INSERT INTO mailbox(id, owner, category, content_id, unread) VALUES (3, 1, 58, 7, 1);");
  {
    Connection db(old.databaseFile().string());
    EXPECT_TRUE(schemaNeedsUpgrade(db));
    sqlite::MailStore mail(db, old.path());
    Transaction tx(db);
    EXPECT_EQ(mail.header(7).messageId, "<7.x@example.org>") << "read as version 3";
  }
  auto postOffice = PostOffice::open(old.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_FALSE(schemaNeedsUpgrade(db));
  EXPECT_EQ(oneText(db,
                    "SELECT coalesce(c.part_map, 'none') || coalesce(c.view, 'none') || "
                    "coalesce(c.received_at, 'none') || coalesce(m.digest, 'none') || "
                    "c.standard_size FROM contents c JOIN mailbox m ON m.content_id = c.id"),
            "nonenonenonenone42");
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));
}

TEST(SchemaUpgrade, AVersion4PostOfficeGetsUidsInArrivalOrderAndPassesTheCheck) {
  TempPostOffice po;
  po.addUser("alice", "pw");
  po.addUser("bob", "pw");
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    for (const char* subject : {"1", "2", "3", "4"}) {
      engine::Draft draft(bob);
      draft.addRecipient("alice");
      draft.setSubject(subject);
      draft.send();
    }
    engine::Mailbox inbox(alice);
    auto listed = inbox.list(engine::Place::kInbox, 0, 0, 10, 10);
    inbox.moveToFolder(listed[3].id, "Kept");
    inbox.moveToFolder(listed[1].id, "Kept");
  }
  makeVersion4(po);
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  // Each place numbered in id order: the inbox, bob's log, the folder.
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(category || ':' || uid, ' ') FROM (SELECT category, uid "
                    "FROM mailbox ORDER BY owner, category, id)"),
            "58:1 58:2 256:1 256:2 83:1 83:2 83:3 83:4");
  EXPECT_TRUE(postOffice->engine->check().findings.empty());
  // And the next arrival in each goes on from there.
  engine::Session bob = engine::Session::signOn(*postOffice->engine, "bob", "pw");
  engine::Draft draft(bob);
  draft.addRecipient("alice");
  draft.send();
  EXPECT_EQ(oneText(db, "SELECT uid FROM mailbox WHERE category = 58 ORDER BY id DESC LIMIT 1"),
            "3");
  EXPECT_EQ(oneText(db, "SELECT uid FROM mailbox WHERE category = 83 ORDER BY id DESC LIMIT 1"),
            "5");
}

TEST(SchemaUpgrade, AVersion5PostOfficeGetsListsThatOnlyTheirMembersPostTo) {
  TempPostOffice fresh;
  TempPostOffice old;
  old.execute("INSERT INTO lists(owner, name, name_key) VALUES (0, 'team', 'team')");
  makeVersion5(old);
  auto postOffice = PostOffice::open(old.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_EQ(oneText(db, "SELECT posting FROM lists WHERE name = 'team'"), "0");
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));
  Transaction tx(db);
  sqlite::ListStore lists(db);
  lists.setPosting(1, engine::ListPosting::kOpen);
  EXPECT_EQ(lists.posting(1), engine::ListPosting::kOpen);
}

TEST(SchemaUpgrade, AVersion5PostOfficeGetsModseqsThatGoOnFromOne) {
  TempPostOffice fresh;
  TempPostOffice po;
  po.addUser("alice", "pw");
  po.addUser("bob", "pw");
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    for (const char* subject : {"1", "2"}) {
      engine::Draft draft(bob);
      draft.addRecipient("alice");
      draft.setSubject(subject);
      draft.send();
    }
  }
  makeVersion5(po);
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(modseq || ':' || coalesce(changed_modseq, '-'), ' ') "
                    "FROM mailbox"),
            "1:- 1:- 1:- 1:-");
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));
  // The first change after the upgrade is above every value before it.
  engine::Session alice = engine::Session::signOn(*postOffice->engine, "alice", "pw");
  engine::Mailbox inbox(alice);
  auto listed = inbox.list(engine::Place::kInbox, 0, 0, 10, 10);
  inbox.markRead(listed[0].id);
  inbox.remove(listed[1].id);
  const std::string changed =
      "SELECT changed_modseq FROM mailbox WHERE owner = " + std::to_string(alice.userId()) +
      " AND category = 58";
  EXPECT_EQ(oneText(db, changed.c_str()), "2");
  EXPECT_EQ(oneText(db, "SELECT modseq || ':' || uid FROM vanished"), "3:2");
  // They go with their entry, whose rows leave none behind.
  {
    Transaction tx(db);
    db.execute(("DELETE FROM entries WHERE id = " + std::to_string(alice.userId())).c_str());
    tx.commit();
  }
  EXPECT_EQ(oneText(db, "SELECT count(*) FROM vanished"), "0");
  EXPECT_EQ(oneText(db, "SELECT count(*) FROM mailbox"), "2");
}

// A post office of version 5 (UIDs, no modseqs) that the account may only
// read is served as it is, nothing upgraded: its folders, STATUS, SELECT's
// snapshot (every modseq 1), FETCH's facts and bytes, and QRESYNC answers
// nothing vanished; a change by a writer of that version is found by
// comparing the whole folder.
TEST(SchemaUpgrade, AVersion5PostOfficeOpenedForReadingOnlyIsServedWithoutModseqs) {
  TempPostOffice po;
  po.addUser("alice", "pw");
  po.addUser("bob", "pw");
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    for (const char* subject : {"one", "two", "three"}) {
      engine::Draft draft(bob);
      draft.addRecipient("alice");
      draft.setSubject(subject);
      draft.addItem(62, "PO_TEXT", "", std::string("text of ") + subject + "\n");
      draft.send();
    }
    engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
    engine::FolderView view(alice);
    view.folders();  // makes Drafts, Trash and Junk
    engine::Mailbox inbox(alice);
    const auto listed = inbox.list(engine::Place::kInbox, 0, 0, 10, 10);
    ASSERT_EQ(listed.size(), 3u);
    inbox.markRead(listed[0].id);
    inbox.moveToFolder(listed[2].id, "Work");
  }
  makeVersion5(po);
  // What locate answers an account that may read it but not write it
  // (the tests run as root, whom the files' modes do not stop).
  engine::Location where = engine::PostOffice::locate(po.pathText(), engine::Access::kRead);
  where.readOnlyWhy = "postoffice.db is not writable";
  auto postOffice = engine::PostOffice::open(where);
  engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
  engine::FolderView view(alice);
  std::vector<std::string> names;
  for (const engine::FolderInfo& folder : view.folders()) names.push_back(folder.name);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Junk", "Trash", "Work"}));

  const engine::FolderStatus status = view.status("INBOX", true);
  EXPECT_EQ(status.messages, 2u);
  EXPECT_EQ(status.unseen, 1u);
  EXPECT_EQ(status.uidNext, 4u) << "the third moved away, its UID given";
  // No place had a UIDVALIDITY: each is shown one that cannot be written.
  EXPECT_GE(status.uidValidity, 0x80000000u);
  EXPECT_EQ(status.highestModseq, 1u);
  EXPECT_GT(status.size, 0u);
  const std::optional<engine::FolderRef> inbox = view.find("INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->uidValidity, status.uidValidity);
  engine::FolderSnapshot snapshot = view.snapshot(*inbox);
  ASSERT_EQ(snapshot.messages.size(), 2u);
  EXPECT_EQ(snapshot.messages[0].uid, 1u);
  EXPECT_EQ(snapshot.messages[0].flags.system, engine::kFlagSeen);
  EXPECT_EQ(snapshot.messages[1].uid, 2u);
  EXPECT_EQ(snapshot.messages[1].flags.system, 0u);
  for (const engine::FolderEntry& entry : snapshot.messages) EXPECT_EQ(entry.modseq, 1u);
  EXPECT_EQ(snapshot.highestModseq, 1u);
  EXPECT_EQ(view.allVanishedSince(*inbox, 1), std::vector<uint32_t>{});
  EXPECT_EQ(view.status("Work").messages, 1u);

  const engine::MessageFacts facts = view.facts(*inbox, snapshot.messages[1]);
  engine::StandardFormReader reader = view.openStandardForm(*inbox, snapshot.messages[1]);
  EXPECT_EQ(facts.uid, 2u);
  EXPECT_EQ(facts.size, reader.size());
  std::string bytes(reader.size(), '\0');
  EXPECT_EQ(reader.readAt(0, bytes.data(), bytes.size()), bytes.size());
  EXPECT_NE(bytes.find("Subject: two\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("text of two"), std::string::npos);

  // A writer of version 5 reads message 2 and removes message 1.
  po.execute(
      ("UPDATE mailbox SET unread = 0 WHERE id = " + std::to_string(snapshot.messages[1].id) +
       "; DELETE FROM mailbox WHERE id = " + std::to_string(snapshot.messages[0].id))
          .c_str());
  const engine::FolderChanges changes = view.changesSince(snapshot);
  EXPECT_EQ(changes.expunged, std::vector<uint32_t>{1});
  ASSERT_EQ(changes.flagChanges.size(), 1u);
  EXPECT_EQ(changes.flagChanges[0].flags.system, engine::kFlagSeen);
  EXPECT_EQ(view.status("INBOX").messages, 1u);

  Connection db(po.databaseFile().string());
  EXPECT_EQ(schemaVersion(db), 5) << "reading upgraded it";
}

// What left a place of version 8 beyond the span is forgotten at the
// upgrade, with the place's floor; the rest and the highest modseq stay.
TEST(SchemaUpgrade, AVersion8PostOfficeForgetsWhatLeftBeyondTheSpan) {
  TempPostOffice fresh;
  TempPostOffice po;
  po.addUser("alice", "pw");
  makeVersion8(po);
  // Alice's inbox (owner 2) left UIDs 1 to 5 with modseqs 10 to 14, and a
  // folder of hers UID 7 at modseq 3; the span is 3.
  po.execute(
      "INSERT INTO vanished(owner, category, folder_id, modseq, uid) VALUES (2, 58, 0, 10, 1), "
      "(2, 58, 0, 11, 2), (2, 58, 0, 12, 3), (2, 58, 0, 13, 4), (2, 58, 0, 14, 5), "
      "(2, 256, 9, 3, 7);"
      "INSERT INTO settings(key, value) VALUES ('imap_vanished_span', '3');");
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(uid, ' ') FROM (SELECT uid FROM vanished "
                    "ORDER BY category, uid)"),
            "3 4 5 7");
  EXPECT_EQ(oneText(db,
                    "SELECT group_concat(owner || ':' || category || ':' || folder_id || ':' "
                    "|| modseq, ' ') FROM vanished_floors"),
            "2:58:0:11");
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));
}

// Every mailbox row of version 12 keeps its id, UID, modseq and read
// state, the UIDs that vanished stay, and the check finds nothing; mail
// sent afterwards goes on from there, each row counted once as a holder,
// and so does a row added by hand without its numbers.
TEST(SchemaUpgrade, AVersion12PostOfficeKeepsItsMailAndNumbersWhatArrivesAfter) {
  TempPostOffice fresh;
  TempPostOffice po;
  po.addUser("alice", "pw");
  po.addUser("bob", "pw");
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    for (const char* subject : {"1", "2", "3", "4"}) {
      engine::Draft draft(bob);
      draft.addRecipient("alice");
      draft.setSubject(subject);
      draft.send();
    }
    engine::Mailbox inbox(alice);
    auto listed = inbox.list(engine::Place::kInbox, 0, 0, 10, 10);
    inbox.markRead(listed[0].id);
    inbox.moveToFolder(listed[1].id, "Kept");
    inbox.remove(listed[2].id);
  }
  makeVersion12(po);
  constexpr const char* kRows =
      "SELECT group_concat(id || ':' || owner || ':' || category || ':' || "
      "coalesce(folder_id, '-') || ':' || uid || ':' || modseq || ':' || "
      "coalesce(changed_modseq, '-') || ':' || unread, ' ') FROM (SELECT * FROM mailbox "
      "ORDER BY id)";
  constexpr const char* kVanished =
      "SELECT group_concat(owner || ':' || category || ':' || folder_id || ':' || modseq || "
      "':' || uid, ' ') FROM vanished";
  constexpr const char* kHolders =
      "SELECT group_concat(id || ':' || holders, ' ') FROM (SELECT * FROM contents ORDER BY id)";
  std::string rows, vanished, holders;
  {
    Connection db(po.databaseFile().string());
    rows = oneText(db, kRows);
    vanished = oneText(db, kVanished);
    holders = oneText(db, kHolders);
  }
  ASSERT_NE(vanished, "(no row)");
  auto postOffice = PostOffice::open(po.pathText());
  Connection& db = postOffice->db();
  EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
  EXPECT_EQ(oneText(db, kRows), rows);
  EXPECT_EQ(oneText(db, kVanished), vanished);
  EXPECT_EQ(oneText(db, kHolders), holders);
  Connection made(fresh.databaseFile().string());
  EXPECT_EQ(describeSchema(db), describeSchema(made));
  EXPECT_TRUE(postOffice->engine->check().findings.empty());

  // A send: alice's inbox gave UIDs 1 to 4 (3 vanished, 2 moved away), bob's
  // log 1 to 4; each new row takes the next, above its place's modseqs.
  engine::Session bob = engine::Session::signOn(*postOffice->engine, "bob", "pw");
  engine::Draft draft(bob);
  draft.addRecipient("alice");
  draft.send();
  constexpr const char* kNewest =
      "SELECT uid || ':' || (modseq > (SELECT max(max(coalesce(changed_modseq, modseq)), "
      "coalesce((SELECT max(modseq) FROM vanished v WHERE v.owner = m.owner AND v.category = "
      "m.category), 0)) FROM mailbox o WHERE o.owner = m.owner AND o.category = m.category AND "
      "o.folder_id IS NULL AND o.id <> m.id)) || ':' || (SELECT holders FROM contents WHERE "
      "id = m.content_id) FROM mailbox m WHERE category = ";
  EXPECT_EQ(oneText(db, (std::string(kNewest) + "58 ORDER BY id DESC LIMIT 1").c_str()), "5:1:2");
  EXPECT_EQ(oneText(db, (std::string(kNewest) + "83 ORDER BY id DESC LIMIT 1").c_str()), "5:1:2");
  // A row written without its UID and modseq (by hand) gets both as if it
  // had arrived: in bob's log, whose rows have changed none, one above its
  // newest row's modseq.
  db.execute(
      "INSERT INTO mailbox(owner, category, content_id, unread) SELECT owner, 83, content_id, 0 "
      "FROM mailbox WHERE category = 83 ORDER BY id LIMIT 1");
  EXPECT_EQ(oneText(db, (std::string(kNewest) + "83 ORDER BY id DESC LIMIT 1").c_str()), "6:1:3");
  EXPECT_TRUE(postOffice->engine->check().findings.empty());
}

// The contents of a version 12 post office get the count of their items
// at the upgrade (a text, a text with a file, two texts, a forward that
// shares the file), and their messages read whole, many at a time, as
// before; what is sent then records its count as it is written.
TEST(SchemaUpgrade, AVersion12PostOfficeWithMailGetsItsContentsItemCounts) {
  TempPostOffice fresh;
  TempPostOffice po;
  po.addUser("alice", "pw");
  po.addUser("bob", "pw");
  const auto send = [](engine::Session& from, const char* subject,
                       const std::vector<std::pair<std::string, std::string>>& items) {
    engine::Draft draft(from);
    draft.addRecipient("alice");
    draft.setSubject(subject);
    for (const auto& [type, bytes] : items) {
      draft.addItem(type == "PO_TEXT" ? 62 : 6, type, type == "PO_TEXT" ? "" : "notes.bin", bytes);
    }
    draft.send();
  };
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    send(bob, "plain", {{"PO_TEXT", "one text\n"}});
    send(bob, "filed", {{"PO_TEXT", "a text\n"}, {"PO_FILE", std::string(3000, 'f')}});
    send(bob, "two texts", {{"PO_TEXT", "first\n"}, {"PO_TEXT", "second\n"}});
  }
  makeVersion12(po);
  {
    auto postOffice = engine::PostOffice::open(po.pathText());
    Connection db(po.databaseFile().string());
    EXPECT_EQ(schemaVersion(db), sqlite::kSchemaVersion);
    EXPECT_EQ(oneText(db,
                      "SELECT group_concat(item_count, ' ') FROM "
                      "(SELECT item_count FROM contents ORDER BY id)"),
              "1 2 2");
    EXPECT_EQ(checkConsistency(db), std::vector<std::string>{});
    Connection made(fresh.databaseFile().string());
    EXPECT_EQ(describeSchema(db), describeSchema(made));

    engine::Session bob = engine::Session::signOn(*postOffice, "bob", "pw");
    send(bob, "after", {{"PO_TEXT", "later\n"}, {"PO_FILE", "x"}, {"PO_FILE", "y"}});
    EXPECT_EQ(oneText(db, "SELECT item_count FROM contents ORDER BY id DESC LIMIT 1"), "3");

    engine::Session alice = engine::Session::signOn(*postOffice, "alice", "pw");
    engine::FolderView view(alice);
    const std::optional<engine::FolderRef> inbox = view.find("INBOX");
    ASSERT_TRUE(inbox);
    const engine::FolderSnapshot snapshot = view.snapshot(*inbox);
    ASSERT_EQ(snapshot.messages.size(), 4u);
    auto opened = view.openMany(*inbox, snapshot.messages, false);
    ASSERT_EQ(opened.size(), 4u);
    std::vector<std::string> whole;
    for (auto& message : opened) {
      ASSERT_TRUE(message);
      std::string bytes(message->reader.size(), '\0');
      EXPECT_EQ(message->reader.readAt(0, bytes.data(), bytes.size()), bytes.size());
      whole.push_back(bytes);
    }
    EXPECT_NE(whole[0].find("one text"), std::string::npos);
    EXPECT_NE(whole[1].find("notes.bin"), std::string::npos);
    EXPECT_NE(whole[1].find("ZmZm"), std::string::npos) << "the file's bytes, in base64";
    EXPECT_NE(whole[2].find("second"), std::string::npos);
    EXPECT_NE(whole[3].find("eQ=="), std::string::npos) << "the last file";
  }
}

TEST(SchemaUpgrade, AnUpgradedPostOfficeHasTheSchemaOfANewOne) {
  TempPostOffice fresh;
  TempPostOffice old(TempPostOffice::kVersion1);
  PostOffice::open(old.pathText());
  Connection made(fresh.databaseFile().string());
  Connection upgraded(old.databaseFile().string());
  EXPECT_EQ(describeSchema(upgraded), describeSchema(made));
  EXPECT_GT(describeSchema(made).size(), 30u);
}

TEST(SchemaUpgrade, APostOfficeUpgradedFromVersion2HasTheSchemaOfANewOne) {
  TempPostOffice fresh;
  TempPostOffice old;
  makeVersion2(old);
  PostOffice::open(old.pathText());
  Connection made(fresh.databaseFile().string());
  Connection upgraded(old.databaseFile().string());
  EXPECT_EQ(describeSchema(upgraded), describeSchema(made));
}

}  // namespace
}  // namespace postrix

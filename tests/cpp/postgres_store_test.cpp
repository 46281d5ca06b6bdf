// What the PostgreSQL store must do beyond the contract tests that run on
// both backends (store_contract_test.cpp): writers on many connections at
// once, whose conflicts never reach the caller; a transaction whose
// statement failed is never answered as committed; a writer that died
// leaves a blob that the check collects; and finding, making and backing
// up post offices in a schema.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/Types.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/PostgresStore.h"
#include "postoffice/postgres/Schema.h"
#include "postoffice/postgres/Uri.h"
#include "postoffice/store/Store.h"
#include "tests/support/Backends.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/PostgresCluster.h"

namespace postrix {
namespace {

using engine::DirectoryEntry;
using engine::EngineError;
using engine::Errc;
using engine::Place;
using testing::failure;

class PostgresStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<store::Store> connect() { return store::open(store::locate(po_.path())); }

  // A raw connection to the post office's schema.
  postgres::Connection raw() {
    return postgres::Connection(postgres::parseUri(po_.path()), std::chrono::milliseconds(5000));
  }

  int64_t addEntry(store::Store& store, const std::string& name) {
    DirectoryEntry entry;
    entry.name = name;
    return store.write([&] { return store.directory().create(entry); });
  }

  testing::PostgresTestPostOffice po_;
};

TEST_F(PostgresStoreTest, WritersOnManyConnectionsEachCommitOnceWithoutAConflictReachingThem) {
  auto setup = connect();
  const int64_t owner = addEntry(*setup, "owner");
  constexpr int kWriters = 6, kSends = 15;
  std::atomic<int> errors{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      try {
        auto store = connect();
        for (int i = 0; i < kSends; ++i) {
          store->write([&] {
            const int64_t content = store->mail().addContent(
                {owner, "owner", std::to_string(w) + "/" + std::to_string(i), 1});
            store->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
            store->mail().deliver(owner, Place::kInbox, content, true);
            // A folder made by every writer at once: one of them makes it.
            store->mail().deliver(owner, Place::kLog, content, false);
            store->mail().makeFolder(owner, "Shared");
          });
        }
      } catch (const EngineError& error) {
        ++errors;
        ADD_FAILURE() << error.what();
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(errors, 0);

  auto reader = connect();
  const auto inbox = reader->mail().listMessages(owner, Place::kInbox, 0, 0, 1000, 100);
  std::set<std::string> subjects;
  for (const auto& message : inbox) subjects.insert(message.subject);
  EXPECT_EQ(inbox.size(), size_t{kWriters * kSends});
  EXPECT_EQ(subjects.size(), size_t{kWriters * kSends}) << "a send committed twice";
  // UIDs follow ids in the place: none became visible after a higher one.
  const auto rows = reader->read([&] { return reader->imap().rows({owner, Place::kInbox, 0}); });
  ASSERT_EQ(rows.size(), inbox.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].uid, i + 1) << "row " << i;
  // And so do modseqs, given by the place's counter in each writer's transaction.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].modseq, i + 2) << "row " << i;
  EXPECT_EQ(reader->read([&] {
    return reader->imap().highestModseq({owner, Place::kInbox, 0});
  }),
            rows.size() + 1);
  EXPECT_EQ(reader->mail().listFolders(owner, 0, 10).size(), 1u);
  EXPECT_EQ(reader->checkConsistency(), std::vector<std::string>{});
}

TEST_F(PostgresStoreTest, ATransactionWhoseStatementFailedIsNeverAnsweredAsCommitted) {
  auto store = connect();
  const int64_t alice = addEntry(*store, "alice");
  store->write([&] { store->addresses().add({alice, 0}, "taken", engine::AddressKind::kAlias); });
  // The body goes on past a failed statement, as it may on SQLite; on
  // PostgreSQL that statement aborted the transaction.
  EXPECT_EQ(failure([&] {
              store->write([&] {
                EXPECT_EQ(
                    failure([&] {
                      store->addresses().add({alice, 0}, "TAKEN", engine::AddressKind::kAlias);
                    }),
                    Errc::kNameAlreadyPresent);
                DirectoryEntry entry;
                entry.name = "bob";
                store->directory().create(entry);
              });
            }),
            Errc::kDatabaseInaccessible);
  EXPECT_FALSE(store->directory().findByName("bob"));
  addEntry(*store, "bob");
  EXPECT_TRUE(connect()->directory().findByName("bob"));
}

TEST_F(PostgresStoreTest, ABlobWhoseWriterDiedIsCollectedAndOneInUseIsNot) {
  auto writer = connect();
  auto blob = writer->mail().newBlob();
  const std::string bytes(300 * 1024, 'x');
  blob->write(bytes.data(), bytes.size());
  blob->finish();

  auto checker = connect();
  std::vector<std::string> notes;
  EXPECT_EQ(checker->checkContents(notes), std::vector<std::string>{});
  EXPECT_EQ(notes, std::vector<std::string>{}) << "a blob still being written";

  // The writer's process dies: its session goes, and its lock with it.
  raw().execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE pid <> pg_backend_pid() AND datname = current_database() "
      "AND application_name = 'postrix' AND state = 'idle'");
  blob.reset();
  writer.reset();
  checker = connect();
  for (int i = 0; i < 100 && notes.empty(); ++i) {
    checker->checkContents(notes);
    if (notes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("orphan blob"), std::string::npos) << notes[0];
  EXPECT_EQ(raw().query("SELECT count(*) FROM blob_chunks").int64(0, 0), 0);
  EXPECT_EQ(checker->checkConsistency(), std::vector<std::string>{});
}

TEST_F(PostgresStoreTest, AConnectionTheServerDroppedIsMadeAgainAtTheNextTransaction) {
  auto store = connect();
  addEntry(*store, "before");
  raw().execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE pid <> pg_backend_pid() AND datname = current_database() "
      "AND application_name = 'postrix'");
  // The transaction in flight when the server went fails and is not run
  // again (its commit may have landed); the next one runs on a new session.
  for (int i = 0;
       i < 100 &&
       PQstatus(static_cast<postgres::PostgresStore&>(*store).connection().get()) == CONNECTION_OK;
       ++i) {
    try {
      store->read([&] { store->directory().findByName("before"); });
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), Errc::kDatabaseInaccessible);
    }
  }
  EXPECT_NO_THROW(addEntry(*store, "after"));
  EXPECT_TRUE(store->read([&] { return store->directory().findByName("after").has_value(); }));
}

TEST_F(PostgresStoreTest, PostOfficesAreFoundMadeAndBackedUpOnlyAsTheyShouldBe) {
  const std::string base = testing::PostgresCluster::shared().uri();
  // Opening never creates; an empty schema holds no post office.
  raw().execute("CREATE SCHEMA empty_one");
  EXPECT_EQ(failure([&] { store::locate(base + "?schema=empty_one"); }), Errc::kPostOfficeNotFound);
  EXPECT_EQ(failure([&] { store::locate(base + "?schema=never_made"); }),
            Errc::kPostOfficeNotFound);
  EXPECT_EQ(failure([&] { store::checkNew(base + "?schema=empty_one"); }),
            Errc::kNameAlreadyPresent);
  EXPECT_EQ(failure([&] { store::checkNew(po_.path()); }), Errc::kNameAlreadyPresent);

  // A failed first transaction leaves no schema behind.
  const std::string failed = base + "?schema=failed_one";
  EXPECT_EQ(failure([&] {
              store::create(failed, [](store::Store&) {
                throw EngineError(Errc::kDiskFull, "as if the disk filled");
              });
            }),
            Errc::kDiskFull);
  EXPECT_EQ(
      raw().query("SELECT count(*) FROM pg_namespace WHERE nspname = 'failed_one'").int64(0, 0), 0);
  EXPECT_NO_THROW(store::checkNew(failed));

  // A newer layout is refused, as is a backup to a folder.
  auto store = connect();
  EXPECT_EQ(failure([&] { store->backupTo("/tmp/never-written"); }), Errc::kBadParam);
  raw().execute("UPDATE settings SET value = '99' WHERE key = 'schema_version'");
  EXPECT_EQ(failure([&] { store::locate(po_.path()); }), Errc::kIncompatibleVersion);
  raw().execute("UPDATE settings SET value = '1' WHERE key = 'schema_version'");
  raw().execute("DROP SCHEMA empty_one");
}

TEST_F(PostgresStoreTest, APostOfficeOfLayoutTwoGainsTheDirectoryCountWhenOpened) {
  // As layout 2 made it: no directory count, its version 2.
  raw().execute(
      "DROP TABLE directory_version; DROP FUNCTION raises_directory_version() CASCADE; "
      "UPDATE settings SET value = '2' WHERE key = 'schema_version'");
  // Two hosts opening it at once: one upgrades, the other finds it done.
  std::vector<std::unique_ptr<store::Store>> stores(2);
  std::vector<std::thread> openers;
  for (auto& store : stores) {
    openers.emplace_back([&store, this] { store = connect(); });
  }
  for (auto& opener : openers) opener.join();
  ASSERT_TRUE(stores[0] && stores[1]);
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  const engine::ChangeMark before = stores[0]->directoryMark();
  EXPECT_TRUE(before.matches(stores[0]->directoryMark()));
  addEntry(*stores[1], "after the upgrade");
  EXPECT_FALSE(before.matches(stores[0]->directoryMark()));
  EXPECT_EQ(stores[0]->checkConsistency(), std::vector<std::string>{});

  // Layout 1 is refused still.
  raw().execute("UPDATE settings SET value = '1' WHERE key = 'schema_version'");
  EXPECT_EQ(failure([&] { store::locate(po_.path()); }), Errc::kIncompatibleVersion);
}

}  // namespace
}  // namespace postrix

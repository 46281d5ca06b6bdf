// What the PostgreSQL store must do beyond the contract tests that run on
// both backends (store_contract_test.cpp): writers on many connections at
// once, whose conflicts never reach the caller; a transaction whose
// statement failed is never answered as committed; a writer that died
// leaves a blob that the check collects; a session the server ends is made
// again and the transaction it broke run again, unless it broke in the
// commit; and finding, making and backing up post offices in a schema.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/engine/PostOffice.h"
#include "postoffice/engine/Types.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/PostgresStore.h"
#include "postoffice/postgres/Schema.h"
#include "postoffice/postgres/Uri.h"
#include "postoffice/store/Store.h"
#include "tests/support/Backends.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempPostOffice.h"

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
  // Whichever call first meets the dropped session, the next transaction
  // runs on a new one.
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

// A page read ahead while the session is ended: the next page is read on
// a new session, and what was read ahead is never taken for it.
TEST_F(PostgresStoreTest, APageReadAheadOnASessionThatEndsIsReadAgainOnTheNextOne) {
  auto store = connect();
  const int64_t alice = addEntry(*store, "alice");
  store->write([&] {
    const int64_t content = store->mail().addContent({alice, "alice", "many", 1});
    for (int i = 0; i < 200; ++i) store->mail().deliver(alice, Place::kInbox, content, true);
  });
  store->changeMark();
  const auto first = store->mail().listMessages(alice, Place::kInbox, 0, 0, 100, 10);
  ASSERT_EQ(first.size(), 100u);
  raw().execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
      "WHERE pid <> pg_backend_pid() AND datname = current_database() "
      "AND application_name = 'postrix'");
  raw().execute("UPDATE mailbox SET listed_subject = 'changed'");
  std::vector<engine::ListedMessage> second;
  for (int i = 0; i < 100 && second.empty(); ++i) {
    try {
      store->changeMark();
      second = store->mail().listMessages(alice, Place::kInbox, 0, first.back().id, 100, 10);
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), Errc::kDatabaseInaccessible);
    }
  }
  ASSERT_EQ(second.size(), 100u);
  EXPECT_EQ(second[0].subject, "changed");
}

// Lost connections: the server ends a session (as a restart, a cut
// network or its own timeout would) at the moments that matter.
class PostgresLostSession : public PostgresStoreTest {
 protected:
  static PGconn* connectionOf(store::Store& store) {
    return static_cast<postgres::PostgresStore&>(store).connection().get();
  }
  // Ends the session of store from another connection and waits until it
  // is gone.
  void endSession(store::Store& store) {
    postgres::Connection other = raw();
    const int pid = PQbackendPID(connectionOf(store));
    other.query("SELECT pg_terminate_backend($1)", {postgres::Param(pid)});
    while (
        other.query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {postgres::Param(pid)})
            .int64(0, 0) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool has(const std::string& name) {
    auto store = connect();
    return store->read([&] { return store->directory().findByName(name).has_value(); });
  }
};

TEST_F(PostgresLostSession, AWriteWhoseSessionEndsBeforeItsCommitRunsAgainWholeOnANewOne) {
  auto store = connect();
  addEntry(*store, "before");
  // Between two transactions: the next begins on a new session, and so
  // does a call outside any transaction.
  endSession(*store);
  EXPECT_NO_THROW(addEntry(*store, "between"));
  endSession(*store);
  EXPECT_TRUE(store->directory().findByName("before").has_value());
  // Inside one: what its first run wrote went with the session, and the
  // body runs again from its start.
  int runs = 0;
  store->write([&] {
    DirectoryEntry entry;
    if (++runs == 1) {
      entry.name = "first_run";
      store->directory().create(entry);
      endSession(*store);
    }
    entry.name = "inside";
    store->directory().create(entry);
  });
  EXPECT_EQ(runs, 2);
  // A body that goes on past the failed statement: its commit finds the
  // session gone and runs it again too.
  runs = 0;
  store->write([&] {
    if (++runs == 1) {
      endSession(*store);
      EXPECT_EQ(failure([&] { store->directory().findByName("inside"); }),
                Errc::kDatabaseInaccessible);
    }
  });
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(has("between"));
  EXPECT_TRUE(has("inside"));
  EXPECT_FALSE(has("first_run"));
  // A read is run again the same way.
  runs = 0;
  EXPECT_TRUE(store->read([&] {
    if (++runs == 1) endSession(*store);
    return store->directory().findByName("inside").has_value();
  }));
  EXPECT_EQ(runs, 2);
}

TEST_F(PostgresLostSession, ACommitWhoseSessionEndsInTheCommitRunsAgainOnlyIfItDidNotLand) {
  // The session ends while the server commits (a deferred trigger ends it,
  // the first time only): the commit did not land, and its key says so.
  raw().execute(
      "CREATE TABLE t_commit (v INT); CREATE SEQUENCE t_kills; "
      "CREATE FUNCTION t_end_session() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('t_kills') = 1 THEN "
      "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(5); END IF; "
      "RETURN NULL; END $$; "
      "CREATE CONSTRAINT TRIGGER t_end AFTER INSERT ON t_commit DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION t_end_session()");
  auto store = connect();
  auto& pg = static_cast<postgres::PostgresStore&>(*store);
  int runs = 0;
  EXPECT_NO_THROW(store->write([&] {
    ++runs;
    pg.connection().query("INSERT INTO t_commit VALUES (1)");
  }));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(raw().query("SELECT count(*) FROM t_commit").int64(0, 0), 1);
  EXPECT_NO_THROW(addEntry(*store, "after"));
  EXPECT_TRUE(has("after"));
  raw().execute("DROP TABLE t_commit; DROP FUNCTION t_end_session(); DROP SEQUENCE t_kills");
}

TEST_F(PostgresLostSession, AWriterGoneQuietInItsTransactionHoldsOthersNoLongerThanItsIdleTimeout) {
  // A client cut off between two statements of a write: its session
  // holds the row's lock until the server ends it.
  raw().execute("CREATE TABLE t_idle (k INT PRIMARY KEY, v INT); INSERT INTO t_idle VALUES (1, 0)");
  auto quiet = connect();
  auto other = connect();
  std::atomic<bool> holding{false};
  int runs = 0;
  std::thread writer([&] {
    quiet->write([&] {
      static_cast<postgres::PostgresStore&>(*quiet).connection().query(
          "UPDATE t_idle SET v = v + 1 WHERE k = 1");
      if (++runs == 1) {
        holding = true;
        std::this_thread::sleep_for(postgres::Connection::kWriteIdleTimeout +
                                    std::chrono::milliseconds(1500));
      }
      static_cast<postgres::PostgresStore&>(*quiet).connection().query("SELECT 1");
    });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(other->write([&] {
    static_cast<postgres::PostgresStore&>(*other).connection().query(
        "UPDATE t_idle SET v = v + 10 WHERE k = 1");
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            postgres::Connection::kWriteIdleTimeout + std::chrono::milliseconds(1000));
  writer.join();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(raw().query("SELECT v FROM t_idle").int64(0, 0), 11);
  raw().execute("DROP TABLE t_idle");
}

// Session-level advisory locks go with a lost session: the connection
// takes them again on its new one, and a blob swept in the gap fails its
// reader or writer clearly, never as a short read or a blob named while gone.
TEST_F(PostgresLostSession, BlobLocksAreTakenAgainOnANewSessionAndABlobSweptInTheGapFailsClearly) {
  auto store = connect();
  auto other = connect();
  const std::string bytes(600 * 1024, 'b');  // three chunks
  std::vector<std::string> notes;
  auto writer = store->mail().newBlob();
  writer->write(bytes.data(), 300 * 1024);  // one chunk written, the rest held
  endSession(*store);
  store->directory().findByName("admin");  // a new session, the lock taken again
  other->checkContents(notes);
  EXPECT_EQ(notes, std::vector<std::string>{}) << "a blob being written is swept";
  writer->write(bytes.data() + 300 * 1024, bytes.size() - 300 * 1024);
  writer->finish();
  auto reader = writer->openWritten();
  std::string read(bytes.size(), '\0');
  ASSERT_EQ(reader->read(0, read.data(), 1000), 1000u);
  endSession(*store);
  store->directory().findByName("admin");
  other->checkContents(notes);
  EXPECT_EQ(notes, std::vector<std::string>{}) << "a blob being read is swept";
  ASSERT_EQ(reader->read(1000, read.data() + 1000, bytes.size() - 1000), bytes.size() - 1000);
  EXPECT_TRUE(read == bytes);

  // Swept while the session was gone: the reader's next chunk and the
  // writer's next chunk each say so.
  endSession(*store);
  other->checkContents(notes);
  ASSERT_EQ(notes.size(), 1u) << "no lock is held in the gap";
  try {
    reader->read(300 * 1024, read.data(), 1000);
    ADD_FAILURE() << "read a blob that was swept";
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), Errc::kDatabaseInaccessible);
    EXPECT_NE(std::string(error.what()).find("removed meanwhile"), std::string::npos)
        << error.what();
  }
  reader.reset();
  writer.reset();
  notes.clear();
  writer = store->mail().newBlob();
  writer->write(bytes.data(), 300 * 1024);
  endSession(*store);
  other->checkContents(notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(failure([&] {
              writer->write(bytes.data(), 300 * 1024);
              writer->finish();
            }),
            Errc::kDatabaseInaccessible);
  writer.reset();
  EXPECT_EQ(other->checkConsistency(), std::vector<std::string>{});
}

// The relay's lock: taken again on a new session, or found taken by another
// in the gap (and then never had back).
TEST_F(PostgresLostSession, ASoleLockIsTakenAgainOnANewSessionUnlessAnotherTookItInTheGap) {
  auto first = connect();
  ASSERT_TRUE(first->holdSoleLock("relayd"));
  EXPECT_TRUE(first->soleLocksHeld());
  endSession(*first);
  EXPECT_TRUE(first->soleLocksHeld()) << "taken again on the new session";
  auto second = connect();
  EXPECT_FALSE(second->holdSoleLock("relayd"));
  endSession(*first);
  EXPECT_TRUE(second->holdSoleLock("relayd")) << "free in the gap";
  EXPECT_FALSE(first->soleLocksHeld());
  second.reset();
  EXPECT_FALSE(first->soleLocksHeld()) << "a lock lost once is not taken back";
}

// The processes of a server that hang while its kernel still answers TCP
// (stopped, here): every call answers "cannot be accessed" within the
// statement timeout + tcp_user_timeout + the busy timeout +
// connect_timeout, and works again once the server goes on.
TEST_F(PostgresStoreTest, AServerWhoseProcessesHangIsInaccessibleWithinItsTimeouts) {
  // The postmaster (the parent of a backend) and every process it started.
  const auto parentOf = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
  };
  std::vector<int> cluster;
  {
    postgres::Connection db = raw();
    cluster.push_back(parentOf(PQbackendPID(db.get())));
  }
  ASSERT_GT(cluster[0], 1);
  struct Resume {
    std::vector<int>& pids;
    void now() {
      for (const int pid : pids) ::kill(pid, SIGCONT);
      pids.clear();
    }
    ~Resume() { now(); }
  } resume{cluster};

  ::setenv("POSTRIX_BUSY_TIMEOUT_MS", "500", 1);
  const std::string uri =
      po_.path() + "&connect_timeout=2&tcp_user_timeout=1000&statement_timeout=1000";
  auto store = store::open(store::locate(uri));
  ::unsetenv("POSTRIX_BUSY_TIMEOUT_MS");
  addEntry(*store, "before");

  ASSERT_EQ(::kill(cluster[0], SIGSTOP), 0);
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (parentOf(pid) == cluster[0] && ::kill(pid, SIGSTOP) == 0) cluster.push_back(pid);
  }
  const auto bound = std::chrono::milliseconds(1000 + 1000 + 500 + 2000 + 2000);
  for (const bool write : {true, false}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] {
                if (write) {
                  addEntry(*store, "while_stopped");
                } else {
                  store->directory().findByName("before");
                }
              }),
              Errc::kDatabaseInaccessible)
        << (write ? "a write" : "a read");
    EXPECT_LT(std::chrono::steady_clock::now() - started, bound) << (write ? "a write" : "a read");
  }
  resume.now();
  EXPECT_NO_THROW(addEntry(*store, "after"));
  EXPECT_TRUE(store->read([&] { return store->directory().findByName("after").has_value(); }));
}

// Cuts the connection of conn where it stands: libpq reads an end of file
// from then on, and the server sees its client gone.
void cutConnection(PGconn* conn) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::dup2(ends[0], PQsocket(conn));
  ::close(ends[0]);
  ::close(ends[1]);
}

// A commit whose answer is lost with the connection is run again only when
// it did not commit: one that did is answered as committed, one that did
// not runs again, one whose fate is a race lands once either way.
TEST_F(PostgresStoreTest, ACommitWhoseAnswerWasLostLandsExactlyOnce) {
  enum class Fault { kAfterItCommitted, kBeforeItCommitted, kRightAfterCommitSent };
  const struct {
    Fault fault;
    int runs;  // 0: one or two
  } cases[] = {{Fault::kAfterItCommitted, 1},
               {Fault::kBeforeItCommitted, 2},
               {Fault::kRightAfterCommitSent, 0}};
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(number);
    const std::string name = "entry" + std::to_string(++number);
    auto store = connect();
    auto& db = static_cast<postgres::PostgresStore&>(*store).connection();
    auto watcher = raw();
    const auto landed = [&] {
      return watcher.query("SELECT count(*) FROM entries WHERE name = $1", {postgres::Param(name)})
          .int64(0, 0);
    };
    int runs = 0;
    EXPECT_NO_THROW(store->write([&] {
      ++runs;
      DirectoryEntry entry;
      entry.name = name;
      store->directory().create(entry);
      if (runs > 1) return;
      if (c.fault == Fault::kBeforeItCommitted) {
        // The server ends this session before the COMMIT reaches it.
        const int64_t pid = db.query("SELECT pg_backend_pid()").int64(0, 0);
        watcher.query("SELECT pg_terminate_backend($1::int, 10000)", {postgres::Param(pid)});
        return;
      }
      db.afterCommitSent = [&](PGconn* conn) {
        if (c.fault == Fault::kAfterItCommitted) {
          for (int i = 0; i < 500 && landed() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
        cutConnection(conn);
      };
    }));
    if (c.runs != 0) {
      EXPECT_EQ(runs, c.runs);
    }
    EXPECT_EQ(landed(), 1);
    // The store goes on, on a new session.
    EXPECT_NO_THROW(addEntry(*store, name + "-after"));
  }
}

// Drops what layout 8 added (the contents' item counts) and what layout 7
// added, to make a post office of an earlier layout.
constexpr const char* kLayout8Objects = "ALTER TABLE contents DROP COLUMN item_count; ";
constexpr const char* kLayout7Objects =
    "DROP TRIGGER vanished_keeps_span ON vanished; DROP TRIGGER entry_forgets_vanished_floors "
    "ON entries; DROP FUNCTION keeps_vanished_span(); DROP FUNCTION forgets_vanished_floors(); "
    "DROP FUNCTION vanished_span(); DROP TABLE vanished_floors; "
    // and layout 4's directory count.
    "DROP TABLE directory_version; DROP FUNCTION raises_directory_version() CASCADE; ";

TEST_F(PostgresStoreTest, CommitKeysAreKeptAnHourAndALayout2PostOfficeGetsThemWhenOpened) {
  raw().execute(
      "INSERT INTO commits(key, at) VALUES ('\\x00', now() - interval '2 hours'), "
      "('\\x01', now() - interval '10 minutes')");
  auto store = connect();
  addEntry(*store, "someone");
  EXPECT_EQ(raw().query("SELECT count(*) FROM commits WHERE key IN ('\\x00', '\\x01')").int64(0, 0),
            1);
  EXPECT_EQ(raw().query("SELECT count(*) FROM commits").int64(0, 0), 2);

  raw().execute((std::string("DROP TABLE commits; ") + kLayout8Objects + kLayout7Objects +
                 "UPDATE settings SET value = '2' WHERE key = 'schema_version'")
                    .c_str());
  auto upgraded = connect();
  addEntry(*upgraded, "another");
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(raw().query("SELECT count(*) FROM commits").int64(0, 0), 1);
  raw().execute("UPDATE settings SET value = '1' WHERE key = 'schema_version'");
  EXPECT_EQ(failure([&] { store::locate(po_.path()); }), Errc::kIncompatibleVersion);
}

TEST_F(PostgresStoreTest, TheCheckReportsModseqsAndVanishedUidsThatBreakTheRules) {
  const struct {
    const char* sql;
    std::vector<std::string> findings;
  } cases[] = {
      {"UPDATE modseqs SET modseq = 1 WHERE category = 58",
       {"message 1 has modseq 2, above the 1 its place gave"}},
      {"INSERT INTO vanished SELECT owner, category, folder_id, 5, uid FROM mailbox "
       "WHERE category = 58; UPDATE modseqs SET modseq = 5 WHERE category = 58",
       {"UID 1 vanished from a place of entry 2 yet message 1 holds it"}},
      {"INSERT INTO vanished VALUES (2, 58, 0, 2, 7)",
       {"UID 7 vanished from a place of entry 2 that never gave it"}},
      {"INSERT INTO vanished VALUES (42, 83, 0, 1, 0)",
       {"vanished UIDs are kept for entry 42, which does not exist"}},
      {"INSERT INTO vanished VALUES (2, 256, 3, 1, 0)",
       {"vanished UIDs are kept for folder 3, which does not exist in its mailbox"}},
      {"INSERT INTO modseqs VALUES (42, 58, 0, 5)",
       {"a modseq counter is kept for entry 42, which does not exist"}},
  };
  for (const auto& c : cases) {
    testing::PostgresTestPostOffice po;
    auto store = store::open(store::locate(po.path()));
    const int64_t owner = addEntry(*store, "owner");
    ASSERT_EQ(owner, 2);
    store->write([&] {
      const int64_t content = store->mail().addContent({owner, "owner", "subject", 1});
      store->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
      store->mail().deliver(owner, Place::kInbox, content, true);
    });
    postgres::Connection(postgres::parseUri(po.path()), std::chrono::milliseconds(5000))
        .execute(c.sql);
    EXPECT_EQ(store->checkConsistency(), c.findings) << c.sql;
  }
}

// A folder keeps no modseq counter: a place whose counter lies above what
// its rows and vanished UIDs keep cannot go there without going back, and
// the copy fails, leaving nothing.
TEST_F(PostgresStoreTest, ACopyThatWouldLowerAPlacesModseqsIsRefusedAndLeavesNothing) {
  auto store = connect();
  const int64_t owner = addEntry(*store, "owner");
  store->write([&] {
    const int64_t content = store->mail().addContent({owner, "owner", "subject", 1});
    store->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
    store->mail().deliver(owner, Place::kInbox, content, true);
  });
  testing::TempFolder folder;
  const std::string target = (folder.path() / "copy").string();
  EXPECT_NO_THROW(engine::PostOffice::copy(po_.path(), target));
  raw().execute("UPDATE modseqs SET modseq = 50 WHERE category = 58");
  const std::string refused = (folder.path() / "refused").string();
  EXPECT_EQ(failure([&] { engine::PostOffice::copy(po_.path(), refused); }), Errc::kBadParam);
  EXPECT_FALSE(std::filesystem::exists(refused));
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
  // As layout 2 made it: no commit keys, no directory count, its version 2.
  raw().execute((std::string("DROP TABLE commits; ") + kLayout8Objects + kLayout7Objects +
                 "UPDATE settings SET value = '2' WHERE key = 'schema_version'")
                    .c_str());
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

// A post office of layout 7 with mail in it, opened, takes message ids from
// the sequence, going on above the last its counter gave (a removed
// message's id is never given again); the counter's row goes.
TEST_F(PostgresStoreTest, ALayout7PostOfficeTakesMessageIdsOnFromItsCounterWhenOpened) {
  auto store = connect();
  const int64_t owner = addEntry(*store, "owner");
  auto send = [&](store::Store& to) {
    return to.write([&] {
      const int64_t content = to.mail().addContent({owner, "owner", "subject", 1});
      to.mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
      return to.mail().deliverSend(content, {owner}, owner);
    });
  };
  const int64_t last = send(*store).back();
  store.reset();
  raw().execute(("DROP SEQUENCE message_ids; INSERT INTO counters(name, value) VALUES "
                 "('message_id', " +
                 std::to_string(last + 5) +
                 "); UPDATE settings SET value = '7' WHERE key = 'schema_version'")
                    .c_str());
  auto upgraded = connect();
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(raw().query("SELECT count(*) FROM counters").int64(0, 0), 0);
  EXPECT_EQ(send(*upgraded), (std::vector<int64_t>{last + 6, last + 7}));
  EXPECT_EQ(send(*connect()), (std::vector<int64_t>{last + 8, last + 9})) << "opened again";
  EXPECT_EQ(upgraded->checkConsistency(), std::vector<std::string>{});
}

// A post office of layout 2 is upgraded by the first connection that may
// write it: what left a place beyond the span is forgotten, with its floor,
// and removals go on forgetting.
TEST_F(PostgresStoreTest, ALayout2PostOfficeIsUpgradedWhenOpenedAndKeepsWhatLeftWithinTheSpan) {
  std::vector<int64_t> ids;
  engine::PlaceKey inbox;
  {
    auto store = connect();
    const int64_t alice = addEntry(*store, "alice");
    inbox = {alice, Place::kInbox, 0};
    store->write([&] {
      for (int i = 0; i < 6; ++i) {
        const int64_t content = store->mail().addContent({alice, "alice", "m", 1});
        ids.push_back(store->mail().deliver(alice, Place::kInbox, content, false));
      }
      for (int i = 0; i < 5; ++i) store->mail().remove(alice, ids[i]);  // modseqs 8 to 12
    });
  }
  raw().execute((std::string(kLayout8Objects) + kLayout7Objects +
                 "UPDATE settings SET value = '2' WHERE key = 'schema_version'; "
                 "INSERT INTO settings(key, value) VALUES ('imap_vanished_span', '3')")
                    .c_str());
  auto store = connect();
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  using Uids = std::vector<uint32_t>;
  const auto look = [&] {
    return store->read([&] {
      return std::make_tuple(store->imap().vanished(inbox, 0), store->imap().vanishedFloor(inbox),
                             store->imap().highestModseq(inbox));
    });
  };
  EXPECT_EQ(look(), std::make_tuple(Uids{3, 4, 5}, uint64_t{9}, uint64_t{12}));
  store->write([&] { store->mail().remove(inbox.owner, ids[5]); });
  EXPECT_EQ(look(), std::make_tuple(Uids{4, 5, 6}, uint64_t{10}, uint64_t{13}));
  // Opening it again upgrades nothing more.
  EXPECT_NO_THROW(connect());
}

// The contents of a layout 7 post office get the count of their items at
// the upgrade; a copy into SQLite counts them again, once its items are in.
TEST_F(PostgresStoreTest, ALayout7PostOfficeGetsItsContentsItemCountsAndACopyKeepsThem) {
  engine::PlaceKey inbox;
  {
    auto store = connect();
    const int64_t alice = addEntry(*store, "alice");
    inbox = {alice, Place::kInbox, 0};
    store->write([&] {
      for (int items : {1, 3, 0}) {
        const int64_t content = store->mail().addContent({alice, "alice", "m", 1});
        for (int seq = 0; seq < items; ++seq) {
          store->mail().addInlineItem(content, seq, 6, "PO_FILE", "f", "bytes");
        }
        store->mail().deliver(alice, Place::kInbox, content, false);
      }
    });
  }
  raw().execute((std::string(kLayout8Objects) +
                 "UPDATE settings SET value = '7' WHERE key = 'schema_version'")
                    .c_str());
  const auto counts = [&](store::Store& store) {
    return store.read([&] {
      std::vector<int64_t> out;
      for (const engine::SummaryRow& row : store.imap().summaryRows(inbox, 0, 1000)) {
        out.push_back(row.itemCount);
      }
      return out;
    });
  };
  auto store = connect();
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  EXPECT_EQ(counts(*store), (std::vector<int64_t>{1, 3, 0}));
  EXPECT_EQ(store->checkConsistency(), std::vector<std::string>{});

  testing::TempFolder folder;
  const std::string target = (folder.path() / "copy").string();
  engine::PostOffice::copy(po_.path(), target);
  auto copy = store::open(store::locate(target));
  EXPECT_EQ(counts(*copy), (std::vector<int64_t>{1, 3, 0}));
  EXPECT_EQ(copy->checkConsistency(), std::vector<std::string>{});
}

// A post office of layout 7 with mail in it gains the listed columns when
// first opened, filled from each row's content, whatever place the row is
// in; rows added after carry them too.
TEST_F(PostgresStoreTest, ALayout7PostOfficeListsAsBeforeOnceItsRowsKeepWhatListingsShow) {
  int64_t alice = 0, bob = 0, folder = 0;
  {
    auto store = connect();
    alice = addEntry(*store, "alice");
    bob = addEntry(*store, "bob");
    store->write([&] {
      for (int i = 0; i < 3; ++i) {
        const int64_t content = store->mail().addContent(
            {bob, "Bob " + std::to_string(i), "subject " + std::to_string(i), 1700000000 + i});
        store->mail().addInlineItem(content, 0, 62, "PO_TEXT", "", "text");
        store->mail().deliver(alice, Place::kInbox, content, true);
        store->mail().deliver(bob, Place::kLog, content, false);
      }
      folder = store->mail().makeFolder(alice, "Kept");
      store->mail().moveToFolder(
          alice, store->mail().listMessages(alice, Place::kInbox, 0, 0, 1, 10)[0].id, folder);
    });
  }
  raw().execute(
      "ALTER TABLE mailbox DROP COLUMN listed_sent_at, DROP COLUMN listed_sender, "
      "DROP COLUMN listed_subject; DROP FUNCTION listed_page; "
      "UPDATE settings SET value = '7' WHERE key = 'schema_version'");
  auto store = connect();
  EXPECT_EQ(raw().query("SELECT value FROM settings WHERE key = 'schema_version'").text(0, 0),
            std::to_string(postgres::kSchemaVersion));
  const int64_t content = store->write([&] {
    const int64_t added = store->mail().addContent({alice, "Alice", "after", 1800000000});
    store->mail().addInlineItem(added, 0, 62, "PO_TEXT", "", "text");
    store->mail().deliver(bob, Place::kInbox, added, true);
    return added;
  });
  using Shown = std::tuple<int64_t, std::string, std::string>;
  const auto shown = [&](int64_t owner, Place place, int64_t folderId) {
    std::vector<Shown> out;
    for (const auto& m : store->mail().listMessages(owner, place, folderId, 0, 10, 100)) {
      out.emplace_back(m.sentAt, m.sender, m.subject);
    }
    return out;
  };
  EXPECT_EQ(
      shown(alice, Place::kInbox, 0),
      (std::vector<Shown>{{1700000001, "Bob 1", "subject 1"}, {1700000002, "Bob 2", "subject 2"}}));
  EXPECT_EQ(shown(alice, Place::kFolder, folder),
            (std::vector<Shown>{{1700000000, "Bob 0", "subject 0"}}));
  EXPECT_EQ(shown(bob, Place::kLog, 0).size(), 3u);
  EXPECT_EQ(shown(bob, Place::kInbox, 0), (std::vector<Shown>{{1800000000, "Alice", "after"}}));
  EXPECT_EQ(store->checkConsistency(), std::vector<std::string>{});
  // A row that lists what its content does not hold is found by the check.
  raw().query("UPDATE mailbox SET listed_subject = 'other' WHERE content_id = $1",
              {postgres::Param(content)});
  EXPECT_EQ(store->checkConsistency(),
            std::vector<std::string>{
                "message " +
                std::to_string(store->mail().listMessages(bob, Place::kInbox, 0, 0, 1, 1)[0].id) +
                " lists a date, sender or subject that its content " + std::to_string(content) +
                " does not hold"});
  // Opening it again upgrades nothing more.
  EXPECT_NO_THROW(connect());
}

}  // namespace
}  // namespace postrix

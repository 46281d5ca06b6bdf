// Post offices named by PostgreSQL URIs: parsing the URI (the schema
// parameter, the password never shown) and the libpq connection under the
// PostgreSQL backend, against a throwaway cluster (tests/support/
// pgcluster.py): bound parameters, binary bytes, and every failure turned
// into its condition.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "postoffice/engine/Error.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/Uri.h"
#include "postoffice/store/Retry.h"
#include "tests/support/EngineChecks.h"
#include "tests/support/PostgresCluster.h"

namespace postrix::postgres {
namespace {

using engine::EngineError;
using engine::Errc;
using testing::failure;
using namespace std::chrono_literals;

TEST(PostgresUri, TellsUrisFromPaths) {
  for (const char* uri :
       {"postgresql://h/db", "postgres://h/db", "POSTGRESQL://h", "postgres://"}) {
    EXPECT_TRUE(isPostgresUri(uri)) << uri;
  }
  for (const char* path :
       {"", "postgres:", "postgres:/h", "./postgresql://h", "/var/mail/po", "postgresql:h"}) {
    EXPECT_FALSE(isPostgresUri(path)) << path;
  }
}

TEST(PostgresUri, TakesTheSchemaOutAndKeepsTheRest) {
  static const struct {
    const char* uri;
    const char* conninfo;
    const char* schema;
  } kCases[] = {
      {"postgresql://db.example/mail", "postgresql://db.example/mail", "postrix"},
      {"postgresql://db.example/mail?schema=sales", "postgresql://db.example/mail", "sales"},
      {"postgres://u@h:5433/mail?sslmode=require&schema=s_2&connect_timeout=3",
       "postgres://u@h:5433/mail?sslmode=require&connect_timeout=3", "s_2"},
      {"postgresql:///mail?host=%2Ftmp%2Fs&schema=_x", "postgresql:///mail?host=%2Ftmp%2Fs", "_x"},
  };
  for (const auto& c : kCases) {
    const PostgresLocation location = parseUri(c.uri);
    EXPECT_EQ(location.conninfo, c.conninfo) << c.uri;
    EXPECT_EQ(location.schema, c.schema) << c.uri;
  }
}

TEST(PostgresUri, RefusesWhatNamesNoPostOfficeWithoutShowingThePassword) {
  for (const char* uri : {
           "postgresql://u:s3cret@h/db?schema=Sales",       // upper case
           "postgresql://u:s3cret@h/db?schema=pg_catalog",  // PostgreSQL's own
           "postgresql://u:s3cret@h/db?schema=a-b",
           "postgresql://u:s3cret@h/db?schema=",
           "postgresql://u:s3cret@h/db?schema=a&schema=b",
           "postgresql://u:s3cret@h/db?schema="
           "a234567890123456789012345678901234567890123456789012345678901234",  // 64
           "postgresql://u:s3cret@h/db?nosuchoption=1",                         // libpq refuses it
           "postgresql://u:s3cret@[::1/db",                                     // libpq refuses it
           "postgresql://u:s3cret@h/db#frag",
       }) {
    try {
      parseUri(uri);
      ADD_FAILURE() << uri << " was taken";
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), Errc::kPostOfficeNotFound) << uri;
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
    }
  }
}

TEST(PostgresUri, ShowsNoPassword) {
  static const struct {
    const char* uri;
    const char* shown;
  } kCases[] = {
      {"postgresql://jane:s3cret@db/mail", "postgresql://jane:***@db/mail"},
      {"postgresql://jane:jane@db/mail", "postgresql://jane:***@db/mail"},
      {"postgresql://jane@db/mail?password=s3cret&schema=x",
       "postgresql://jane@db/mail?password=***&schema=x"},
      {"postgresql://db/mail", "postgresql://db/mail"},
      {"postgresql://a:b@c:d@db", "postgresql://a:***@db"},  // the last @ ends the user part
  };
  for (const auto& c : kCases) EXPECT_EQ(shownUri(c.uri), c.shown) << c.uri;
  EXPECT_EQ(withoutPassword("auth failed for s3%2Fx and s3/x", "postgresql://u:s3%2Fx@h/d"),
            "auth failed for *** and ***");
}

class PostgresConnection : public ::testing::Test {
 protected:
  static PostgresLocation location(const std::string& schema = "public") {
    return parseUri(testing::PostgresCluster::shared().uri() + "?schema=" + schema);
  }
};

TEST_F(PostgresConnection, BindsParametersAndReadsBothFormats) {
  Connection db(location(), 2000ms);
  db.execute("CREATE TABLE IF NOT EXISTS t_params (id BIGINT, name TEXT, data BYTEA, flag BOOL)");
  db.execute("TRUNCATE t_params");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string injected = "x'); DROP TABLE t_params; --";
  db.query("INSERT INTO t_params VALUES ($1, $2, $3, $4), ($5, $6, $7, $8)",
           {Param(int64_t{1} << 40), Param(injected), Param::bytes(all), Param(true),
            Param(int64_t{-7}), Param::null(), Param::bytes(""), Param(false)});
  for (const auto format : {Connection::Format::kText, Connection::Format::kBinary}) {
    const Result rows = db.query(
        "SELECT id, name, data, flag, (id % 1000)::int4, 3::int2 FROM "
        "t_params ORDER BY id DESC",
        {}, format);
    ASSERT_EQ(rows.rows(), 2);
    EXPECT_EQ(rows.int64(0, 0), int64_t{1} << 40);
    EXPECT_EQ(rows.text(0, 1), injected);
    EXPECT_EQ(rows.bytes(0, 2), all);
    EXPECT_TRUE(rows.boolean(0, 3));
    EXPECT_EQ(rows.int64(0, 5), 3);
    EXPECT_EQ(rows.int64(1, 0), -7);
    EXPECT_TRUE(rows.isNull(1, 1));
    EXPECT_EQ(rows.bytes(1, 2), "");
    EXPECT_FALSE(rows.boolean(1, 3));
    EXPECT_EQ(rows.int64(1, 4), -7);
  }
  EXPECT_EQ(db.query("DELETE FROM t_params WHERE id < $1", {Param(0)}).changed(), 1);
}

TEST_F(PostgresConnection, PutsThePostOfficeSchemaFirst) {
  {
    Connection db(location(), 2000ms);
    db.execute(
        "DROP SCHEMA IF EXISTS office_a CASCADE; CREATE SCHEMA office_a; "
        "CREATE TABLE office_a.marker (v TEXT); INSERT INTO office_a.marker VALUES ('a')");
  }
  Connection db(location("office_a"), 2000ms);
  EXPECT_EQ(db.query("SELECT v FROM marker").text(0, 0), "a");
  EXPECT_EQ(db.quoted("a\"b"), "\"a\"\"b\"");
}

TEST_F(PostgresConnection, TurnsFailuresIntoTheirConditions) {
  Connection a(location(), 300ms);
  Connection b(location(), 300ms);
  a.execute("CREATE TABLE IF NOT EXISTS t_fail (k TEXT PRIMARY KEY, v INT)");
  a.execute("TRUNCATE t_fail; INSERT INTO t_fail VALUES ('x', 1)");
  const auto codeOf = [](auto&& call) {
    try {
      call();
    } catch (const store::Conflict&) {
      return std::string("conflict");
    } catch (const EngineError& error) {
      return std::string(engine::errcName(error.code()));
    }
    return std::string("none");
  };
  EXPECT_EQ(codeOf([&] { a.query("INSERT INTO t_fail VALUES ($1, 2)", {Param("x")}); }),
            engine::errcName(Errc::kNameAlreadyPresent));
  EXPECT_EQ(codeOf([&] { a.execute("SELECT * FROM no_such_table"); }),
            engine::errcName(Errc::kDatabaseInaccessible));

  // A lock held past the busy timeout.
  a.execute("BEGIN; UPDATE t_fail SET v = 3 WHERE k = 'x'");
  EXPECT_EQ(codeOf([&] { b.execute("UPDATE t_fail SET v = 4 WHERE k = 'x'"); }),
            engine::errcName(Errc::kDatabaseLocked));
  a.execute("ROLLBACK");

  // Two serializable transactions that each read what the other writes.
  a.execute("BEGIN ISOLATION LEVEL SERIALIZABLE; SELECT v FROM t_fail WHERE k = 'x'");
  b.execute("BEGIN ISOLATION LEVEL SERIALIZABLE; SELECT v FROM t_fail WHERE k = 'x'");
  a.execute("UPDATE t_fail SET v = v + 1 WHERE k = 'x'");
  a.execute("COMMIT");
  EXPECT_EQ(codeOf([&] { b.execute("UPDATE t_fail SET v = v + 1 WHERE k = 'x'"); }), "conflict");
  b.execute("ROLLBACK");
}

TEST_F(PostgresConnection, SendsWhatNeedsNoAnswerWithTheNextStatementAndThrowsItsFailureThere) {
  Connection db(location(), 2000ms);
  Connection other(location(), 2000ms);
  db.execute("CREATE TABLE IF NOT EXISTS t_pipe (k TEXT PRIMARY KEY); TRUNCATE t_pipe");
  static const char* const kInsert = "INSERT INTO t_pipe VALUES ($1)";
  static const char* const kCount = "SELECT count(*) FROM t_pipe";
  const auto count = [&] { return other.query(kCount).int64(0, 0); };
  const auto begin = [&](const char* first = nullptr, std::initializer_list<Param> params = {}) {
    db.beginLater({"BEGIN ISOLATION LEVEL SERIALIZABLE"}, first, params);
    db.setInTransaction(true);
  };
  const auto end = [&](const char* sql) {
    db.setInTransaction(false);
    if (std::string(sql) == "COMMIT") {
      db.commit();
    } else {
      db.execute(sql);
    }
  };

  // The BEGIN, its first row and a deferred one go with the query, which
  // sees them; a row deferred last goes with the COMMIT.
  begin(kInsert, {Param("a")});
  EXPECT_EQ(db.transactionStatus(), PQTRANS_INTRANS);
  db.defer(kInsert, {Param("b")});
  EXPECT_EQ(db.query(kCount).int64(0, 0), 2);
  db.defer(kInsert, {Param("c")});
  EXPECT_EQ(count(), 0);
  end("COMMIT");
  EXPECT_EQ(count(), 3);

  // A deferred failure skips what came after it, and nothing is committed.
  begin();
  db.defer(kInsert, {Param("d")});
  db.defer(kInsert, {Param("a")});
  db.defer(kInsert, {Param("e")});
  EXPECT_EQ(failure([&] { db.commit(); }), Errc::kNameAlreadyPresent);
  EXPECT_EQ(db.transactionStatus(), PQTRANS_INERROR);
  end("ROLLBACK");
  EXPECT_EQ(db.transactionStatus(), PQTRANS_IDLE);
  EXPECT_EQ(count(), 3);

  // So does one read with the COMMIT; a read with it is answered.
  static const char* const kCountHere = "SELECT count(*) FROM t_pipe";
  begin();
  db.defer(kInsert, {Param("b")});
  EXPECT_EQ(failure([&] { db.commit(kCountHere); }), Errc::kNameAlreadyPresent);
  end("ROLLBACK");
  begin();
  db.defer(kInsert, {Param("f")});
  const std::optional<Result> read = db.commit(kCountHere);
  db.setInTransaction(false);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->int64(0, 0), 4);
  EXPECT_EQ(count(), 4);

  // A statement whose preparing was skipped is prepared when next sent.
  static const char* const kFirstSeen = "SELECT k FROM t_pipe WHERE k = $1";
  begin();
  db.defer(kInsert, {Param("b")});
  EXPECT_EQ(failure([&] { db.query(kFirstSeen, {Param("a")}); }), Errc::kNameAlreadyPresent);
  end("ROLLBACK");
  EXPECT_EQ(db.query(kFirstSeen, {Param("a")}).rows(), 1);

  // A transaction that sent nothing but its opening was never opened, and
  // its first row never written; a deferred statement outside one runs at
  // once.
  begin(kInsert, {Param("g")});
  EXPECT_FALSE(db.commit().has_value());
  db.setInTransaction(false);
  EXPECT_EQ(PQtransactionStatus(db.get()), PQTRANS_IDLE);
  db.defer(kInsert, {Param("h")});
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(other.query("SELECT count(*) FROM t_pipe WHERE k = 'g'").int64(0, 0), 0);
  db.execute("DROP TABLE t_pipe");
}

TEST_F(PostgresConnection, AServerItCannotReachOrSignInToIsInaccessibleAndSaysWhy) {
  const testing::PostgresCluster& cluster = testing::PostgresCluster::shared();
  const int closedPort = cluster.port() == 1 ? 2 : 1;
  const std::vector<std::string> uris = {
      "postgresql://postrix:wr0ngpass@127.0.0.1:" + std::to_string(cluster.port()) + "/postrix",
      "postgresql://postrix:wr0ngpass@127.0.0.1:" + std::to_string(closedPort) + "/postrix",
  };
  for (const std::string& uri : uris) {
    const auto started = std::chrono::steady_clock::now();
    try {
      Connection db(parseUri(uri), 1000ms);
      ADD_FAILURE() << "connected to " << uri;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), Errc::kDatabaseInaccessible);
      const std::string message = error.what();
      EXPECT_EQ(message.find("wr0ngpass"), std::string::npos) << message;
      EXPECT_NE(message.find("postrix:***@127.0.0.1"), std::string::npos) << message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  try {
    Connection db(parseUri(cluster.uri().substr(0, cluster.uri().rfind('/')) + "/nosuchdb"),
                  1000ms);
    ADD_FAILURE() << "connected to a database that is not there";
  } catch (const EngineError& error) {
    // As a folder or a schema that is not there: no post office.
    EXPECT_EQ(error.code(), Errc::kPostOfficeNotFound);
    EXPECT_NE(std::string(error.what()).find("nosuchdb"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace postrix::postgres

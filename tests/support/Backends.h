// The storage backends the contract tests run against, one factory each.
//
//   INSTANTIATE_TEST_SUITE_P(Backends, StoreContract,
//                            ::testing::ValuesIn(testing::backendsUnderTest()),
//                            testing::BackendName());
//
// A factory makes a fresh post office of its backend (administrator
// "admin", password "adminpw") that is removed again when the answer goes;
// path() is what engine::PostOffice::open and store::locate take. A new
// backend adds its factory to backendsUnderTest(), and every contract test
// runs on it too.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postoffice/engine/PostOffice.h"
#include "postoffice/postgres/Connection.h"
#include "postoffice/postgres/Uri.h"
#include "tests/support/PostgresCluster.h"
#include "tests/support/TempPostOffice.h"

namespace postrix::testing {

// A post office made for one test.
class TestPostOffice {
 public:
  virtual ~TestPostOffice() = default;
  virtual std::string path() const = 0;
};

struct BackendFactory {
  const char* name;
  std::function<std::unique_ptr<TestPostOffice>()> make;
};

// SQLite: a post office folder in a fresh temporary folder.
class SqliteTestPostOffice final : public TestPostOffice {
 public:
  SqliteTestPostOffice() { engine::PostOffice::create(path(), "admin", "adminpw"); }
  std::string path() const override { return (folder_.path() / "po").string(); }

 private:
  TempFolder folder_;
};

// PostgreSQL: a post office in a fresh schema of the shared throwaway
// cluster (PostgresCluster.h), dropped again with the answer.
class PostgresTestPostOffice final : public TestPostOffice {
 public:
  PostgresTestPostOffice() : uri_(makeUri()) {
    engine::PostOffice::create(uri_, "admin", "adminpw");
  }
  ~PostgresTestPostOffice() override {
    try {
      const postgres::PostgresLocation where = postgres::parseUri(uri_);
      postgres::Connection db(where, std::chrono::milliseconds(10000));
      db.execute(("DROP SCHEMA IF EXISTS " + db.quoted(where.schema) + " CASCADE").c_str());
    } catch (...) {
      // The cluster goes with the test program anyway.
    }
  }
  std::string path() const override { return uri_; }

 private:
  static std::string makeUri() {
    static std::atomic<int> made{0};
    return PostgresCluster::shared().uri() + "?schema=t" + std::to_string(::getpid()) + "_" +
           std::to_string(++made);
  }
  std::string uri_;
};

inline std::vector<BackendFactory> backendsUnderTest() {
  return {
      {"sqlite", [] { return std::make_unique<SqliteTestPostOffice>(); }},
      {"postgresql", [] { return std::make_unique<PostgresTestPostOffice>(); }},
  };
}

// Names parameterized tests after their backend.
struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<BackendFactory>& info) const {
    return info.param.name;
  }
};

}  // namespace postrix::testing

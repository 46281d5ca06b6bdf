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

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postoffice/engine/PostOffice.h"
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

inline std::vector<BackendFactory> backendsUnderTest() {
  return {
      {"sqlite", [] { return std::make_unique<SqliteTestPostOffice>(); }},
  };
}

// Names parameterized tests after their backend.
struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<BackendFactory>& info) const {
    return info.param.name;
  }
};

}  // namespace postrix::testing

// EngineTest: a GoogleTest fixture that starts the process's post office
// engine for one test and stops it again, closing every handle, with a post
// office in a temporary folder.
//
//   TEST_F(EngineTest, Something) {
//     po.addUser("alice", "secret");
//     Handle session = signOn("alice", "secret");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "postoffice/PostOfficeService.h"
#include "tests/support/TempPostOffice.h"

namespace postrix::testing {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine.Initialize(), kSuccess); }
  void TearDown() override { EXPECT_EQ(engine.Terminate(), kSuccess); }

  // OpenSession as the commands call it; answers the status.
  StatusCode openSession(const std::string& name, const std::string& password, Handle* session) {
    return engine.OpenSession(po.pathText().c_str(), name.c_str(), password.c_str(), 100, 16,
                              session);
  }

  // Signs on and answers the session; fails the test if that fails.
  Handle signOn(const std::string& name, const std::string& password) {
    Handle session = 0;
    EXPECT_EQ(openSession(name, password, &session), kSuccess) << "signing on as " << name;
    return session;
  }

  MessagingService& engine = postOfficeEngine();
  TempPostOffice po;  // administrator "admin", password "adminpw"
};

}  // namespace postrix::testing

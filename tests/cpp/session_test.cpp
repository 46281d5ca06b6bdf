// Signing on to a post office through the engine.
#include <gtest/gtest.h>

#include "postoffice/PostOfficeService.h"
#include "tests/support/TempPostOffice.h"

namespace postrix {
namespace {

using testing::TempPostOffice;

TEST(SessionSmoke, UserSignsOn) {
  MessagingService& engine = postOfficeEngine();
  ASSERT_EQ(engine.Initialize(), kSuccess);
  TempPostOffice po;
  po.addUser("alice", "secret");
  Handle session = 0;
  EXPECT_EQ(engine.OpenSession(po.pathText().c_str(), "ALICE", "secret", 100, 16, &session),
            kSuccess);
  EntityRecord entity;
  EXPECT_EQ(engine.GetSessionEntity(session, &entity), kSuccess);
  EXPECT_STREQ(entity.name, "alice");
  EXPECT_EQ(engine.CloseSession(session), kSuccess);
  EXPECT_EQ(engine.Terminate(), kSuccess);
}

}  // namespace
}  // namespace postrix

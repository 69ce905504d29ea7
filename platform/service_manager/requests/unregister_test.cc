// kUnregister, through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

class UnregisterTest : public DispatcherTest {
 protected:
  StatusCode unregisterName(ConnectionId connection, const std::u16string& name) {
    send(connection, makeFrame(FrameKind::kUnregister, 42, [&](auto& w) { w.string(name); }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kRegisterReply);
    EXPECT_EQ(reply.header.serial, 42u);
    return statusOf(reply);
  }
};

TEST_F(UnregisterTest, OnlyTheHolderGivesANameUpAndTheObjectKeepsItsOtherNames) {
  ASSERT_EQ(registerName(kService, u"alpha", 7), kOk);
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);
  const uint64_t handle = lookup(kCaller, u"beta").second;
  const struct {
    ConnectionId from;
    std::u16string name;
    StatusCode status;
  } cases[] = {
      {kCaller, u"alpha", kNameNotFound},   // another connection's name
      {kService, u"gamma", kNameNotFound},  // nobody's
      {kService, u"", kBadValue},           // not a valid name
      {kService, u"alpha", kOk},            // its own
      {kService, u"alpha", kNameNotFound},  // already given up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unregisterName(c.from, c.name), c.status)
        << std::string(c.name.begin(), c.name.end());
  }
  EXPECT_EQ(lookup(kCaller, u"alpha").second, 0u);
  EXPECT_EQ(lookup(kCaller, u"beta").second, handle);
  EXPECT_TRUE(contains(logText_, std::string(kLogPrefix) +
                                     "unregistered \"alpha\" (pid 100, uid 1000): given up\n"));
  // The name is free for anyone at once.
  EXPECT_EQ(registerName(kCaller, u"alpha", 3), kOk);
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests

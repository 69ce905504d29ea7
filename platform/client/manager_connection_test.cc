/*
 * Tests ManagerConnection against a scripted FakeManager whose scripts play the manager's side of
 * each connection. The tests check three things. The reply wait comes from the call timeout the
 * manager advertises in its greeting plus kClientTimeoutMargin, with the timeout capped. The
 * client greets with an older protocol version when the newer greeting is refused, and only
 * carries objects when the manager advertises that feature. A request the manager never answers
 * ends at the client's own deadline, and from then on the connection is dead.
 */
#include "client/manager_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using wire::FrameKind;

// Sends a kLookup frame whose payload is the name "alpha" and waits for a kLookupReply; the tests
// only look at the returned status.
StatusCode lookup(ManagerConnection& connection, Frame* reply) {
  return connection.request(
      FrameKind::kLookup, FrameKind::kLookupReply,
      [](wire::FrameWriter& writer) { writer.string(std::u16string(u"alpha")); }, reply);
}

// The greeting advertises 0xFFFFFFFF ms, but the expected wait is wire::kMaxCallTimeoutMs plus the
// margin, so an advertised timeout above the cap is held to the cap.
TEST(ManagerConnection, WaitsNoLongerThanTheLongestCallTimeoutAManagerMayAdvertise) {
  FakeManager manager([](FakePeer& peer) { EXPECT_NE(peer.greet(kOk, 0xFFFFFFFF), 0u); });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->replyTimeout(),
            std::chrono::milliseconds(wire::kMaxCallTimeoutMs) + kClientTimeoutMargin);
}

TEST(ManagerConnection, GreetsAsAPeerOfObjectsAndAsVersionTwoWhenTheManagerIsOlder) {
  // So that tolvane and other clients still work against a version-2 manager.
  std::vector<uint32_t> versions;
  // The scripts answer the client's greetings in turn: the first refuses with kBadValue and the
  // second accepts, and each records the version the client greeted with.
  FakeManager older({[&](FakePeer& peer) {
                       EXPECT_NE(peer.greet(kBadValue), 0u);
                       versions.push_back(peer.greetedVersion());
                     },
                     [&](FakePeer& peer) {
                       EXPECT_NE(peer.greet(), 0u);
                       versions.push_back(peer.greetedVersion());
                     }});
  const sp<ManagerConnection> toOlder = ManagerConnection::open(older.path().c_str());
  // Waits for the scripts to finish, so `versions` is not read while a script may still be writing
  // it.
  older.join();
  ASSERT_NE(toOlder, nullptr);
  EXPECT_FALSE(toOlder->carriesObjects());
  // The refused greeting used kObjectsVersion, and the retry used the older
  // kClientProtocolVersion.
  EXPECT_EQ(versions, (std::vector<uint32_t>{wire::kObjectsVersion, wire::kClientProtocolVersion}));

  // This manager advertises wire::kFeatureObjects, so the connection made here carries objects.
  FakeManager current(
      [&](FakePeer& peer) { EXPECT_NE(peer.greetAdvertising(64, wire::kFeatureObjects), 0u); });
  const sp<ManagerConnection> toCurrent = ManagerConnection::open(current.path().c_str());
  current.join();
  ASSERT_NE(toCurrent, nullptr);
  EXPECT_TRUE(toCurrent->carriesObjects());
}

TEST(ManagerConnection, WaitsTheAdvertisedCallTimeoutPlusTheMargin) {
  FakeManager manager([](FakePeer& peer) { EXPECT_NE(peer.greet(kOk, 1234), 0u); });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  // Example: an advertised 1234 ms gives a reply timeout of 1234 ms plus kClientTimeoutMargin.
  EXPECT_EQ(connection->replyTimeout(), std::chrono::milliseconds(1234) + kClientTimeoutMargin);
}

TEST(ManagerConnection, FailsEveryLaterRequestAtOnceAfterTheManagerLeftOneUnanswered) {
  std::promise<void> checked;
  std::future<void> checksDone = checked.get_future();
  FakeManager manager([&](FakePeer& peer) {
    // A 1 ms call timeout keeps the client's deadline short: 1 ms plus the margin.
    EXPECT_NE(peer.greet(kOk, 1), 0u);
    Frame ignored;
    EXPECT_TRUE(peer.expect(FrameKind::kLookup, &ignored));
    // The connection stays open until the test has looked: only the client's
    // own deadline can end the request.
    EXPECT_EQ(checksDone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  });
  const sp<ManagerConnection> connection = ManagerConnection::open(manager.path().c_str());
  ASSERT_NE(connection, nullptr);
  Frame reply;
  // The manager read the lookup but never replied, so the request ends at the client's deadline
  // with kTimedOut.
  EXPECT_EQ(lookup(*connection, &reply), kTimedOut);
  EXPECT_TRUE(connection->dead());
  // Once dead, the connection fails the next request with kDeadObject without waiting for another
  // deadline.
  EXPECT_EQ(lookup(*connection, &reply), kDeadObject);
  // Releases the script, which waits up to 30 s. It is set only after the checks, so the manager
  // cannot close the connection and end the request some other way first.
  checked.set_value();
}

}  // namespace
}  // namespace quorvel

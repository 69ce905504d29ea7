// kRegister and kRegisterReplacing, through the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// The log lines show that kService is pid 100, uid 1000, and kCaller is pid 101, uid 1001. With
// the fixture's limits a connection holds four names, so the fifth registration is refused.
TEST_F(DispatcherTest, LogsRegistrationsRefusalsAndUnregistrations) {
  EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(kCaller, u"alpha", 8), kPermissionDenied);
  for (const std::u16string name : {u"b", u"c", u"d"})
    EXPECT_EQ(registerName(kService, name, 7), kOk);
  EXPECT_EQ(registerName(kService, u"e\"\u00e9", 7), kLimitReached);
  // Closing the connection unregisters every name on it, so the lookup then yields handle 0.
  dispatcher_.peerClosed(kService);
  EXPECT_EQ(lookup(kCaller, u"alpha").second, 0u);
  const std::string prefix(kLogPrefix);
  EXPECT_TRUE(contains(logText_, prefix + "registered \"alpha\" (pid 100, uid 1000)\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"alpha\" to pid 101, uid 1001: held by pid 100, "
                                     "uid 1000\n"));
  EXPECT_TRUE(contains(logText_, prefix +
                                     "refused \"e\\\"\\u00e9\" to pid 100, uid 1000: name limit "
                                     "reached (4 names on its connection)\n"));
  EXPECT_TRUE(contains(logText_, prefix + "unregistered \"alpha\" (pid 100, uid 1000): connection "
                                          "closed\n"));
}

TEST_F(DispatcherTest, ReplacesALiveNameOnlyWhenAskedAndTellsTheFormerHolder) {
  // Connection 30 shares kService's uid 1000. kCaller, with uid 1001, is refused the same
  // replacement.
  connect(30, {300, 1000});
  EXPECT_EQ(registerName(kService, u"alpha", 7), kOk);
  // Having the same uid is not enough without asking: a plain kRegister is still refused.
  EXPECT_EQ(registerName(30, u"alpha", 1), kPermissionDenied);
  EXPECT_EQ(registerName(kCaller, u"alpha", 1, FrameKind::kRegisterReplacing), kPermissionDenied);
  // Refused attempts send nothing to the holder.
  EXPECT_TRUE(transport_.take(kService).empty());
  EXPECT_EQ(registerName(30, u"alpha", 1, FrameKind::kRegisterReplacing), kOk);
  // The name's handle now resolves to connection 30's object 1, not kService's object 7.
  EXPECT_EQ(lookup(kCaller, u"alpha").second, dispatcher_.registry().lookup(u"alpha"));
  ObjectAddress owner;
  ASSERT_TRUE(dispatcher_.registry().resolve(dispatcher_.registry().lookup(u"alpha"), &owner));
  EXPECT_EQ(owner, (ObjectAddress{30, 1}));

  // The NameLost payload is the name, then an i32 status, then nothing more.
  const InboundFrame lost = onlyFrame(kService);
  EXPECT_EQ(lost.header.kind, FrameKind::kNameLost);
  wire::PayloadReader reader(lost.payload.data(), lost.payload.size());
  std::u16string name;
  int32_t status = 0;
  EXPECT_TRUE(reader.string(&name, wire::kMaxNameUnits) && reader.i32(&status) && reader.atEnd());
  EXPECT_EQ(name, u"alpha");
  EXPECT_EQ(status, kPermissionDenied);
  EXPECT_TRUE(
      contains(logText_, "refused \"alpha\" to pid 300, uid 1000: held by pid 100, uid 1000\n"));
  EXPECT_TRUE(contains(logText_,
                       "refused \"alpha\" to pid 101, uid 1001: held by pid 100, uid 1000, "
                       "which it may not replace\n"));
  EXPECT_TRUE(contains(logText_,
                       "registered \"alpha\" (pid 300, uid 1000), replacing pid 100, "
                       "uid 1000\n"));
}

TEST_F(DispatcherTest, SparesAHolderOfAnOlderVersionTheNameLostFrame) {
  constexpr ConnectionId kOlderService = 70;
  dispatcher_.peerConnected(kOlderService, {200, 1000}, now_);
  // This peer greets with kCallerFieldsVersion, which is too old for NameLost. It loses the name
  // silently and is not closed.
  send(kOlderService,
       makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kCallerFieldsVersion); }));
  EXPECT_EQ(statusOf(onlyFrame(kOlderService)), kOk);
  ASSERT_EQ(registerName(kOlderService, u"alpha", 7), kOk);
  EXPECT_EQ(registerName(kService, u"alpha", 1, FrameKind::kRegisterReplacing), kOk);
  EXPECT_TRUE(transport_.take(kOlderService).empty());
  EXPECT_TRUE(transport_.closed.empty());
}

TEST(DispatcherNameCap, RefusesNewNamesOnceTheDaemonHoldsItsCapAndLogsWhyOnce) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  DispatcherLimits limits;
  // The daemon-wide cap allows one name in total, whatever the connection.
  limits.maxNames = 1;
  Dispatcher dispatcher(limits, transport, log);
  const auto greet = [&](ConnectionId connection) {
    dispatcher.peerConnected(connection, {100, 1000}, Clock::time_point());
    const auto hello =
        makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); });
    dispatcher.bytesReceived(connection, hello.data(), hello.size(), Clock::time_point());
    // The hello's reply is discarded so that the later take sees only registration replies.
    transport.take(connection);
  };
  const auto registerName = [&](ConnectionId connection, const char16_t* name) {
    // The payload is the object id (u64) followed by the name.
    const auto frame = makeFrame(FrameKind::kRegister, 1, [&](auto& w) { w.u64(1).string(name); });
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), Clock::time_point());
  };
  greet(kService);
  // Only "one" fits. "two" and "three" are both refused, yet only the refusal of "two" is logged.
  for (const char16_t* name : {u"one", u"two", u"three"}) registerName(kService, name);
  const std::vector<InboundFrame> replies = transport.take(kService);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(statusOf(replies[0]), kOk);
  EXPECT_EQ(statusOf(replies[1]), kLimitReached);
  EXPECT_EQ(statusOf(replies[2]), kLimitReached);
  const std::string refusedLine =
      "refused \"two\" to pid 100, uid 1000: daemon-wide name limit reached (1 names registered)\n";
  // Said once, not once per attempt.
  EXPECT_EQ(logText, std::string(kLogPrefix) + "registered \"one\" (pid 100, uid 1000)\n" +
                         std::string(kLogPrefix) + refusedLine);
  // Names freed: the next refusal is news again.
  dispatcher.peerClosed(kService);
  // A fresh connection retakes the freed "one". Then "two" hits the cap again and its refusal is
  // logged a second time, giving two occurrences.
  greet(kCaller);
  registerName(kCaller, u"one");
  registerName(kCaller, u"two");
  EXPECT_EQ(occurrences(logText, refusedLine), 2u);
}

TEST(DispatcherNameHeld, LogsRefusedRegistrationsOfAHeldNameAtMostOnceASecond) {
  std::string logText;
  DaemonLog log(false, &logText);
  RecordingTransport transport;
  Dispatcher dispatcher(DispatcherLimits(), transport, log);
  const auto send = [&](ConnectionId connection, const std::vector<uint8_t>& frame) {
    dispatcher.bytesReceived(connection, frame.data(), frame.size(), Clock::time_point());
  };
  for (const ConnectionId connection : {kService, kCaller}) {
    // The pid is the connection id, so the expected line reads pid 20 for kService and pid 21 for
    // kCaller.
    dispatcher.peerConnected(connection, {static_cast<pid_t>(connection), 1000},
                             Clock::time_point());
    send(connection,
         makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); }));
  }
  const auto alpha = makeFrame(FrameKind::kRegister, 2, [](auto& w) { w.u64(1).string(u"alpha"); });
  send(kService, alpha);
  // All three attempts carry the same time point, so the throttle writes a single line.
  for (int attempt = 0; attempt < 3; ++attempt) send(kCaller, alpha);
  EXPECT_EQ(occurrences(logText, "refused \"alpha\" to pid 21, uid 1000: held by pid 20, uid 1000"),
            1u);
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests

// kMonitor, through the dispatcher: who may watch, what a monitor is sent,
// and what becomes of it on a reload.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service_manager/dispatcher_test_fixture.h"
#include "wire/monitor_event.h"
#include "wire/monitor_frames.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

// A root connection watching the names given (none: every call), attached.
class DispatcherMonitorTest : public DispatcherTest {
 protected:
  // Connection ids start at 30; tests attach kMonitor + 1 and onward as further monitors.
  static constexpr ConnectionId kMonitor = 30;

  // Connects with the identity given and asks to monitor the names, sent as a count followed by
  // each name. Returns the status of the reply, which must be the only frame sent back.
  StatusCode watch(ConnectionId connection, const PeerIdentity& identity,
                   const std::vector<std::u16string>& names) {
    connect(connection, identity);
    send(connection, makeFrame(FrameKind::kMonitor, 9, [&](auto& w) {
           w.u32(static_cast<uint32_t>(names.size()));
           for (const std::u16string& name : names) w.string(name);
         }));
    const InboundFrame reply = onlyFrame(connection);
    EXPECT_EQ(reply.header.kind, FrameKind::kMonitorReply);
    return statusOf(reply);
  }

  // Drains every frame sent to the connection so far and decodes each as a monitor event; a later
  // call sees only newer frames.
  std::vector<wire::MonitorEventFields> events(ConnectionId connection) {
    std::vector<wire::MonitorEventFields> read;
    for (const InboundFrame& frame : transport_.take(connection)) {
      EXPECT_EQ(frame.header.kind, FrameKind::kMonitorEvent);
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      wire::MonitorEventFields fields;
      EXPECT_TRUE(wire::readMonitorEventFields(reader, &fields));
      read.push_back(fields);
    }
    return read;
  }
};

TEST_F(DispatcherMonitorTest, OnlyWhatThePolicyAllowsMayWatch) {
  // Under the fixture's policy, uid 1000 is refused with or without names, and uid 0 is allowed.
  EXPECT_EQ(watch(40, {140, 1000}, {}), kPermissionDenied);
  EXPECT_EQ(watch(41, {141, 1000}, {u"alpha"}), kPermissionDenied);
  EXPECT_EQ(watch(42, {142, 0}, {u"beta"}), kOk);
  // A name with a newline gets kBadValue rather than kPermissionDenied.
  EXPECT_EQ(watch(43, {143, 0}, {u"a\nb"}), kBadValue);
  connect(44, {144, 0});
  EXPECT_EQ(registerName(44, u"delta", 7), kOk);
  send(44, makeFrame(FrameKind::kMonitor, 9, [](auto& w) { w.u32(0); }));
  EXPECT_EQ(statusOf(onlyFrame(44)), kBadValue);  // it serves a name
  // 65 names are over the limit and are refused before any name is checked.
  EXPECT_EQ(watch(45, {145, 0}, std::vector<std::u16string>(65, u"alpha")), kBadValue);
  // A refused connection does not become a monitor.
  EXPECT_FALSE(dispatcher_.isMonitor(40));
  EXPECT_FALSE(dispatcher_.isMonitor(45));
  EXPECT_TRUE(dispatcher_.isMonitor(42));
}

// Everyone registers and calls; each of the users watches what it is given.
AccessPolicy watchers(const std::vector<std::pair<uid_t, std::vector<std::u16string>>>& users) {
  // The first rule lets every user register and call. Each user given then gets a monitor rule:
  // for every name when its list is empty, otherwise for the names listed.
  PolicyRules rules;
  PolicyRule everyone;
  everyone.allow = true;
  everyone.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  everyone.actions[static_cast<size_t>(PolicyAction::kCall)] = true;
  rules.rules.push_back(everyone);
  for (const auto& [uid, names] : users) {
    PolicyRule watch;
    watch.allow = true;
    watch.actions[static_cast<size_t>(PolicyAction::kMonitor)] = true;
    watch.users = {uid};
    watch.names.everyName = names.empty();
    for (const std::u16string& name : names) watch.names.patterns.push_back({name, false});
    rules.rules.push_back(watch);
  }
  return AccessPolicy(std::move(rules));
}

TEST_F(DispatcherMonitorTest, AReloadDropsTheMonitorsTheNewPolicyRefuses) {
  // Before the reload, 2000 watches everything, and 2001 and 2002 watch "alpha". The uid 0 monitor
  // is allowed even though none of these rules names it.
  dispatcher_.setPolicy(watchers({{2000, {}}, {2001, {u"alpha"}}, {2002, {u"alpha"}}}));
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(watch(kMonitor, {150, 2000}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 2001}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 2002}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 3, {153, 0}, {}), kOk);
  // Cleared so that only the drop lines are compared below.
  logText_.clear();
  // 2000 may now watch "alpha" alone, not everything; 2002 nothing.
  dispatcher_.setPolicy(watchers({{2000, {u"alpha"}}, {2001, {u"alpha"}}}));
  // Each dropped monitor gets a goodbye carrying kPermissionDenied and is closed.
  for (const ConnectionId dropped : {kMonitor, kMonitor + 2}) {
    const InboundFrame goodbye = onlyFrame(dropped);
    EXPECT_EQ(goodbye.header.kind, FrameKind::kGoodbye);
    EXPECT_EQ(statusOf(goodbye), kPermissionDenied);
    EXPECT_EQ(transport_.closed.count(dropped), 1u);
    EXPECT_FALSE(dispatcher_.isMonitor(dropped));
  }
  EXPECT_EQ(logText_, std::string(kLogPrefix) +
                          "dropped pid 150, uid 2000: the reloaded access policy no "
                          "longer lets it monitor\n" +
                          std::string(kLogPrefix) +
                          "dropped pid 152, uid 2002: the reloaded access policy no "
                          "longer lets it monitor\n");
  // One call and its answer after the reload reach only the monitors that were kept.
  invoke(kCaller, 60, alpha);
  replyFromService(forwardedSerial(), kOk, {});
  EXPECT_TRUE(events(kMonitor).empty());
  EXPECT_TRUE(events(kMonitor + 2).empty());
  EXPECT_EQ(events(kMonitor + 1).size(), 2u);  // the call and its answer
  EXPECT_EQ(events(kMonitor + 3).size(), 2u);  // root's stays
  // Its close, when the transport gets to it, adds nothing to the log.
  logText_.clear();
  // The drop has already logged and detached the monitor, so its close logs nothing.
  dispatcher_.peerClosed(kMonitor);
  EXPECT_EQ(logText_, "");
}

TEST_F(DispatcherMonitorTest, CopiesEachCallAndItsAnswerUnderTheNameWatched) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);  // a second name of the object
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 0}, {u"beta", u"gamma"}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 0}, {u"gamma"}), kOk);
  // With alpha and beta naming one object, the monitor of everything sees the call under "alpha".
  // The one watching "beta" and "gamma" sees it under "beta", and the one watching only the
  // unregistered "gamma" sees nothing.
  invoke(kCaller, 60, alpha, {1, 2, 3});
  replyFromService(forwardedSerial(), kOk, {4});
  transport_.take(kCaller);
  invoke(kCaller, 61, alpha + 100);  // no object: refused at once
  transport_.take(kCaller);

  // Four events: the call and its answer, then the refused call and its kDeadObject answer, which
  // has no name and a new call id.
  const std::vector<wire::MonitorEventFields> all = events(kMonitor);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].kind, wire::MonitorEventKind::kCall);
  EXPECT_EQ(all[0].name, u"alpha");
  EXPECT_EQ(all[0].caller.uid, 1001u);
  EXPECT_EQ(all[0].caller.pid, 101);
  EXPECT_EQ(all[0].handle, alpha);
  EXPECT_EQ(all[0].code, 5u);
  EXPECT_EQ(all[1].kind, wire::MonitorEventKind::kReply);
  EXPECT_EQ(all[1].callId, all[0].callId);
  EXPECT_EQ(all[1].status, kOk);
  EXPECT_EQ(all[2].name, u"");
  EXPECT_EQ(all[3].status, kDeadObject);
  EXPECT_NE(all[3].callId, all[0].callId);

  const std::vector<wire::MonitorEventFields> named = events(kMonitor + 1);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, u"beta");
  EXPECT_EQ(named[1].name, u"beta");
  EXPECT_TRUE(events(kMonitor + 2).empty());
}

TEST_F(DispatcherMonitorTest, ShowsEveryObjectInACallAndItsReplyAsAHandle) {
  ASSERT_EQ(watch(kMonitor, {130, 0}, {}), kOk);
  const uint64_t alpha = serveAlpha();
  const std::vector<uint8_t> own = {7, 9, 0, 0, 0, 0, 0, 0, 0};  // the caller's object 9
  invoke(kCaller, 3, alpha, own);
  const InboundFrame transaction = onlyFrame(kService);
  // The last nine bytes of the forwarded payload are the object as the service receives it.
  const std::vector<uint8_t> delivered(transaction.payload.end() - 9, transaction.payload.end());
  ASSERT_EQ(delivered[0], 5);  // a handle, for the service
  replyFromService(transaction.header.serial, kOk, delivered);
  expectInvokeReply(kCaller, 3, kOk, own);  // home again as its id
  std::vector<std::vector<uint8_t>> parcels;
  for (const InboundFrame& frame : transport_.take(kMonitor)) {
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    wire::MonitorEventFields fields;
    ASSERT_TRUE(wire::readMonitorEventFields(reader, &fields));
    // After the event fields, the rest of the frame is the parcel the monitor was shown.
    parcels.emplace_back(reader.rest(), reader.rest() + reader.remaining());
  }
  // Both the call and the reply show the object as a handle, never as the caller's own id.
  EXPECT_EQ(parcels, (std::vector<std::vector<uint8_t>>{delivered, delivered}));
}

// Monitors that see a call under the same name are sent one shared buffer; the 4096-byte parcel
// makes each event worth building only once.
TEST_F(DispatcherMonitorTest, BuildsEachEventOnceAndSharesItWithEveryMonitorOfOneName) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(registerName(kService, u"beta", 7), kOk);
  // Three see the call as alpha (two watch everything), one as beta.
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 1, {151, 0}, {}), kOk);
  ASSERT_EQ(watch(kMonitor + 2, {152, 0}, {u"alpha"}), kOk);
  ASSERT_EQ(watch(kMonitor + 3, {153, 0}, {u"beta"}), kOk);
  invoke(kCaller, 60, alpha, std::vector<uint8_t>(4096, 0x5a));
  replyFromService(forwardedSerial(), kOk, {4});

  const std::vector<SharedFrame>& first = transport_.sharedSent[kMonitor];
  ASSERT_EQ(first.size(), 2u);  // the call and its answer
  for (const ConnectionId other : {kMonitor + 1, kMonitor + 2}) {
    const std::vector<SharedFrame>& frames = transport_.sharedSent[other];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], first[0]);  // the very same buffer, not an equal copy
    EXPECT_EQ(frames[1], first[1]);
    // The bytes sent match, as well as the buffers.
    EXPECT_EQ(transport_.sent[other], transport_.sent[kMonitor]);
  }
  const std::vector<SharedFrame>& beta = transport_.sharedSent[kMonitor + 3];
  ASSERT_EQ(beta.size(), 2u);
  // Seen under "beta", the event needs a buffer of its own.
  EXPECT_NE(beta[0], first[0]);
  EXPECT_EQ(events(kMonitor + 3)[0].name, u"beta");
}

TEST_F(DispatcherMonitorTest, DropsCopiesPastItsQueueAndSaysHowManyBeforeTheNextThatFits) {
  const uint64_t alpha = serveAlpha();
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  // A backlog equal to the monitor's queue limit leaves no room for any copy.
  transport_.backlog[kMonitor] = MonitorLimits{}.queuedBytes;
  // Three calls, each with a call event and an answer event, lose six copies.
  for (uint32_t serial = 70; serial < 73; ++serial) {
    invoke(kCaller, serial, alpha);
    replyFromService(forwardedSerial(), kOk, {});
    expectInvokeReply(kCaller, serial, kOk);  // the caller is served all the same
  }
  EXPECT_TRUE(events(kMonitor).empty());
  transport_.backlog[kMonitor] = 0;
  // Once the backlog drains, the next copy is preceded by a kLost event carrying the count. No
  // answer is sent for call 73, so there are two events.
  invoke(kCaller, 73, alpha);
  const std::vector<wire::MonitorEventFields> resumed = events(kMonitor);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_EQ(resumed[0].kind, wire::MonitorEventKind::kLost);
  EXPECT_EQ(resumed[0].lostCount, 6u);
  EXPECT_EQ(resumed[1].kind, wire::MonitorEventKind::kCall);
}

TEST_F(DispatcherMonitorTest, AMonitorOnlyReceivesAndIsNeverIdle) {
  ASSERT_EQ(watch(kMonitor, {150, 0}, {}), kOk);
  // Three idle timeouts pass with no frame from the monitor, yet it is not closed.
  now_ += kIdleTimeout * 3;
  dispatcher_.expireDeadlines(now_);
  EXPECT_EQ(transport_.closed.count(kMonitor), 0u);
  // Any request from a monitor, even a lookup, closes it and logs why.
  send(kMonitor, makeFrame(FrameKind::kLookup, 3, [](auto& w) { w.string(u"alpha"); }));
  EXPECT_EQ(transport_.closed.count(kMonitor), 1u);
  EXPECT_TRUE(contains(logText_, "while monitoring"));
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests

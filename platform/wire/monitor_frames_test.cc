/*
 * Checks MonitorRequest and MonitorReply against hand-built payloads, including a request at
 * exactly kMaxMonitorNames, an over-cap request whose names are skipped, and malformed payloads.
 */
#include "wire/monitor_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/frame_codec_test_support.h"

namespace quorvel::wire {
namespace {

using testing::expectCodec;
using testing::expectRefused;
using testing::payloadOf;

TEST(MonitorFrames, EachEncodesItsLayoutReadsBackAndRefusesEveryPrefix) {
  {
    SCOPED_TRACE("monitor of every call");
    expectCodec(MonitorRequest{{}, 0}, payloadOf([](auto& w) { w.u32(0); }));
  }
  {
    SCOPED_TRACE("monitor of two names");
    expectCodec(MonitorRequest{{u"alpha", u"beta"}, 0},
                payloadOf([](auto& w) { w.u32(2).string(u"alpha").string(u"beta"); }));
  }
  {
    SCOPED_TRACE("monitor of as many names as allowed");
    // 64 one-unit names, the most that read() still decodes into names rather than reporting in
    // tooManyNames.
    const std::vector<std::u16string> names(kMaxMonitorNames, u"a");
    expectCodec(MonitorRequest{names, 0}, payloadOf([&](auto& w) {
                  w.u32(static_cast<uint32_t>(names.size()));
                  for (const auto& name : names) w.string(name);
                }));
  }
  {
    SCOPED_TRACE("monitor reply");
    expectCodec(MonitorReply{kPermissionDenied},
                payloadOf([](auto& w) { w.i32(kPermissionDenied); }));
  }
}

TEST(MonitorFrames, LeavesTheNamesOfARequestForTooManyUnread) {
  // One past the cap, each name's count present but no name whole.
  const auto request = payloadOf([](auto& w) {
    w.u32(kMaxMonitorNames + 1);
    // 65 counts of 1000 units leave 260 bytes, so 65 > 260 / 4 is false and read() takes the
    // over-cap path; were any name read, its missing 2000 bytes would fail the decode.
    for (size_t i = 0; i <= kMaxMonitorNames; ++i) w.u32(1000);
  });
  MonitorRequest read;
  ASSERT_TRUE(decodePayload(FrameKind::kMonitor, request.data(), request.size(), &read));
  EXPECT_EQ(read.tooManyNames, kMaxMonitorNames + 1);
  EXPECT_TRUE(read.names.empty());
}

TEST(MonitorFrames, RefusesMalformedPayloads) {
  expectRefused<MonitorRequest>("count beyond the bytes, even past the cap", FrameKind::kMonitor,
                                payloadOf([](auto& w) { w.u32(kMaxMonitorNames + 1).u32(0); }));
  expectRefused<MonitorRequest>("a name longer than its frame", FrameKind::kMonitor,
                                payloadOf([](auto& w) { w.u32(1).u32(1000); }));
  expectRefused<MonitorRequest>("a trailing byte", FrameKind::kMonitor,
                                payloadOf([](auto& w) { w.u32(1).string(u"a").u8(0); }));
  expectRefused<MonitorReply>("reply with a trailing byte", FrameKind::kMonitorReply,
                              payloadOf([](auto& w) { w.i32(kOk).u8(0); }));
}

}  // namespace
}  // namespace quorvel::wire

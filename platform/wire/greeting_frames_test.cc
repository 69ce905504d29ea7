/*
 * Checks each greeting frame against a hand-built payload with the shared codec helpers, then what
 * HelloReply must tolerate (a short reply, extra later bytes) and what every read must refuse.
 */
#include "wire/greeting_frames.h"

#include <gtest/gtest.h>

#include "wire/frame_codec_test_support.h"

namespace quorvel::wire {
namespace {

using testing::expectCodec;
using testing::expectRefused;
using testing::payloadOf;

TEST(GreetingFrames, EachEncodesItsLayoutReadsBackAndRefusesEveryPrefix) {
  {
    SCOPED_TRACE("hello");
    expectCodec(HelloRequest{kProtocolVersion},
                payloadOf([](auto& w) { w.u32(kProtocolVersion); }));
  }
  {
    SCOPED_TRACE("hello reply");
    // A reply of the first two fields alone, from an older manager, reads too.
    expectCodec(HelloReply{kOk, 25000, 256, kFeatureMonitor | kFeatureListHandles},
                payloadOf([](auto& w) {
                  // The 8 is the bytes of status and timeout alone, the one proper prefix
                  // HelloReply::read accepts.
                  w.i32(kOk).u32(25000).u32(256).u32(kFeatureMonitor | kFeatureListHandles);
                }),
                {8});
  }
  {
    SCOPED_TRACE("hello reply of an older manager");
    expectCodec(HelloReply{kBadValue, 1000, 0, 0},
                payloadOf([](auto& w) { w.i32(kBadValue).u32(1000).u32(0).u32(0); }), {8});
  }
  {
    SCOPED_TRACE("goodbye");
    expectCodec(Goodbye{kTimedOut}, payloadOf([](auto& w) { w.i32(kTimedOut); }));
  }
}

TEST(GreetingFrames, ReadsAnOlderManagersReplyAndLeavesANewerOnesFieldsAlone) {
  HelloReply older;
  const auto twoFields = payloadOf([](auto& w) { w.i32(kOk).u32(1000); });
  ASSERT_TRUE(decodePayload(FrameKind::kHelloReply, twoFields.data(), twoFields.size(), &older));
  EXPECT_EQ(older, (HelloReply{kOk, 1000, 0, 0}));
  HelloReply newer;
  const auto sixFields =
      payloadOf([](auto& w) { w.i32(kOk).u32(1000).u32(3).u32(1).u32(9).u8(1); });
  ASSERT_TRUE(decodePayload(FrameKind::kHelloReply, sixFields.data(), sixFields.size(), &newer));
  EXPECT_EQ(newer, (HelloReply{kOk, 1000, 3, 1}));
}

TEST(GreetingFrames, RefusesTrailingBytesHalfAPairAndTheWrongKind) {
  expectRefused<HelloRequest>("hello with a trailing byte", FrameKind::kHello,
                              payloadOf([](auto& w) { w.u32(kProtocolVersion).u8(0); }));
  expectRefused<HelloReply>("hello reply with half its later pair", FrameKind::kHelloReply,
                            payloadOf([](auto& w) { w.i32(kOk).u32(1000).u32(3); }));
  expectRefused<Goodbye>("goodbye with a trailing byte", FrameKind::kGoodbye,
                         payloadOf([](auto& w) { w.i32(kOk).u8(0); }));
  // These bytes are a valid hello; HelloRequest::read ignores its kind argument, so this refusal
  // must come from the decoding helper matching the frame kind.
  expectRefused<HelloRequest>("a hello's bytes in a goodbye", FrameKind::kGoodbye,
                              payloadOf([](auto& w) { w.u32(kProtocolVersion); }));
}

}  // namespace
}  // namespace quorvel::wire

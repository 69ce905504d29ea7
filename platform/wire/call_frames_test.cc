/*
 * Tests each call frame's encoding against a payload built by hand with payloadOf, using the
 * shared expectCodec helper. It also checks, through expectRefused, that short, overlong or
 * mismatched payloads are rejected.
 */
#include "wire/call_frames.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire/frame_codec_test_support.h"

namespace quorvel::wire {
namespace {

using testing::Bytes;
using testing::expectCodec;
using testing::expectRefused;
using testing::payloadOf;

TEST(CallFrames, EachEncodesItsLayoutReadsBackAndRefusesEveryPrefix) {
  // Parcel bytes travel as they are, valid parcel or not.
  const Bytes parcel = {1, 2, 3, 0xff};
  const ByteView view{parcel.data(), parcel.size()};
  for (const bool retryable : {false, true}) {
    SCOPED_TRACE(retryable ? "retryable invoke" : "invoke");
    // Only the fields before the parcel must be whole: any shorter parcel is a parcel.
    expectCodec(InvokeRequest{retryable, 0x0102030405060708, 0x5F4E5446, 0x11, view},
                payloadOf([&](auto& w) {
                  // The fixed fields take 8 + 4 + 4 = 16 bytes. Prefixes of 16 to 19 bytes
                  // therefore end inside the 4-byte parcel, while shorter ones cut a fixed field.
                  w.u64(0x0102030405060708).u32(0x5F4E5446).u32(0x11).bytes(parcel.data(), 4);
                }),
                {16, 17, 18, 19});
    expectCodec(InvokeRequest{retryable, 9, 1, 0, {}},
                payloadOf([](auto& w) { w.u64(9).u32(1).u32(0); }));
  }
  {
    SCOPED_TRACE("invoke reply");
    // For a reply the fixed part is only the 4-byte status, so its prefixes that end inside the
    // parcel have 4 to 7 bytes.
    expectCodec(InvokeReply{-1234, view},
                payloadOf([&](auto& w) { w.i32(-1234).bytes(parcel.data(), 4); }), {4, 5, 6, 7});
    expectCodec(InvokeReply{kDeadObject, {}}, payloadOf([](auto& w) { w.i32(kDeadObject); }));
  }
  {
    SCOPED_TRACE("invoke refused");
    expectCodec(InvokeRefused{kLimitReached}, payloadOf([](auto& w) { w.i32(kLimitReached); }));
  }
  {
    SCOPED_TRACE("transaction reply");
    expectCodec(TransactionReply{kOk, view},
                payloadOf([&](auto& w) { w.i32(kOk).bytes(parcel.data(), 4); }), {4, 5, 6, 7});
    expectCodec(TransactionReply{kBadValue, {}}, payloadOf([](auto& w) { w.i32(kBadValue); }));
  }
}

// The same bare payload is read under both invoke kinds. Only the kind decides retryable, and the
// missing parcel reads as empty.
TEST(CallFrames, TellsAPlainInvokeFromARetryableOneAndRefusesMalformedPayloads) {
  const auto bare = payloadOf([](auto& w) { w.u64(1).u32(2).u32(3); });
  InvokeRequest request;
  ASSERT_TRUE(decodePayload(FrameKind::kInvokeRetryable, bare.data(), bare.size(), &request));
  EXPECT_TRUE(request.retryable);
  ASSERT_TRUE(decodePayload(FrameKind::kInvoke, bare.data(), bare.size(), &request));
  EXPECT_FALSE(request.retryable);
  EXPECT_EQ(request.parcel.size, 0u);

  expectRefused<InvokeRequest>("invoke without flags", FrameKind::kInvoke,
                               payloadOf([](auto& w) { w.u64(1).u32(1); }));
  // An empty payload has no room for the status field.
  expectRefused<TransactionReply>("empty transaction reply", FrameKind::kTransactionReply, {});
  expectRefused<InvokeRefused>("refusal with a trailing byte", FrameKind::kInvokeRefused,
                               payloadOf([](auto& w) { w.i32(kLimitReached).u8(0); }));
  // InvokeReply::read ignores the kind it is given, so this refusal can only come from the kind
  // not matching the type.
  expectRefused<InvokeReply>("a transaction reply's bytes as another kind", FrameKind::kTransaction,
                             payloadOf([](auto& w) { w.i32(kOk); }));
}

}  // namespace
}  // namespace quorvel::wire

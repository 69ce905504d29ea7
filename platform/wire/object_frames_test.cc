/*
 * Checks each object frame through expectCodec against its payload, spelled out field by field;
 * the link and unlink kinds share one layout.
 */
#include "wire/object_frames.h"

#include <gtest/gtest.h>

#include "wire/frame_codec_test_support.h"

namespace quorvel::wire {
namespace {

using testing::expectCodec;
using testing::payloadOf;

TEST(ObjectFrames, EachEncodesItsLayoutReadsBackAndRefusesEveryPrefix) {
  constexpr uint64_t kValue = 0x0102030405060708;
  {
    SCOPED_TRACE("release");
    expectCodec(ReleaseRequest{kValue, 3}, payloadOf([](auto& w) { w.u64(kValue).u32(3); }));
  }
  for (const bool unlinking : {false, true}) {
    SCOPED_TRACE(unlinking ? "unlink" : "link");
    // Only the handle is written, and unlinking comes from the kind alone.
    expectCodec(DeathLinkRequest{unlinking, kValue}, payloadOf([](auto& w) { w.u64(kValue); }));
  }
  {
    SCOPED_TRACE("link reply");
    // A status other than kOk, so a field left at its default would not pass.
    expectCodec(LinkReply{kDeadObject}, payloadOf([](auto& w) { w.i32(kDeadObject); }));
  }
  {
    SCOPED_TRACE("drop object");
    expectCodec(DropObjectRequest{kValue}, payloadOf([](auto& w) { w.u64(kValue); }));
  }
  {
    SCOPED_TRACE("object unreferenced");
    expectCodec(ObjectUnreferenced{kValue, 2}, payloadOf([](auto& w) { w.u64(kValue).u32(2); }));
  }
  {
    SCOPED_TRACE("death notice");
    expectCodec(DeathNotice{kValue, kObjectDropped},
                payloadOf([](auto& w) { w.u64(kValue).i32(kObjectDropped); }));
  }
}

}  // namespace
}  // namespace quorvel::wire

/*
 * Encodes one frame of the given kind and serial, with fill writing the payload; if finish fails,
 * that is recorded as a test failure.
 */
#include "testing/frame_builder.h"

#include <gtest/gtest.h>

namespace quorvel::testing {

std::vector<uint8_t> makeFrame(wire::FrameKind kind, uint32_t serial,
                               const std::function<void(wire::FrameWriter&)>& fill) {
  wire::FrameWriter writer(kind, serial);
  // An empty fill leaves the payload empty.
  if (fill) fill(writer);
  std::vector<uint8_t> frame;
  EXPECT_EQ(writer.finish(&frame), kOk);
  return frame;
}

}  // namespace quorvel::testing

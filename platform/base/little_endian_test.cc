#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Every width, at every alignment: the usual widths take one load or store,
// the others a loop, and both must give the same bytes.
TEST(LittleEndian, EncodesAndDecodesEveryWidthLeastSignificantByteFirstAtAnyAlignment) {
  const uint64_t value = 0x8877665544332211;
  for (size_t width = 1; width <= 8; ++width) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE("width " + std::to_string(width) + ", offset " + std::to_string(offset));
      std::array<uint8_t, 24> buffer{};
      buffer.fill(0xEE);
      encodeLittleEndian(value, width, buffer.data() + offset);
      for (size_t i = 0; i < buffer.size(); ++i) {
        const bool written = i >= offset && i < offset + width;
        EXPECT_EQ(buffer[i], written ? static_cast<uint8_t>(0x11 * (i - offset + 1)) : 0xEE) << i;
      }
      const uint64_t low = width == 8 ? value : value & ((uint64_t{1} << (8 * width)) - 1);
      EXPECT_EQ(getLittleEndian(buffer.data() + offset, width), low);

      std::vector<uint8_t> appended(offset, 0);
      putLittleEndian(value, width, &appended);
      ASSERT_EQ(appended.size(), offset + width);
      EXPECT_EQ(getLittleEndian(appended.data() + offset, width), low);
    }
  }
}

}  // namespace
}  // namespace quorvel

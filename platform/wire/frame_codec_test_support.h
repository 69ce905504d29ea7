// Checks shared by the tests of the typed frames (frame_codec.h): a payload
// struct encodes to the bytes its layout says, decodes back to itself, and
// no shorter prefix of those bytes decodes. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "wire/frame_codec.h"

namespace quorvel::wire::testing {

using Bytes = std::vector<uint8_t>;

// The payload fill() writes, built field by field.
inline Bytes payloadOf(const std::function<void(FrameWriter&)>& fill) {
  FrameWriter writer(FrameKind::kHello, 0);
  fill(writer);
  Bytes frame;
  EXPECT_EQ(writer.finish(&frame), kOk);
  return Bytes(frame.begin() + kFrameHeaderSize, frame.end());
}

template <typename Payload>
Payload decoded(FrameKind kind, const Bytes& payload, bool* ok) {
  Payload read;
  *ok = decodePayload(kind, payload.data(), payload.size(), &read);
  return read;
}

// value goes out as a frame of its kind whose payload is exactly expected,
// and expected reads back as value; every shorter prefix is refused, except
// the lengths in validPrefixes (a layout with optional trailing fields).
template <typename Payload>
void expectCodec(const Payload& value, const Bytes& expected,
                 const std::set<size_t>& validPrefixes = {}) {
  std::vector<uint8_t> frame;
  ASSERT_EQ(encodeFrame(value, 0x01020304, &frame), kOk);
  FrameHeader header;
  ASSERT_GE(frame.size(), kFrameHeaderSize);
  ASSERT_EQ(decodeFrameHeader(frame.data(), &header), kOk);
  EXPECT_EQ(header.kind, frameKindOf(value));
  EXPECT_EQ(header.serial, 0x01020304u);
  EXPECT_EQ(header.payloadSize, expected.size());
  EXPECT_EQ(Bytes(frame.begin() + kFrameHeaderSize, frame.end()), expected);

  bool ok = false;
  const Payload read = decoded<Payload>(frameKindOf(value), expected, &ok);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(read == value);
  for (size_t cut = 0; cut < expected.size(); ++cut) {
    if (validPrefixes.count(cut) != 0) continue;
    const Bytes prefix(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(cut));
    decoded<Payload>(frameKindOf(value), prefix, &ok);
    EXPECT_FALSE(ok) << "a prefix of " << cut << " of " << expected.size() << " bytes was read";
  }
}

// The bytes, as a payload of kind, do not decode as a Payload.
template <typename Payload>
void expectRefused(const char* what, FrameKind kind, const Bytes& payload) {
  bool ok = true;
  decoded<Payload>(kind, payload, &ok);
  EXPECT_FALSE(ok) << what;
}

}  // namespace quorvel::wire::testing

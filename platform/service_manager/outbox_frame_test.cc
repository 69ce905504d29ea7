#include "service_manager/outbox_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel::manager {
namespace {

// A frame's bytes: a 12-byte header whose bytes 6 and 7 are 0x06 0x07, then
// a body of bodySize bytes.
std::vector<uint8_t> frameBytes(size_t bodySize) {
  std::vector<uint8_t> bytes(12 + bodySize);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  bytes[6] = 0x06;
  bytes[7] = 0x07;
  return bytes;
}

enum class Kind { kOwned, kShared, kSplit };

// The same bytes queued each way; a split frame's body sits behind 5 bytes
// that are not part of it, as a parcel does behind the fields it came with.
OutboxFrame queued(Kind kind, const std::vector<uint8_t>& bytes) {
  OutboxFrame frame;
  switch (kind) {
    case Kind::kOwned:
      frame.owned = bytes;
      break;
    case Kind::kShared:
      frame.shared = std::make_shared<const std::vector<uint8_t>>(bytes);
      break;
    case Kind::kSplit:
      frame.head.assign(bytes.begin(), bytes.begin() + 40);
      frame.owned.assign(5, 0xee);
      frame.owned.insert(frame.owned.end(), bytes.begin() + 40, bytes.end());
      frame.ownedOffset = 5;
      break;
  }
  return frame;
}

TEST(OutboxFrameTest, PiecesAreTheFramesBytesFromWhereTheLastWriteStopped) {
  const std::vector<uint8_t> bytes = frameBytes(100);
  const struct {
    Kind kind;
    const char* name;
    size_t most;  // pieces a write of the whole frame takes
  } kinds[] = {
      {Kind::kOwned, "owned", 1}, {Kind::kShared, "shared", 1}, {Kind::kSplit, "split", 2}};
  // From the start, inside the head, at its last byte, at the boundary
  // between head and body, just past it, and at the frame's last byte.
  const size_t skips[] = {0, 1, 39, 40, 41, bytes.size() - 1};
  for (const auto& k : kinds) {
    const OutboxFrame frame = queued(k.kind, bytes);
    ASSERT_EQ(frame.size(), bytes.size()) << k.name;
    for (const size_t skip : skips) {
      SCOPED_TRACE(std::string(k.name) + " from " + std::to_string(skip));
      iovec pieces[2] = {};
      const size_t count = frame.pieces(skip, pieces);
      ASSERT_GE(count, 1u);
      ASSERT_LE(count, k.kind == Kind::kSplit && skip < 40 ? k.most : 1u);
      std::vector<uint8_t> written;
      for (size_t i = 0; i < count; ++i) {
        ASSERT_GT(pieces[i].iov_len, 0u);
        const auto* start = static_cast<const uint8_t*>(pieces[i].iov_base);
        written.insert(written.end(), start, start + pieces[i].iov_len);
      }
      EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin() + skip, bytes.end()) &&
                  written.size() == bytes.size() - skip);
    }
  }
}

TEST(OutboxFrameTest, TheHeaderIsWhereTheFrameBegins) {
  const std::vector<uint8_t> bytes = frameBytes(100);
  for (const Kind kind : {Kind::kOwned, Kind::kSplit}) {
    OutboxFrame frame = queued(kind, bytes);
    EXPECT_EQ(frame.header()[6], 0x06);
    EXPECT_EQ(frame.header()[7], 0x07);
    // Cleared there, the frame written says it carries no descriptors.
    frame.header()[6] = 0;
    frame.header()[7] = 0;
    iovec pieces[2] = {};
    const size_t count = frame.pieces(0, pieces);
    ASSERT_GE(count, 1u);
    const auto* first = static_cast<const uint8_t*>(pieces[0].iov_base);
    EXPECT_EQ(first[6], 0);
    EXPECT_EQ(first[7], 0);
  }
}

}  // namespace
}  // namespace quorvel::manager

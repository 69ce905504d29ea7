#include "service_manager/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/recording_transport.h"

namespace quorvel::manager {
namespace {

using testing::makeFrame;
using wire::FrameKind;

std::vector<uint8_t> threeFrames() {
  std::vector<uint8_t> bytes = makeFrame(FrameKind::kHello, 1, [](auto& w) { w.u32(1); });
  const auto lookup = makeFrame(FrameKind::kLookup, 2, [](auto& w) { w.string(u"alpha"); });
  const auto empty = makeFrame(FrameKind::kList, 3);
  bytes.insert(bytes.end(), lookup.begin(), lookup.end());
  bytes.insert(bytes.end(), empty.begin(), empty.end());
  return bytes;
}

struct Collected {
  std::vector<InboundFrame> frames;
  FrameReader::FrameHandler handler() {
    return [this](const InboundFrame& frame) {
      frames.push_back(frame);
      return true;
    };
  }
};

void expectThreeFrames(const std::vector<InboundFrame>& frames) {
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].header.kind, FrameKind::kHello);
  EXPECT_EQ(frames[0].payload, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(frames[1].header.kind, FrameKind::kLookup);
  EXPECT_EQ(frames[1].header.serial, 2u);
  EXPECT_EQ(frames[1].payload.size(), 4u + 2 * 5);
  EXPECT_EQ(frames[2].header.kind, FrameKind::kList);
  EXPECT_TRUE(frames[2].payload.empty());
}

TEST(FrameReader, ReadsTheSameFramesWhateverPiecesTheBytesArriveIn) {
  const std::vector<uint8_t> bytes = threeFrames();
  for (size_t piece = 1; piece <= bytes.size(); ++piece) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    Collected collected;
    for (size_t offset = 0; offset < bytes.size(); offset += piece) {
      const size_t count = std::min(piece, bytes.size() - offset);
      ASSERT_EQ(reader.consume(bytes.data() + offset, count, collected.handler()), kOk);
    }
    expectThreeFrames(collected.frames);
    EXPECT_FALSE(reader.midFrame());
  }
}

TEST(FrameReader, KnowsWhenItHoldsPartOfAFrame) {
  const std::vector<uint8_t> bytes = threeFrames();
  for (size_t cut = 1; cut < 16; ++cut) {
    FrameReader reader;
    Collected collected;
    ASSERT_EQ(reader.consume(bytes.data(), cut, collected.handler()), kOk);
    EXPECT_TRUE(reader.midFrame()) << cut;
    EXPECT_TRUE(collected.frames.empty());
  }
}

TEST(FrameReader, RejectsBadHeadersAndAcceptsNothingAfterwards) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    StatusCode expected;
  };
  const uint32_t tooLarge = static_cast<uint32_t>(wire::kMaxFramePayload + 1);
  const Case cases[] = {
      {"unknown kind 0", {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, kMalformedMessage},
      {"unknown kind 31", {0, 0, 0, 0, 31, 0, 0, 0, 1, 0, 0, 0}, kMalformedMessage},
      {"reserved not zero", {0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0}, kMalformedMessage},
      {"oversized",
       {static_cast<uint8_t>(tooLarge), static_cast<uint8_t>(tooLarge >> 8),
        static_cast<uint8_t>(tooLarge >> 16), static_cast<uint8_t>(tooLarge >> 24), 1, 0, 0, 0, 1,
        0, 0, 0},
       kMessageTooLarge},
      {"largest size field", {0xff, 0xff, 0xff, 0xff, 9, 0, 0, 0, 1, 0, 0, 0}, kMessageTooLarge},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    FrameReader reader;
    Collected collected;
    EXPECT_EQ(reader.consume(test.header.data(), test.header.size(), collected.handler()),
              test.expected);
    const std::vector<uint8_t> good = threeFrames();
    EXPECT_EQ(reader.consume(good.data(), good.size(), collected.handler()), test.expected);
    EXPECT_TRUE(collected.frames.empty());
  }
}

TEST(FrameReader, HandsOutTheFramesBeforeABadHeaderInTheSameRead) {
  std::vector<uint8_t> bytes = threeFrames();
  const std::vector<uint8_t> garbage = {0, 0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), garbage.begin(), garbage.end());
  FrameReader reader;
  Collected collected;
  EXPECT_EQ(reader.consume(bytes.data(), bytes.size(), collected.handler()), kMalformedMessage);
  expectThreeFrames(collected.frames);
}

TEST(FrameReader, StopsWhenTheHandlerSaysSo) {
  const std::vector<uint8_t> bytes = threeFrames();
  FrameReader reader;
  size_t seen = 0;
  EXPECT_EQ(reader.consume(bytes.data(), bytes.size(),
                           [&](const InboundFrame&) {
                             ++seen;
                             return false;
                           }),
            kOk);
  EXPECT_EQ(seen, 1u);
}

TEST(FrameReader, ReadsAFrameOfTheLargestAllowedSize) {
  std::vector<uint8_t> big(wire::kMaxFramePayload, 0xab);
  const auto frame =
      makeFrame(FrameKind::kInvoke, 5, [&](auto& w) { w.bytes(big.data(), big.size()); });
  FrameReader reader;
  Collected collected;
  ASSERT_EQ(reader.consume(frame.data(), frame.size(), collected.handler()), kOk);
  ASSERT_EQ(collected.frames.size(), 1u);
  EXPECT_EQ(collected.frames[0].payload, big);
}

}  // namespace
}  // namespace quorvel::manager

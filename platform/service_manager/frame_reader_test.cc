/*
 * Drives FrameReader over three small frames split at every piece size, truncated input, rejected
 * headers, a handler that stops the reading, the largest allowed payload, and large frames whose
 * tail is read straight into the buffer through directSpace() and directFilled(). Collected's
 * handler moves each delivered frame out, leaving the reader's payload empty for the next one.
 */
#include "service_manager/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/recording_transport.h"

namespace quorvel::manager {
namespace {

using testing::makeFrame;
using wire::FrameKind;

// Payloads of 4 bytes, 4 plus two per character of the five-character string (14 bytes), and none,
// so a piece boundary can fall inside a header, inside a payload or just after a header.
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
  auto handler() {
    return [this](InboundFrame& frame) {
      frames.push_back(std::move(frame));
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
  // Piece sizes run from 1 to the whole stream, so every split point is hit, and the frames must
  // come out the same each time.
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
  // The first frame is a 12-byte header plus a 4-byte payload, 16 bytes, so any cut from 1 to 15
  // leaves it unfinished: nothing is delivered, yet midFrame() holds.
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
  // One past the largest allowed payload, written into the first four header bytes low byte first,
  // must give kMessageTooLarge rather than kMalformedMessage.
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
    // Well-formed frames after the fault still return the same fault and deliver nothing: the
    // fault sticks.
    EXPECT_EQ(reader.consume(good.data(), good.size(), collected.handler()), test.expected);
    EXPECT_TRUE(collected.frames.empty());
  }
}

TEST(FrameReader, HandsOutTheFramesBeforeABadHeaderInTheSameRead) {
  std::vector<uint8_t> bytes = threeFrames();
  // A header the reader rejects, placed after three good frames in one read; those three are still
  // delivered first.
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
  // The handler refuses the first frame, so consume stops with two frames unread and still returns
  // kOk: stopping is not a fault.
  EXPECT_EQ(reader.consume(bytes.data(), bytes.size(),
                           [&](InboundFrame&) {
                             ++seen;
                             return false;
                           }),
            kOk);
  EXPECT_EQ(seen, 1u);
}

TEST(FrameReader, ReadsAFrameOfTheLargestAllowedSize) {
  // A payload of exactly kMaxFramePayload bytes, the boundary just below the oversized case.
  std::vector<uint8_t> big(wire::kMaxFramePayload, 0xab);
  const auto frame =
      makeFrame(FrameKind::kInvoke, 5, [&](auto& w) { w.bytes(big.data(), big.size()); });
  FrameReader reader;
  Collected collected;
  ASSERT_EQ(reader.consume(frame.data(), frame.size(), collected.handler()), kOk);
  ASSERT_EQ(collected.frames.size(), 1u);
  EXPECT_EQ(collected.frames[0].payload, big);
}

TEST(FrameReader, TakesTheRestOfALargeFrameStraightIntoItsBuffer) {
  // The first bytes arrive as a read brings them; once enough has come the
  // buffer has its full size and the rest is read into it directly, in any
  // pieces, and a frame after it is read as usual.
  std::vector<uint8_t> big(300 * 1024);
  // i % 253 varies the bytes along the buffer, so a misplaced or repeated copy shows as a
  // mismatch.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 253);
  std::vector<uint8_t> bytes =
      makeFrame(FrameKind::kInvoke, 5, [&](auto& w) { w.bytes(big.data(), big.size()); });
  const std::vector<uint8_t> after = threeFrames();
  // The threshold is min(300 KiB / 4, 48 KiB) = 48 KiB: 1000-byte pieces reach it after about
  // fifty consume calls, while a 64 KiB or 100 KiB first piece crosses it in the same call.
  for (const size_t piece : {size_t{1000}, size_t{64 * 1024}, size_t{100 * 1024}}) {
    SCOPED_TRACE(piece);
    FrameReader reader;
    Collected collected;
    const auto record = [&](InboundFrame& frame) {
      collected.frames.push_back(std::move(frame));
      return true;
    };
    size_t offset = 0;
    while (offset < bytes.size()) {
      const FrameReader::Space space = reader.directSpace();
      const size_t count = std::min(piece, bytes.size() - offset);
      // Until the buffer has the announced size there is no direct space, and bytes go through
      // consume().
      if (space.size == 0) {
        ASSERT_EQ(reader.consume(bytes.data() + offset, count, record), kOk);
        offset += count;
        continue;
      }
      // Never more room than the frame's own bytes.
      ASSERT_EQ(space.size, bytes.size() - offset);
      const size_t direct = std::min(count, space.size);
      std::copy(bytes.begin() + offset, bytes.begin() + offset + direct, space.data);
      ASSERT_EQ(reader.directFilled(direct, record), kOk);
      offset += direct;
    }
    // Once the frame is delivered the reader is between frames, so no direct space remains.
    EXPECT_EQ(reader.directSpace().size, 0u);
    ASSERT_EQ(collected.frames.size(), 1u);
    EXPECT_TRUE(collected.frames[0].payload == big);
    // After the direct path the reader reads headers again: three more frames make four.
    ASSERT_EQ(reader.consume(after.data(), after.size(), collected.handler()), kOk);
    EXPECT_EQ(collected.frames.size(), 4u);
  }
}

TEST(FrameReader, TakesTheAnnouncedSizeOnlyOnceAQuarterOr48KiBHasArrived) {
  // Before that a frame holds no more than what arrived, rounded up as a
  // vector grows; after it, the whole announced payload and direct space.
  struct Case {
    size_t payload;
    size_t arrived;  // payload bytes fed after the header
    bool whole;
  };
  // 200 KiB: a quarter is 50 KiB, so 48 KiB decides and 48 KiB − 16 falls short. 100 KiB: a
  // quarter, 25 KiB, is below 48 KiB and decides, so 25 KiB − 8 falls short.
  const Case cases[] = {
      {200 * 1024, 4096, false},
      {200 * 1024, 48 * 1024 - 16, false},
      {200 * 1024, 48 * 1024, true},
      {100 * 1024, 25 * 1024 - 8, false},
      {100 * 1024, 25 * 1024, true},
      {wire::kMaxFramePayload, 40 * 1024, false},
      {wire::kMaxFramePayload, 60 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + " bytes, " + std::to_string(c.arrived) + " arrived");
    const std::vector<uint8_t> big(c.payload, 1);
    const auto frame =
        makeFrame(FrameKind::kInvoke, 5, [&](auto& w) { w.bytes(big.data(), big.size()); });
    FrameReader reader;
    Collected collected;
    ASSERT_EQ(reader.consume(frame.data(), wire::kFrameHeaderSize + c.arrived, collected.handler()),
              kOk);
    if (c.whole) {
      // With the whole buffer taken, direct space is the payload not yet arrived, and heldBytes
      // counts the header plus the announced size.
      EXPECT_EQ(reader.directSpace().size, frame.size() - wire::kFrameHeaderSize - c.arrived);
      EXPECT_GE(reader.heldBytes(), frame.size());
    } else {
      EXPECT_EQ(reader.directSpace().size, 0u);
      // Without it, the buffer grew only to what arrived, capped at the announced size, so it
      // holds at most twice that plus the header.
      EXPECT_LE(reader.heldBytes(), 2 * c.arrived + wire::kFrameHeaderSize);
    }
  }
}

}  // namespace
}  // namespace quorvel::manager

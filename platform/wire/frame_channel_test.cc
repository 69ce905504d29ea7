#include "wire/frame_channel.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  void write(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    ASSERT_EQ(::send(theirs.get(), bytes.data() + from, count, MSG_NOSIGNAL),
              static_cast<ssize_t>(count));
  }
  UniqueFd ours;
  UniqueFd theirs;
};

std::vector<uint8_t> lookupFrame(uint32_t serial, const char* name) {
  return testing::makeFrame(wire::FrameKind::kLookup, serial,
                            [&](wire::FrameWriter& w) { w.string(String16(name)); });
}

TEST(FrameChannel, KeepsAPartlyArrivedFrameAcrossATimeout) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  const std::vector<uint8_t> frame = lookupFrame(7, "alpha");
  pair.write(frame, 0, 5);
  Frame received;
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
  pair.write(frame, 5, frame.size() - 5);
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.kind, wire::FrameKind::kLookup);
  EXPECT_EQ(received.header.serial, 7u);
  EXPECT_EQ(received.payload.size(), frame.size() - wire::kFrameHeaderSize);
}

TEST(FrameChannel, HandsOutFramesThatArrivedTogetherOneAtATime) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  std::vector<uint8_t> both = lookupFrame(1, "a");
  const std::vector<uint8_t> second = lookupFrame(2, "bb");
  both.insert(both.end(), second.begin(), second.end());
  pair.write(both, 0, both.size());
  Frame received;
  for (uint32_t serial : {1u, 2u}) {
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, serial);
  }
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
}

TEST(FrameChannel, JoinsTheRestOfAFrameToThePartThatCameAfterAWholeOne) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  std::vector<uint8_t> bytes = lookupFrame(1, "a");
  const std::vector<uint8_t> second = lookupFrame(2, "second");
  bytes.insert(bytes.end(), second.begin(), second.end());
  const size_t cut = bytes.size() - second.size() + 7;  // inside the second header
  pair.write(bytes, 0, cut);
  Frame received;
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.serial, 1u);
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
  pair.write(bytes, cut, bytes.size() - cut);
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.serial, 2u);
  EXPECT_EQ(received.payload,
            std::vector<uint8_t>(second.begin() + wire::kFrameHeaderSize, second.end()));
}

TEST(FrameChannel, ReportsEachWayAWaitCanEnd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    ReceiveResult expected;
  };
  const std::vector<uint8_t> unknownKind = {0, 0, 0, 0, 99, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<uint8_t> oversized = {0xFF, 0xFF, 0xFF, 0x7F, 1, 0, 0, 0, 1, 0, 0, 0};
  const std::vector<uint8_t> truncated = {4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Case cases[] = {
      {"closed with nothing sent", {}, true, ReceiveResult::kPeerClosed},
      {"closed in the middle of a frame", truncated, true, ReceiveResult::kPeerClosed},
      {"unknown frame kind", unknownKind, false, ReceiveResult::kMalformed},
      {"payload over the limit", oversized, false, ReceiveResult::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    FrameChannel channel(std::move(pair.ours));
    if (!c.bytes.empty()) pair.write(c.bytes, 0, c.bytes.size());
    if (c.closeAfter) pair.theirs.reset();
    Frame received;
    EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))), c.expected);
  }
}

TEST(FrameChannel, StopsWaitingWhenTheWakeDescriptorBecomesReadable) {
  SocketPair pair;
  SocketPair wake;
  FrameChannel channel(std::move(pair.ours));
  const char byte = 1;
  ASSERT_EQ(::send(wake.theirs.get(), &byte, 1, 0), 1);
  Frame received;
  EXPECT_EQ(channel.receive(&received, kNoDeadline, wake.ours.get()), ReceiveResult::kWoken);
}

TEST(FrameChannel, SendReportsAPeerThatIsGone) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  pair.theirs.reset();
  EXPECT_EQ(channel.send(lookupFrame(1, "a"), deadlineAfter(milliseconds(5000))), kDeadObject);
}

}  // namespace
}  // namespace quorvel

/*
 * Tests FrameChannel by wrapping one end of an AF_UNIX stream socketpair and driving the other end
 * directly, so each test controls which bytes arrive and when. They cover the behaviours receive()
 * must keep: a frame cut by a timed-out wait is kept, frames that arrive together come out one per
 * call, refused headers and a closed peer are reported, and a wake descriptor, a signal or
 * O_NONBLOCK do not change what a wait returns. Large frames, which the channel reads into a
 * buffer of their own, must come out byte-exact wherever the writes cut them. A write that may
 * block until the channel reads runs on a helper thread and is joined before its bytes are relied
 * on.
 */
#include "wire/frame_channel.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

// The ours end is moved into the channel under test; theirs stays a raw socket, so the test alone
// decides what the channel can read.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = UniqueFd(fds[0]);
    theirs = UniqueFd(fds[1]);
  }
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE; the
  // assert fails the test on a short or failed send.
  void write(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    ASSERT_EQ(::send(theirs.get(), bytes.data() + from, count, MSG_NOSIGNAL),
              static_cast<ssize_t>(count));
  }
  UniqueFd ours;
  UniqueFd theirs;
};

// A small kLookup frame whose payload is one String16; the serial is what the tests use to tell
// frames apart.
std::vector<uint8_t> lookupFrame(uint32_t serial, const char* name) {
  return testing::makeFrame(wire::FrameKind::kLookup, serial,
                            [&](wire::FrameWriter& w) { w.string(String16(name)); });
}

// Only 5 bytes arrive first, so the zero-length wait must time out and keep them; the second
// receive then completes that same frame instead of parsing from the middle of it.
TEST(FrameChannel, KeepsAPartlyArrivedFrameAcrossATimeout) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  const std::vector<uint8_t> frame = lookupFrame(7, "alpha");
  pair.write(frame, 0, 5);
  Frame received;
  // A deadline of zero milliseconds has already passed when receive() checks it, so this returns
  // without waiting.
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
  pair.write(frame, 5, frame.size() - 5);
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.kind, wire::FrameKind::kLookup);
  EXPECT_EQ(received.header.serial, 7u);
  EXPECT_EQ(received.payload.size(), frame.size() - wire::kFrameHeaderSize);
}

// Both frames arrive in one write, so after the first receive the second must still wait in the
// inbox and be handed out without another read.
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
  // Nothing is left after two frames; a passed deadline checks that no leftover bytes are taken
  // for a third.
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
}

TEST(FrameChannel, JoinsTheRestOfAFrameToThePartThatCameAfterAWholeOne) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  std::vector<uint8_t> bytes = lookupFrame(1, "a");
  const std::vector<uint8_t> second = lookupFrame(2, "second");
  bytes.insert(bytes.end(), second.begin(), second.end());
  // cut = first.size + second.size - second.size + 7, that is, the whole first frame plus 7 bytes
  // of the second.
  const size_t cut = bytes.size() - second.size() + 7;  // inside the second header
  pair.write(bytes, 0, cut);
  Frame received;
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.serial, 1u);
  // The 7 bytes of the second frame must stay buffered after the first is handed out, and on their
  // own they do not make a frame.
  EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
            ReceiveResult::kDeadlinePassed);
  pair.write(bytes, cut, bytes.size() - cut);
  ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  EXPECT_EQ(received.header.serial, 2u);
  // The payload is compared byte for byte, so a join that dropped or repeated bytes at the cut
  // would fail here.
  EXPECT_EQ(received.payload,
            std::vector<uint8_t>(second.begin() + wire::kFrameHeaderSize, second.end()));
}

// Each case gets a fresh pair, so a channel finished by one case cannot affect the next.
TEST(FrameChannel, ReportsEachWayAWaitCanEnd) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    ReceiveResult expected;
  };
  // Headers the channel must refuse; with the peer still open, they must give kMalformed rather
  // than waiting out the deadline.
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
    // Closing their end after the bytes makes the channel read end of stream once it has taken
    // them.
    if (c.closeAfter) pair.theirs.reset();
    Frame received;
    EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))), c.expected);
  }
}

// The wake byte is written before receive() starts, so the wake descriptor is already readable
// when the wait begins.
TEST(FrameChannel, StopsWaitingWhenTheWakeDescriptorBecomesReadable) {
  SocketPair pair;
  SocketPair wake;
  FrameChannel channel(std::move(pair.ours));
  const char byte = 1;
  ASSERT_EQ(::send(wake.theirs.get(), &byte, 1, 0), 1);
  Frame received;
  // With kNoDeadline only the wake can end this wait; if the wake were missed, the test would
  // hang.
  EXPECT_EQ(channel.receive(&received, kNoDeadline, wake.ours.get()), ReceiveResult::kWoken);
}

TEST(FrameChannel, AWaitWithoutAWakeDescriptorEndsWithItsBytesOrAtItsDeadline) {
  // Such a wait is the read itself where the socket blocks; on one that does
  // not (O_NONBLOCK), or with a signal arriving meanwhile, the outcome is the same.
  struct Case {
    const char* what;
    bool nonBlocking;
    bool signalled;
    bool bytesCome;
  };
  const Case cases[] = {
      {"blocking socket, bytes come", false, false, true},
      {"blocking socket, nothing comes", false, false, false},
      {"non-blocking socket, bytes come", true, false, true},
      {"non-blocking socket, nothing comes", true, false, false},
      {"a signal, then bytes", false, true, true},
      {"a signal, then nothing", false, true, false},
  };
  struct sigaction ignoring {};
  ignoring.sa_handler = [](int) {};  // no SA_RESTART: the read ends with EINTR
  struct sigaction before {};
  // The previous SIGUSR1 action is saved here and put back after the loop, so later tests see the
  // handler they had.
  ASSERT_EQ(::sigaction(SIGUSR1, &ignoring, &before), 0);
  const auto waitMs = milliseconds(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    if (c.nonBlocking) {
      ASSERT_EQ(::fcntl(pair.ours.get(), F_SETFL, O_NONBLOCK), 0);
    }
    FrameChannel channel(std::move(pair.ours));
    const std::vector<uint8_t> frame = lookupFrame(3, "later");
    // Taken on the test thread, so the helper signals the thread that is blocked in receive().
    const pthread_t waiter = ::pthread_self();
    // Timeline: the signal at about 60 ms, the bytes at about 120 ms, both well inside the 300 ms
    // deadline.
    std::thread other([&] {
      std::this_thread::sleep_for(milliseconds(60));
      if (c.signalled) ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(60));
      if (c.bytesCome) pair.write(frame, 0, frame.size());
    });
    const auto start = std::chrono::steady_clock::now();
    Frame received;
    const ReceiveResult result = channel.receive(&received, deadlineAfter(waitMs));
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    // Bytes that come at about 120 ms must end the wait before 300 ms; with none, the wait must
    // last the whole deadline despite the signal and end within a second after it.
    if (c.bytesCome) {
      EXPECT_EQ(result, ReceiveResult::kGotFrame);
      EXPECT_EQ(received.header.serial, 3u);
      EXPECT_LT(took, waitMs);
    } else {
      EXPECT_EQ(result, ReceiveResult::kDeadlinePassed);
      EXPECT_GE(took, waitMs);
      EXPECT_LT(took, waitMs + milliseconds(1000));
    }
  }
  ASSERT_EQ(::sigaction(SIGUSR1, &before, nullptr), 0);
}

// A frame whose payload is `size` bytes of a pattern that shows misplaced bytes.
std::vector<uint8_t> patternFrame(uint32_t serial, size_t size) {
  std::vector<uint8_t> payload(size);
  // Each byte depends on its index, so a slice copied to the wrong place or in the wrong order
  // would not compare equal.
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return testing::makeFrame(wire::FrameKind::kLookup, serial,
                            [&](wire::FrameWriter& w) { w.bytes(payload.data(), size); });
}

TEST(FrameChannel, ReceivesLargeFramesWholeWhereverTheirBytesAreCut) {
  // Large frames are read into a buffer of their own; the frames around them
  // must come out the same whatever the reads bring at once.
  struct Case {
    size_t largeSize;
    size_t cut;  // the writer pauses after this many bytes, letting a wait time out
  };
  // The largest payload a frame may carry; the last case checks the large-frame path at that size.
  const size_t kLimit = wire::kMaxFramePayload;
  // Cuts stay within what a socket buffers, so the first part can be
  // written whole before anything is read.
  const Case cases[] = {{64 * 1024 - 1, 20}, {64 * 1024, 5},      {64 * 1024, 12},
                        {200 * 1024, 13},    {200 * 1024, 70000}, {kLimit, 90000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.largeSize) + " cut at " + std::to_string(c.cut));
    SocketPair pair;
    FrameChannel channel(std::move(pair.ours));
    std::vector<uint8_t> bytes = lookupFrame(1, "before");
    const size_t largeStart = bytes.size();
    const std::vector<uint8_t> large = patternFrame(2, c.largeSize);
    const std::vector<uint8_t> after = lookupFrame(3, "after");
    bytes.insert(bytes.end(), large.begin(), large.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    // The cut is an offset into the large frame: the small ones end the first write near its
    // start, the larger ones well inside its payload.
    const size_t cut = largeStart + c.cut;
    std::thread writer([&] { pair.write(bytes, 0, cut); });
    Frame received;
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, 1u);
    // Joining first means every byte up to the cut has been sent, so the zero-deadline receive
    // sees all of it and must still time out on an unfinished large frame.
    writer.join();
    EXPECT_EQ(channel.receive(&received, deadlineAfter(milliseconds(0))),
              ReceiveResult::kDeadlinePassed);
    // The rest goes on a thread because it can be more than the socket holds; receive() drains it
    // meanwhile.
    writer = std::thread([&] { pair.write(bytes, cut, bytes.size() - cut); });
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, 2u);
    EXPECT_TRUE(received.payload ==
                std::vector<uint8_t>(large.begin() + wire::kFrameHeaderSize, large.end()));
    // Frame 3 follows the large frame in the same write, so this checks that the large buffer took
    // only its own bytes.
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, 3u);
    writer.join();
  }
}

TEST(FrameChannel, ReadsALargeFrameThatFillsAReadExactlyAndTheFrameRightAfterIt) {
  // The first read of such a frame fills the read buffer, and its rest is read
  // at once: that read must take only the frame's bytes, whatever follows.
  for (const size_t largeSize : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{150 * 1024}}) {
    SCOPED_TRACE(largeSize);
    SocketPair pair;
    FrameChannel channel(std::move(pair.ours));
    std::vector<uint8_t> bytes = patternFrame(1, largeSize);
    const std::vector<uint8_t> after = lookupFrame(2, "after");
    bytes.insert(bytes.end(), after.begin(), after.end());
    std::thread writer([&] { pair.write(bytes, 0, bytes.size()); });
    Frame received;
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, 1u);
    EXPECT_TRUE(received.payload == std::vector<uint8_t>(bytes.begin() + wire::kFrameHeaderSize,
                                                         bytes.end() - after.size()));
    ASSERT_EQ(channel.receive(&received, deadlineAfter(milliseconds(5000))),
              ReceiveResult::kGotFrame);
    EXPECT_EQ(received.header.serial, 2u);
    EXPECT_TRUE(received.payload ==
                std::vector<uint8_t>(after.begin() + wire::kFrameHeaderSize, after.end()));
    writer.join();
    // After the join every byte has been sent; kPassedDeadline takes only what has arrived, so
    // nothing may be left.
    EXPECT_EQ(channel.receive(&received, kPassedDeadline), ReceiveResult::kDeadlinePassed);
  }
}

TEST(FrameChannel, SendsAFrameInTwoPiecesAsOne) {
  SocketPair pair;
  FrameChannel sender(std::move(pair.ours));
  // Both ends are channels here, so send() is checked by the receive path the other tests check.
  FrameChannel receiver(std::move(pair.theirs));
  const std::vector<uint8_t> whole = patternFrame(4, 300 * 1024);
  // Split at byte 40; the receiver must see one frame equal to the whole, with no sign of where it
  // was split.
  const std::vector<uint8_t> head(whole.begin(), whole.begin() + 40);
  const std::vector<uint8_t> tail(whole.begin() + 40, whole.end());
  StatusCode sent = kOk;
  // The send runs on a thread so it can block until the receiver drains the socket; sent is read
  // only after the join.
  std::thread writer([&] { sent = sender.send(head, tail, deadlineAfter(milliseconds(5000))); });
  Frame received;
  ASSERT_EQ(receiver.receive(&received, deadlineAfter(milliseconds(5000))),
            ReceiveResult::kGotFrame);
  writer.join();
  EXPECT_EQ(sent, kOk);
  EXPECT_TRUE(received.payload ==
              std::vector<uint8_t>(whole.begin() + wire::kFrameHeaderSize, whole.end()));
}

TEST(FrameChannel, SendReportsAPeerThatIsGone) {
  SocketPair pair;
  FrameChannel channel(std::move(pair.ours));
  // Their end is closed before sending, so the send must report the peer as gone with kDeadObject.
  pair.theirs.reset();
  EXPECT_EQ(channel.send(lookupFrame(1, "a"), deadlineAfter(milliseconds(5000))), kDeadObject);
}

}  // namespace
}  // namespace quorvel

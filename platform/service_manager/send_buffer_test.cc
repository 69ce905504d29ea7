/*
 * Runs SendBuffer against a real nonblocking UNIX stream socketpair and checks four things:
 * widening lets one send take more than the usual buffer, narrowing brings back the size
 * getsockopt first reported, heldBeyondUsual() counts the unread excess until the reader drains
 * it, and a narrowed socket refuses further writes with EAGAIN. The test skips itself where the
 * usual buffer already holds the largest frame, since widening has nothing to show there.
 */
#include "service_manager/send_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

int sendBufferOf(int socket) {
  int bytes = 0;
  socklen_t size = sizeof(bytes);
  return ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, &size) == 0 ? bytes : -1;
}

// Reads without blocking until recv returns 0 or -1, which it does with EAGAIN once the queue is
// empty, and returns how many bytes it took.
size_t drain(int socket) {
  std::vector<uint8_t> sink(256 * 1024);
  size_t total = 0;
  for (ssize_t got; (got = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT)) > 0;) {
    total += static_cast<size_t>(got);
  }
  return total;
}

TEST(SendBuffer, AWidenedWriteIsHeldAgainstTheReaderUntilReadAndTheBufferNarrowsAfter) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd writer(ends[0]);
  const UniqueFd reader(ends[1]);
  const int usual = sendBufferOf(writer.get());
  ASSERT_GT(usual, 0);

  const std::vector<uint8_t> frame(wire::kFrameHeaderSize + wire::kMaxFramePayload, 0x3c);
  if (static_cast<size_t>(usual) >= frame.size()) GTEST_SKIP() << "the usual buffer is wide enough";

  SendBuffer buffer;
  EXPECT_EQ(buffer.heldBeyondUsual(writer.get()), 0u) << "never widened";
  ASSERT_TRUE(buffer.widen(writer.get()));
  // Within the system's wmem_max: at least twice the usual size on any
  // system, and the largest frame in one write where the cap allows it.
  EXPECT_GE(sendBufferOf(writer.get()), 2 * usual);
  const ssize_t written = ::send(writer.get(), frame.data(), frame.size(), MSG_DONTWAIT);
  ASSERT_GT(written, usual);
  if (sendBufferOf(writer.get()) >= static_cast<int>(frame.size())) {
    EXPECT_EQ(static_cast<size_t>(written), frame.size());
  }

  buffer.narrow(writer.get());
  // narrow() asks for half of the usual size, which the kernel doubles back to the usual size
  // exactly.
  EXPECT_EQ(sendBufferOf(writer.get()), usual);
  const size_t held = buffer.heldBeyondUsual(writer.get());
  EXPECT_GT(held, 0u);
  // SIOCOUTQ may count the kernel's own records on top of the payload, so the held amount is
  // bounded by twice what was written, less the usual size.
  EXPECT_LE(held, static_cast<size_t>(written) * 2 - static_cast<size_t>(usual))
      << "what the kernel counts for the bytes, its own records included";
  const uint8_t more = 1;
  // The queue now exceeds the narrowed buffer, so even a single byte cannot be queued until the
  // reader takes enough.
  EXPECT_EQ(::send(writer.get(), &more, 1, MSG_DONTWAIT), -1) << "narrowed: waits for the reader";
  EXPECT_EQ(errno, EAGAIN);

  EXPECT_EQ(drain(reader.get()), static_cast<size_t>(written));
  EXPECT_EQ(buffer.heldBeyondUsual(writer.get()), 0u);
}

}  // namespace
}  // namespace quorvel::manager

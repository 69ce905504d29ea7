/*
 * Checks the rule that gives a frame only the descriptors that arrived within its bytes, and the
 * cap on descriptors left waiting. It also checks, on a real socket pair, that the kernel ends a
 * read with the message that carried descriptors.
 */
#include "wire/descriptor_passing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "wire/wire_format.h"

namespace quorvel::wire {
namespace {

// Real open descriptors are used so that the queue holds and closes them the way it would in use.
std::vector<UniqueFd> openDescriptors(size_t count) {
  std::vector<UniqueFd> descriptors;
  for (size_t i = 0; i < count; ++i) descriptors.emplace_back(::open("/dev/null", O_RDONLY));
  return descriptors;
}

TEST(DescriptorQueue, GivesAFrameOnlyTheDescriptorsThatArrivedWithinItsBytes) {
  // A frame spans stream bytes [100, 200); its descriptors came with a read
  // that ended at arrivedBy.
  struct Case {
    const char* what;
    size_t sent;
    uint64_t arrivedBy;
    size_t announced;
    StatusCode claimed;
  };
  // The queue counts arrivedBy = 100 as before the frame and 101 to 200 as within it. A batch
  // after 200 belongs to a later frame, so it is left alone when this frame announces none and is
  // refused when it announces some.
  const Case cases[] = {
      {"none, none announced", 0, 0, 0, kOk},
      {"with the frame's first byte", 2, 101, 2, kOk},
      {"with its last byte", 2, 200, 2, kOk},
      {"announced, none came", 0, 0, 1, kMalformedMessage},
      {"came, none announced", 1, 150, 0, kMalformedMessage},
      {"before the frame began", 1, 100, 1, kMalformedMessage},
      {"fewer than announced", 1, 150, 2, kMalformedMessage},
      {"more than announced", 3, 150, 2, kMalformedMessage},
      {"a later frame's, none announced", 1, 201, 0, kOk},
      {"a later frame's, announced", 1, 201, 1, kMalformedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with a fresh queue, so one case's leftovers or cleared state never reach
    // the next.
    DescriptorQueue queue;
    ASSERT_TRUE(queue.arrived(openDescriptors(c.sent), c.arrivedBy));
    std::vector<UniqueFd> taken;
    EXPECT_EQ(queue.claim(100, 200, c.announced, &taken), c.claimed);
    // On refusal nothing is handed out, because claim clears *taken before it decides.
    EXPECT_EQ(taken.size(), c.claimed == kOk ? c.announced : 0u);
  }
}

TEST(DescriptorQueue, RefusesMoreWaitingThanFramesCouldClaim) {
  DescriptorQueue queue;
  // Two full frames' worth is exactly the cap of 2 * kMaxDescriptorsPerFrame and is still
  // accepted. One more descriptor goes over the cap.
  EXPECT_TRUE(queue.arrived(openDescriptors(kMaxDescriptorsPerFrame), 10));
  EXPECT_TRUE(queue.arrived(openDescriptors(kMaxDescriptorsPerFrame), 20));
  EXPECT_FALSE(queue.arrived(openDescriptors(1), 30));
}

TEST(DescriptorPassing, DescriptorsSentWithAFrameArriveWithTheReadOfItsFirstByte) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd sender(ends[0]);
  const UniqueFd receiver(ends[1]);
  const std::string before = "plain", carrying = "with";
  iovec first{const_cast<char*>(before.data()), before.size()};
  ASSERT_EQ(sendWithDescriptors(sender.get(), &first, 1, nullptr, 0), 5);
  const std::vector<UniqueFd> passed = openDescriptors(2);
  // The sender keeps ownership of these descriptors, and SCM_RIGHTS gives the receiver its own
  // duplicates.
  const int fds[] = {passed[0].get(), passed[1].get()};
  iovec second{const_cast<char*>(carrying.data()), carrying.size()};
  ASSERT_EQ(sendWithDescriptors(sender.get(), &second, 1, fds, 2), 4);
  // A plain send after the one that carries descriptors, which the first read must not take.
  ASSERT_EQ(sendWithDescriptors(sender.get(), &first, 1, nullptr, 0), 5);
  // One large read: it ends with the message that carried descriptors.
  uint8_t buffer[64];
  std::vector<UniqueFd> received;
  bool truncated = false;
  // The kernel stops the read after the message with descriptors, so it returns 5 + 4 = 9 bytes
  // even though the buffer holds 64 and five more bytes are waiting.
  EXPECT_EQ(receiveWithDescriptors(receiver.get(), buffer, sizeof(buffer), &received, &truncated),
            9);
  EXPECT_EQ(received.size(), 2u);
  EXPECT_FALSE(truncated);
  // The receive asks for MSG_CMSG_CLOEXEC, so the received descriptors are already close-on-exec.
  EXPECT_NE(::fcntl(received[0].get(), F_GETFD) & FD_CLOEXEC, 0);
  received.clear();
  EXPECT_EQ(receiveWithDescriptors(receiver.get(), buffer, sizeof(buffer), &received, &truncated),
            5);
  EXPECT_TRUE(received.empty());
}

}  // namespace
}  // namespace quorvel::wire

/*
 * The constructor makes a socket pair and forks a child that echoes fixed-size messages on one
 * end. roundTrip writes one message on the other end and reads the echo back into the same buffer.
 */
#include "bench/raw_ping_pong.h"

#include <sys/socket.h>

namespace quorvel::bench {
int echoFixedMessages(int socket, size_t messageBytes, int readyFd) {
  ForkedChild::announceReady(readyFd);
  std::vector<char> message(messageBytes);
  while (readExactly(socket, message.data(), message.size())) {
    if (!writeAll(socket, message.data(), message.size())) return 1;
  }
  return 0;
}

RawPingPong::RawPingPong(size_t messageBytes) : message_(messageBytes, 'q') {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  socket_ = UniqueFd(ends[0]);
  UniqueFd peerEnd(ends[1]);
  peer_ = std::make_unique<ForkedChild>([&](int readyFd) {
    // The child closes the parent's end, so when the parent closes its own end, the child's read
    // sees end of file and the child exits.
    socket_.reset();
    return echoFixedMessages(peerEnd.get(), messageBytes, readyFd);
  });
}

bool RawPingPong::roundTrip() {
  return writeAll(socket_.get(), message_.data(), message_.size()) &&
         readExactly(socket_.get(), message_.data(), message_.size());
}

}  // namespace quorvel::bench

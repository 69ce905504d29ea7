#include "bench/raw_relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "bench/raw_ping_pong.h"

namespace quorvel::bench {
namespace {

bool forwardOne(int from, int to, std::vector<char>& message) {
  return readExactly(from, message.data(), message.size()) &&
         writeAll(to, message.data(), message.size());
}

// Waits on both sides at once, as an event loop would, and forwards each
// whole message to the other side until either side closes.
int relayMessages(int clientSide, int serviceSide, size_t messageBytes, int readyFd) {
  ForkedChild::announceReady(readyFd);
  std::vector<char> message(messageBytes);
  struct pollfd sides[2] = {{clientSide, POLLIN, 0}, {serviceSide, POLLIN, 0}};
  for (;;) {
    if (::poll(sides, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (sides[0].revents != 0 && !forwardOne(clientSide, serviceSide, message)) return 0;
    if (sides[1].revents != 0 && !forwardOne(serviceSide, clientSide, message)) return 0;
  }
}

bool makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  *first = UniqueFd(ends[0]);
  *second = UniqueFd(ends[1]);
  return true;
}

}  // namespace

RawRelay::RawRelay(size_t messageBytes) : message_(messageBytes, 'q') {
  UniqueFd relayClientSide, relayServiceSide, echoSide;
  if (!makeSocketPair(&socket_, &relayClientSide)) return;
  if (!makeSocketPair(&relayServiceSide, &echoSide)) return;
  // Each child closes the ends it does not use, so every end of file it
  // waits for can arrive.
  echo_ = std::make_unique<ForkedChild>([&](int readyFd) {
    socket_.reset();
    relayClientSide.reset();
    relayServiceSide.reset();
    return echoFixedMessages(echoSide.get(), messageBytes, readyFd);
  });
  echoSide.reset();
  relay_ = std::make_unique<ForkedChild>([&](int readyFd) {
    socket_.reset();
    return relayMessages(relayClientSide.get(), relayServiceSide.get(), messageBytes, readyFd);
  });
}

bool RawRelay::roundTrip() {
  return writeAll(socket_.get(), message_.data(), message_.size()) &&
         readExactly(socket_.get(), message_.data(), message_.size());
}

}  // namespace quorvel::bench

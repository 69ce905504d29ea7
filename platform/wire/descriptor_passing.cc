#include "wire/descriptor_passing.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include "wire/wire_format.h"

namespace quorvel::wire {
namespace {

// A frame's worth, and as many again of a neighbour's: the kernel ends a
// read after each message with descriptors, so a read never brings more.
constexpr size_t kMaxWaitingDescriptors = 2 * kMaxDescriptorsPerFrame;
constexpr size_t kMaxWaitingBatches = 4;

// Room for the most descriptors a frame may carry; a message with more is
// truncated by the kernel, and that is reported.
union ControlRoom {
  cmsghdr header;
  char bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame)];
};

}  // namespace

ssize_t receiveWithDescriptors(int socket, uint8_t* buffer, size_t size,
                               std::vector<UniqueFd>* received, bool* truncated, ReceiveWait wait) {
  iovec piece{buffer, size};
  ControlRoom control;
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  // A read that waits returns EINTR, for its caller to take the time left again.
  const ssize_t got = wait == ReceiveWait::kUntilTimeout
                          ? ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)
                          : retryOnInterrupt([&] {
                              return ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
                            });
  if (got < 0) return got;
  *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof(int));
      received->emplace_back(fd);
    }
  }
  return got;
}

ssize_t sendWithDescriptors(int socket, const iovec* pieces, size_t pieceCount,
                            const int* descriptors, size_t descriptorCount) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);  // sendmsg only reads them
  message.msg_iovlen = pieceCount;
  ControlRoom control;
  if (descriptorCount > 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptorCount);
    cmsghdr* part = CMSG_FIRSTHDR(&message);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int) * descriptorCount);
    std::memcpy(CMSG_DATA(part), descriptors, sizeof(int) * descriptorCount);
  }
  return retryOnInterrupt([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

bool DescriptorQueue::arrived(std::vector<UniqueFd> descriptors, uint64_t arrivedBy) {
  if (descriptors.empty()) return true;
  waiting_ += descriptors.size();
  batches_.push_back({std::move(descriptors), arrivedBy});
  return waiting_ <= kMaxWaitingDescriptors && batches_.size() <= kMaxWaitingBatches;
}

StatusCode DescriptorQueue::claim(uint64_t start, uint64_t end, size_t count,
                                  std::vector<UniqueFd>* taken) {
  taken->clear();
  if (batches_.empty()) return count == 0 ? kOk : kMalformedMessage;
  Batch& first = batches_.front();
  // What arrived before this frame began was announced by no frame.
  const bool strayBefore = first.arrivedBy <= start;
  const bool within = !strayBefore && first.arrivedBy <= end;
  if (count == 0 && !strayBefore && !within) return kOk;  // a later frame's
  if (count > 0 && within && first.descriptors.size() == count) {
    *taken = std::move(first.descriptors);
    waiting_ -= count;
    batches_.pop_front();
    return kOk;
  }
  batches_.clear();
  waiting_ = 0;
  return kMalformedMessage;
}

}  // namespace quorvel::wire

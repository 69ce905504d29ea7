#include "quorvel/service/service_host.h"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <deque>

#include "wire/frame_channel.h"
#include "wire/manager_socket.h"
#include "wire/unique_fd.h"
#include "service/transaction_dispatch.h"

namespace quorvel {
namespace {

// The manager answers a registration at once; this only bounds a stuck one.
constexpr std::chrono::milliseconds kRegistrationTimeout{10000};
// Transactions that arrive while a registration is pending wait in a queue of
// at most this many bytes; beyond it they are refused with kLimitReached.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Replies are sent within this bound or the connection is given up.
constexpr std::chrono::milliseconds kReplySendTimeout{10000};

}  // namespace

// Hidden: the class is exported, but its implementation is not part of the interface.
struct __attribute__((visibility("hidden"))) ServiceHost::Impl {
  std::unique_ptr<FrameChannel> channel;  // null once the manager is gone
  UniqueFd wakeRead;                      // readable once stop() was called
  UniqueFd wakeWrite;
  ObjectTable objects;
  std::map<const ServiceObject*, uint64_t> objectIds;
  std::deque<Frame> queued;  // transactions that arrived during a registration
  size_t queuedBytes = 0;
  uint32_t nextSerial = 2;  // 1 is the greeting's
  uint64_t nextObjectId = 1;

  uint64_t idFor(const sp<ServiceObject>& object);
  StatusCode awaitRegisterReply(uint32_t serial);
  void queueOrRefuse(Frame frame);
  StatusCode answer(const Frame& transaction);
  StatusCode handleIncoming(const Frame& frame);
  bool stopRequested() const;
  void drainWake();
};

StatusCode ServiceHost::connect(const char* socketPath, std::unique_ptr<ServiceHost>* host) {
  auto impl = std::make_unique<Impl>();
  ManagerGreeting greeting;
  const StatusCode status = openManagerChannel(socketPath, 1, &impl->channel, &greeting);
  if (status != kOk) return status;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return kNoMemory;
  impl->wakeRead.reset(pipeFds[0]);
  impl->wakeWrite.reset(pipeFds[1]);
  host->reset(new ServiceHost(std::move(impl)));
  return kOk;
}

ServiceHost::ServiceHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceHost::~ServiceHost() = default;

StatusCode ServiceHost::registerService(const String16& name, const sp<ServiceObject>& object) {
  if (object == nullptr || !wire::isValidServiceName(name.units())) return kBadValue;
  if (impl_->channel == nullptr) return kDeadObject;
  const uint32_t serial = impl_->nextSerial++;
  std::vector<uint8_t> frame;
  (void)wire::FrameWriter(wire::FrameKind::kRegister, serial)
      .u64(impl_->idFor(object))
      .string(name)
      .finish(&frame);  // a valid name always fits
  if (impl_->channel->send(frame, deadlineAfter(kRegistrationTimeout)) != kOk) {
    impl_->channel.reset();
    return kDeadObject;
  }
  return impl_->awaitRegisterReply(serial);
}

StatusCode ServiceHost::serve() {
  Impl& impl = *impl_;
  for (;;) {
    if (impl.channel == nullptr) return kDeadObject;
    if (!impl.queued.empty()) {
      if (impl.stopRequested()) break;
      const Frame next = std::move(impl.queued.front());
      impl.queued.pop_front();
      impl.queuedBytes -= next.payload.size();
      if (impl.answer(next) != kOk) return kDeadObject;
      continue;
    }
    Frame frame;
    const ReceiveResult result = impl.channel->receive(&frame, kNoDeadline, impl.wakeRead.get());
    if (result == ReceiveResult::kWoken) break;
    if (result != ReceiveResult::kGotFrame || impl.handleIncoming(frame) != kOk) {
      impl.channel.reset();
      return kDeadObject;
    }
  }
  impl.drainWake();
  return kOk;
}

void ServiceHost::stop() {
  const int savedErrno = errno;  // a signal handler must leave errno as it found it
  const char byte = 1;
  // A full pipe already holds a pending stop, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(impl_->wakeWrite.get(), &byte, 1);
  errno = savedErrno;
}

uint64_t ServiceHost::Impl::idFor(const sp<ServiceObject>& object) {
  const auto [entry, added] = objectIds.try_emplace(object.get(), nextObjectId);
  if (added) {
    objects.emplace(nextObjectId, object);
    ++nextObjectId;
  }
  return entry->second;
}

StatusCode ServiceHost::Impl::awaitRegisterReply(uint32_t serial) {
  const Deadline deadline = deadlineAfter(kRegistrationTimeout);
  for (;;) {
    Frame frame;
    const ReceiveResult result = channel->receive(&frame, deadline);
    if (result == ReceiveResult::kDeadlinePassed) return kTimedOut;
    if (result != ReceiveResult::kGotFrame || frame.header.kind == wire::FrameKind::kGoodbye) {
      channel.reset();
      return kDeadObject;
    }
    if (frame.header.kind == wire::FrameKind::kTransaction) {
      queueOrRefuse(std::move(frame));
    } else if (frame.header.kind == wire::FrameKind::kRegisterReply &&
               frame.header.serial == serial) {
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      int32_t status = kOk;
      return reader.i32(&status) ? status : kMalformedMessage;
    }
  }
}

void ServiceHost::Impl::queueOrRefuse(Frame frame) {
  if (queuedBytes + frame.payload.size() > kMaxQueuedBytes) {
    // The refusal is best effort: a lost connection shows up at the next receive.
    (void)channel->send(refuseTransaction(frame.header.serial, kLimitReached),
                        deadlineAfter(kReplySendTimeout));
    return;
  }
  queuedBytes += frame.payload.size();
  queued.push_back(std::move(frame));
}

StatusCode ServiceHost::Impl::answer(const Frame& transaction) {
  return channel->send(answerTransaction(transaction, objects), deadlineAfter(kReplySendTimeout));
}

// Frames other than transactions and goodbyes (a registration reply that came
// after its wait gave up) need no answer.
StatusCode ServiceHost::Impl::handleIncoming(const Frame& frame) {
  switch (frame.header.kind) {
    case wire::FrameKind::kTransaction:
      return answer(frame);
    case wire::FrameKind::kGoodbye:
      return kDeadObject;
    default:
      return kOk;
  }
}

bool ServiceHost::Impl::stopRequested() const {
  pollfd entry = {wakeRead.get(), POLLIN, 0};
  return retryOnInterrupt([&] { return ::poll(&entry, 1, 0); }) > 0;
}

void ServiceHost::Impl::drainWake() {
  char bytes[64];
  while (retryOnInterrupt([&] { return ::read(wakeRead.get(), bytes, sizeof(bytes)); }) > 0) {
  }
}

}  // namespace quorvel

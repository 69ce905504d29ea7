#include "quorvel/service/service_host.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "client/manager_connection.h"
#include "ipc/buffer_pool.h"
#include "wire/frame_channel.h"
#include "wire/manager_socket.h"
#include "wire/name_frames.h"

namespace quorvel {
namespace {

// The manager answers a registration at once; this only bounds a stuck one.
constexpr std::chrono::milliseconds kRegistrationTimeout{10000};
// Transactions that arrive while a registration is pending wait in a queue of
// at most this many bytes; beyond it they are refused with kLimitReached.
constexpr size_t kMaxQueuedBytes = 8 * 1024 * 1024;
// Their descriptors are bounded too: they are held until the calls are
// answered, and a frame's bytes say nothing of how many it brought.
constexpr size_t kMaxQueuedDescriptors = 4 * wire::kMaxDescriptorsPerFrame;
// And their number: an empty call costs the queue far more than its bytes.
constexpr size_t kMaxQueuedCalls = 1024;
// Replies are sent within this bound or the connection is given up.
constexpr std::chrono::milliseconds kReplySendTimeout{10000};
// Serial 1 is the greeting's on every connection.
constexpr uint32_t kGreetingSerial = 1;
// How long after a call the loop waits for the next in the read itself; as
// long as stop() from another thread may take to end the wait.
constexpr std::chrono::milliseconds kReadWaitAfterCall{10};

struct RegisteredName {
  String16 name;
  uint64_t objectId;
  // Refused by the manager after a reconnect; tried again until it is taken.
  bool waiting = false;
};

// How serving one connection ended, or paused.
enum class ServingEnd { kStopped, kConnectionLost, kNoNameLeft, kNothingMore };

// Whether serving waits for more to come or only handles what is there.
enum class Waiting { kUntilStopped, kNever };

// How waiting for a manager that went away ended.
enum class Recovery { kBack, kStopped, kNoNameLeft };

void notify(const std::function<void()>& callback) {
  if (callback) callback();
}

// Refusals that may lift by themselves: the service holding the name (or
// the user the manager keeps it for) goes away, or names are freed.
bool mayLift(StatusCode status) { return status == kPermissionDenied || status == kLimitReached; }

}  // namespace

// Hidden: the class is exported, but its implementation is not part of the interface.
struct __attribute__((visibility("hidden"))) ServiceHost::Impl {
  std::string socketPath;
  ServiceHostOptions options;
  sp<ManagerConnection> connection;  // null while there is no manager
  UniqueFd wakeRead;                 // readable once stop() was called
  UniqueFd wakeWrite;
  std::map<uint64_t, sp<ServiceObject>> registered;  // by id: objects with a name
  std::vector<RegisteredName> names;                 // registered again after a reconnect
  // Names the manager gave to another service, not yet reported to the program.
  std::vector<std::pair<String16, StatusCode>> lostNames;
  std::deque<Frame> queued;  // transactions that arrived during a registration
  size_t queuedBytes = 0;
  size_t queuedDescriptors = 0;
  StatusCode lastRefusal = kOk;  // why the last name was lost
  bool awaitingManager = false;  // the loss is reported; no manager yet
  std::chrono::milliseconds reconnectPause = kFirstReconnectPause;
  std::chrono::milliseconds retryPause = kFirstNameRetryPause;
  Deadline nextRetry = kNoDeadline;  // of the waiting names, while there are any

  ~Impl() { dropConnection(); }
  bool connected() const { return connection != nullptr && !connection->dead(); }
  bool managerHas(uint32_t feature) const { return connection->hasFeature(feature); }
  void attach(std::unique_ptr<FrameChannel> channel, const ManagerGreeting& greeting);
  uint64_t idFor(const sp<ServiceObject>& object);
  void forgetObjectUnlessNamed(uint64_t objectId);
  std::vector<RegisteredName>::iterator findName(const std::u16string& name);
  void remember(const String16& name, uint64_t objectId);
  StatusCode sendRegistration(const String16& name, uint64_t objectId,
                              RegisterMode mode = RegisterMode::kPlain);
  template <typename Request>
  StatusCode askAboutName(const Request& request);
  StatusCode awaitRegisterReply(uint32_t serial);
  void noteNameLost(const Frame& frame);
  bool reportLostNames();
  void queueOrRefuse(Frame frame);
  StatusCode answer(Frame& transaction);
  StatusCode handleIncoming(Frame& frame);
  // Serves until the end it returns; no reply is left held then.
  ServingEnd serveConnection(Waiting waiting);
  ServingEnd serveFrames(Waiting waiting);
  void dropConnection();
  Recovery awaitManager();
  StatusCode registerNamesAgain();
  void noteAnswer(const String16& name, StatusCode status);
  void retryWaitingNames();
  bool anyWaiting() const;
  bool pauseUnlessStopped(std::chrono::milliseconds pause) const;
  bool stopRequested() const;
  void drainWake();
};

StatusCode ServiceHost::connect(const char* socketPath, std::unique_ptr<ServiceHost>* host) {
  return connect(socketPath, ServiceHostOptions(), host);
}

StatusCode ServiceHost::connect(const char* socketPath, ServiceHostOptions options,
                                std::unique_ptr<ServiceHost>* host) {
  auto impl = std::make_unique<Impl>();
  ManagerGreeting greeting;
  std::unique_ptr<FrameChannel> channel;
  const StatusCode status = openManagerChannel(socketPath, kGreetingSerial, &channel, &greeting, -1,
                                               wire::kProtocolVersion);
  if (status != kOk) return status;
  impl->attach(std::move(channel), greeting);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return kNoMemory;
  impl->wakeRead.reset(pipeFds[0]);
  impl->wakeWrite.reset(pipeFds[1]);
  impl->socketPath = socketPath;
  impl->options = std::move(options);
  host->reset(new ServiceHost(std::move(impl)));
  return kOk;
}

ServiceHost::ServiceHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServiceHost::~ServiceHost() = default;

StatusCode ServiceHost::registerService(const String16& name, const sp<ServiceObject>& object) {
  return registerService(name, object, RegisterMode::kPlain);
}

StatusCode ServiceHost::registerService(const String16& name, const sp<ServiceObject>& object,
                                        RegisterMode mode) {
  if (object == nullptr || !wire::isValidServiceName(name.units())) return kBadValue;
  if (!impl_->connected()) return kDeadObject;
  // An older manager would drop the connection for a frame kind it does not know.
  if (mode == RegisterMode::kReplace && !impl_->managerHas(wire::kFeatureReplaceName)) {
    return kBadValue;
  }
  const uint64_t objectId = impl_->idFor(object);
  const StatusCode status = impl_->sendRegistration(name, objectId, mode);
  if (status == kOk) {
    impl_->remember(name, objectId);
  } else {
    impl_->forgetObjectUnlessNamed(objectId);
  }
  return status;
}

StatusCode ServiceHost::unregisterService(const String16& name) {
  if (!wire::isValidServiceName(name.units())) return kBadValue;
  Impl& impl = *impl_;
  const auto held = impl.findName(name.units());
  if (held == impl.names.end()) return kNameNotFound;
  const uint64_t objectId = held->objectId;
  if (!impl.connected() || held->waiting) {
    // The manager holds nothing for this host under the name.
    impl.names.erase(held);
    impl.forgetObjectUnlessNamed(objectId);
    return kOk;
  }
  // An older manager would drop the connection for a frame kind it does not know.
  if (!impl.managerHas(wire::kFeatureUnregister)) return kBadValue;
  impl.names.erase(held);
  impl.forgetObjectUnlessNamed(objectId);
  const StatusCode status = impl.askAboutName(wire::UnregisterRequest{name.units()});
  // A manager that does not answer may still hold the name: a new connection
  // is the only way to be sure it does not.
  if (status == kTimedOut) impl.dropConnection();
  return status;
}

StatusCode ServiceHost::dropObject(const sp<ServiceObject>& object) {
  if (object == nullptr) return kBadValue;
  if (!impl_->connected()) return kDeadObject;
  return impl_->connection->dropObject(object->localObjectId());
}

StatusCode ServiceHost::serve() {
  Impl& impl = *impl_;
  for (;;) {
    if (impl.connected()) {
      const ServingEnd end = impl.serveConnection(Waiting::kUntilStopped);
      if (end == ServingEnd::kStopped) break;
      if (end == ServingEnd::kNoNameLeft) return impl.lastRefusal;
    }
    if (impl.options.onManagerLoss == OnManagerLoss::kStopServing) return kDeadObject;
    // A serve() called again after stop() ended a wait goes on waiting, with
    // the pause it had reached, and does not report the same loss twice.
    if (!impl.awaitingManager) {
      impl.awaitingManager = true;
      impl.reconnectPause = kFirstReconnectPause;
      notify(impl.options.managerLost);
    }
    const Recovery recovery = impl.awaitManager();
    if (recovery == Recovery::kStopped) break;
    impl.awaitingManager = false;
    if (recovery == Recovery::kNoNameLeft) {
      impl.reportLostNames();  // any taken over while the names were registered again
      return impl.lastRefusal;
    }
    // Names taken over while they were registered again are reported first,
    // so that the news of the manager's return concerns only names still held.
    (void)impl.reportLostNames();
    notify(impl.options.managerBack);
  }
  impl.drainWake();
  return kOk;
}

int ServiceHost::eventDescriptor() const {
  return impl_->connected() ? impl_->connection->eventDescriptor() : -1;
}

StatusCode ServiceHost::handleEvents() {
  Impl& impl = *impl_;
  if (!impl.connected()) return kDeadObject;
  switch (impl.serveConnection(Waiting::kNever)) {
    case ServingEnd::kStopped:  // only serve() watches stop()
    case ServingEnd::kNothingMore:
      return kOk;
    case ServingEnd::kNoNameLeft:
      return impl.lastRefusal;
    case ServingEnd::kConnectionLost:
      break;
  }
  return kDeadObject;
}

void ServiceHost::stop() {
  const int savedErrno = errno;  // a signal handler must leave errno as it found it
  const char byte = 1;
  // A full pipe already holds a pending stop, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(impl_->wakeWrite.get(), &byte, 1);
  errno = savedErrno;
}

// Calls to registered objects are routed on every connection, the ones made
// after a restart too.
void ServiceHost::Impl::attach(std::unique_ptr<FrameChannel> channel,
                               const ManagerGreeting& greeting) {
  connection = ManagerConnection::adopt(std::move(channel), greeting, wire::kProtocolVersion,
                                        kGreetingSerial + 1);
  connection->onNameLost = [this](const Frame& frame) { noteNameLost(frame); };
  for (const auto& [id, object] : registered) connection->book().pin(object);
}

uint64_t ServiceHost::Impl::idFor(const sp<ServiceObject>& object) {
  const uint64_t id = object->localObjectId();
  if (registered.emplace(id, object).second) connection->book().pin(object);
  return id;
}

// An object with no name left is reached only through parcels, as any other.
void ServiceHost::Impl::forgetObjectUnlessNamed(uint64_t objectId) {
  const bool named = std::any_of(names.begin(), names.end(), [&](const RegisteredName& entry) {
    return entry.objectId == objectId;
  });
  if (named) return;
  registered.erase(objectId);
  if (connection != nullptr) connection->book().unpin(objectId);
}

std::vector<RegisteredName>::iterator ServiceHost::Impl::findName(const std::u16string& name) {
  return std::find_if(names.begin(), names.end(),
                      [&](const RegisteredName& entry) { return entry.name.units() == name; });
}

// A name registered again for another object now stands for that one.
void ServiceHost::Impl::remember(const String16& name, uint64_t objectId) {
  const auto found = findName(name.units());
  if (found != names.end()) {
    found->objectId = objectId;
    found->waiting = false;
  } else {
    names.push_back({name, objectId});
  }
}

StatusCode ServiceHost::Impl::sendRegistration(const String16& name, uint64_t objectId,
                                               RegisterMode mode) {
  return askAboutName(
      wire::RegisterRequest{mode == RegisterMode::kReplace, objectId, name.units()});
}

// Sends a request about a name (a registration, or giving one up) and waits
// for the kRegisterReply that answers it.
template <typename Request>
StatusCode ServiceHost::Impl::askAboutName(const Request& request) {
  const uint32_t serial = connection->newSerial();
  std::vector<uint8_t> frame;
  (void)wire::encodeFrame(request, serial, &frame);  // a valid name always fits
  if (connection->sendFrames(frame, deadlineAfter(kRegistrationTimeout)) != kOk) {
    dropConnection();
    return kDeadObject;
  }
  return awaitRegisterReply(serial);
}

StatusCode ServiceHost::Impl::awaitRegisterReply(uint32_t serial) {
  const Deadline deadline = deadlineAfter(kRegistrationTimeout);
  for (;;) {
    Frame frame;
    const ReceiveResult result = connection->channel()->receive(&frame, deadline);
    if (result == ReceiveResult::kDeadlinePassed) return kTimedOut;
    if (result != ReceiveResult::kGotFrame || frame.header.kind == wire::FrameKind::kGoodbye) {
      dropConnection();
      return kDeadObject;
    }
    if (frame.header.kind == wire::FrameKind::kTransaction) {
      queueOrRefuse(std::move(frame));
      if (!connected()) return kDeadObject;  // its refusal could not be sent
    } else if (connection->handleUnsolicited(frame)) {
      if (!connected()) return kDeadObject;
    } else if (frame.header.kind == wire::FrameKind::kRegisterReply &&
               frame.header.serial == serial) {
      wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
      int32_t status = kOk;
      return reader.i32(&status) ? status : kMalformedMessage;
    }
  }
}

void ServiceHost::Impl::queueOrRefuse(Frame frame) {
  if (queued.size() >= kMaxQueuedCalls || queuedBytes + frame.payload.size() > kMaxQueuedBytes ||
      queuedDescriptors + frame.descriptors.size() > kMaxQueuedDescriptors) {
    // The refusal is best effort: a connection lost sending it is dead after.
    std::vector<uint8_t> refusal;
    (void)wire::FrameWriter(wire::FrameKind::kTransactionReply, frame.header.serial)
        .i32(kLimitReached)
        .finish(&refusal);
    (void)connection->sendFrames(refusal, deadlineAfter(kReplySendTimeout));
    return;
  }
  queuedBytes += frame.payload.size();
  queuedDescriptors += frame.descriptors.size();
  queued.push_back(std::move(frame));
}

StatusCode ServiceHost::Impl::answer(Frame& transaction) {
  // The handler may lose the connection itself (a registration that found
  // the manager gone): then there is nobody to answer.
  return connection->answerAndReply(transaction);
}

// The manager gave one of our names to another service: it is forgotten at
// once, so that no reconnect registers it again, and reported from serve().
// A name this host does not hold, or a malformed frame, changes nothing.
void ServiceHost::Impl::noteNameLost(const Frame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  std::u16string name;
  StatusCode status = kOk;
  if (!reader.string(&name, wire::kMaxNameUnits) || !reader.i32(&status)) return;
  const auto held = findName(name);
  if (held == names.end()) return;
  lostNames.emplace_back(held->name, status == kOk ? kPermissionDenied : status);
  names.erase(held);
}

// Tells the program of the names lost since the last report; false when no
// name is left to serve.
bool ServiceHost::Impl::reportLostNames() {
  if (lostNames.empty()) return true;
  const std::vector<std::pair<String16, StatusCode>> lost = std::move(lostNames);
  lostNames.clear();
  for (const auto& [name, status] : lost) {
    lastRefusal = status;
    if (options.nameLost) options.nameLost(name, status);
  }
  return !names.empty();
}

// Frames other than transactions, notices and goodbyes (a registration
// reply that came after its wait gave up) need no answer.
StatusCode ServiceHost::Impl::handleIncoming(Frame& frame) {
  switch (frame.header.kind) {
    case wire::FrameKind::kTransaction:
      return answer(frame);
    case wire::FrameKind::kGoodbye:
      return kDeadObject;
    default:
      (void)connection->handleUnsolicited(frame);
      return connected() ? kOk : kDeadObject;
  }
}

ServingEnd ServiceHost::Impl::serveConnection(Waiting waiting) {
  const ServingEnd end = serveFrames(waiting);
  if (connected()) (void)connection->flushHeldReplies();
  return end;
}

ServingEnd ServiceHost::Impl::serveFrames(Waiting waiting) {
  // Right after a call the next one is likeliest: until then the wait is
  // the read itself, which stop() from another thread (not from a signal
  // handler) ends only when it is over.
  Deadline readWaitUntil = kPassedDeadline;
  for (;;) {
    if (!reportLostNames()) return ServingEnd::kNoNameLeft;
    if (!connected()) return ServingEnd::kConnectionLost;
    if (!queued.empty()) {
      if (waiting == Waiting::kUntilStopped && stopRequested()) return ServingEnd::kStopped;
      Frame next = std::move(queued.front());
      queued.pop_front();
      queuedBytes -= next.payload.size();
      queuedDescriptors -= next.descriptors.size();
      if (answer(next) != kOk) dropConnection();
      continue;
    }
    Frame frame;
    // handleEvents() takes only what is there, and leaves stop() to serve().
    const bool once = waiting == Waiting::kNever;
    Deadline until = once ? std::chrono::steady_clock::now() : nextRetry;
    // The buffers kept from large calls go back to the system once idle.
    internal::BufferPool& buffers = internal::BufferPool::shared();
    if (!once && buffers.keptBuffers() > 0) {
      until = std::min(until, deadlineAfter(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  internal::BufferPool::kIdleRelease)));
    }
    const ReceiveResult result = connection->channel()->receive(
        &frame, until, once ? -1 : wakeRead.get(), once ? kPassedDeadline : readWaitUntil);
    if (result == ReceiveResult::kWoken) return ServingEnd::kStopped;
    if (result == ReceiveResult::kDeadlinePassed) {
      (void)buffers.releaseIdle();
      if (std::chrono::steady_clock::now() >= nextRetry) {
        retryWaitingNames();
        continue;  // what arrived during the retries is served too
      }
      if (once) return ServingEnd::kNothingMore;
      continue;
    }
    if (result != ReceiveResult::kGotFrame || handleIncoming(frame) != kOk) {
      dropConnection();
      continue;
    }
    readWaitUntil = deadlineAfter(kReadWaitAfterCall);
  }
}

// Transactions queued from a lost connection can no longer be answered.
void ServiceHost::Impl::dropConnection() {
  if (connection != nullptr) {
    // Remote objects still held keep the connection object, not the socket:
    // the manager must see this host gone.
    connection->onNameLost = nullptr;
    connection->markDead();
    connection = nullptr;
  }
  queued.clear();
  queuedBytes = 0;
  queuedDescriptors = 0;
}

// Waits for a manager at the same path, connects and registers the names
// again. A connection lost while registering counts as one more failed attempt.
Recovery ServiceHost::Impl::awaitManager() {
  dropConnection();
  for (;;) {
    if (stopRequested()) return Recovery::kStopped;
    ManagerGreeting greeting;
    std::unique_ptr<FrameChannel> channel;
    if (openManagerChannel(socketPath.c_str(), kGreetingSerial, &channel, &greeting, wakeRead.get(),
                           wire::kProtocolVersion) == kOk) {
      attach(std::move(channel), greeting);
      const size_t heldBefore = names.size();
      if (registerNamesAgain() == kOk) {
        return heldBefore > 0 && names.empty() ? Recovery::kNoNameLeft : Recovery::kBack;
      }
    }
    if (!pauseUnlessStopped(reconnectPause)) return Recovery::kStopped;
    reconnectPause = std::min(reconnectPause * 2, kLongestReconnectPause);
  }
}

// kOk once every name held is registered, waiting to be tried again, or
// given up (refused for good); kDeadObject when the connection was lost on
// the way.
StatusCode ServiceHost::Impl::registerNamesAgain() {
  // A copy: a kNameLost read while waiting for a reply edits the names.
  const std::vector<RegisteredName> held = names;
  for (const RegisteredName& entry : held) {
    if (findName(entry.name.units()) == names.end()) continue;  // lost meanwhile
    const StatusCode status = sendRegistration(entry.name, entry.objectId);
    if (status == kTimedOut) dropConnection();  // a stuck manager: try a new one
    if (!connected()) return kDeadObject;
    noteAnswer(entry.name, status);
  }
  retryPause = kFirstNameRetryPause;
  nextRetry = anyWaiting() ? deadlineAfter(retryPause) : kNoDeadline;
  return kOk;
}

// What the manager answered to registering a held name again.
void ServiceHost::Impl::noteAnswer(const String16& name, StatusCode status) {
  // A kNameLost read while waiting may have taken the name out already.
  const auto entry = findName(name.units());
  if (entry == names.end()) return;
  if (status == kOk) {
    if (std::exchange(entry->waiting, false) && options.nameRegained) options.nameRegained(name);
  } else if (mayLift(status)) {
    if (!std::exchange(entry->waiting, true) && options.nameRetrying) {
      options.nameRetrying(name, status);
    }
  } else {
    lastRefusal = status;
    names.erase(entry);
    if (options.nameLost) options.nameLost(name, status);
  }
}

// Tries each waiting name once more; the pause before the next round doubles.
void ServiceHost::Impl::retryWaitingNames() {
  const std::vector<RegisteredName> held = names;
  for (const RegisteredName& entry : held) {
    if (!entry.waiting || findName(entry.name.units()) == names.end()) continue;
    const StatusCode status = sendRegistration(entry.name, entry.objectId);
    if (status == kTimedOut) dropConnection();
    if (!connected()) return;  // registered again, waiting or not, on the next connection
    noteAnswer(entry.name, status);
  }
  retryPause = std::min(retryPause * 2, kLongestNameRetryPause);
  nextRetry = anyWaiting() ? deadlineAfter(retryPause) : kNoDeadline;
}

bool ServiceHost::Impl::anyWaiting() const {
  return std::any_of(names.begin(), names.end(),
                     [](const RegisteredName& entry) { return entry.waiting; });
}

// False when stop() was called before or during the pause.
bool ServiceHost::Impl::pauseUnlessStopped(std::chrono::milliseconds pause) const {
  pollfd entry = {wakeRead.get(), POLLIN, 0};
  const Deadline deadline = deadlineAfter(pause);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return false;
    if (ready == 0) return true;
    if (errno != EINTR) return true;  // cannot wait: the next attempt comes sooner, no harm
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

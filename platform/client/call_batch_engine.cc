#include "client/call_batch_engine.h"

#include <algorithm>
#include <thread>

#include "client/remote_object.h"
#include "ipc/buffer_pool.h"
#include "ipc/parcel_access.h"

namespace quorvel {
namespace {

// The window used with a manager that does not advertise its cap: the cap
// every such manager had.
constexpr size_t kUnadvertisedWindow = 256;
// The longest pause between attempts after refusals in a row.
constexpr std::chrono::milliseconds kLongestPause{64};
// Calls in flight before any reply has shown how large replies are: so few
// that their replies fit the manager's queue for one connection whatever
// their size. The window then grows by one call per reply (doubling each
// round trip) as replies show their sizes; when nothing has come back for
// kStallTime, the services are slow rather than large, and the whole window
// goes out.
constexpr size_t kFirstWindow = 4;
constexpr std::chrono::milliseconds kStallTime{50};
// The replies of the calls in flight wait in the manager's queue for this
// connection until read; it holds somewhat less than the reply budget, and a
// reply it has no room for comes back as kLimitReached.
constexpr size_t kInFlightBudgetBytes = CallBatch::kReplyBudgetBytes / 2;
// The buffer calls are written into before they are sent is kept between
// fills up to this size.
constexpr size_t kKeptOutgoingBytes = 64 * 1024;

Deadline now() { return std::chrono::steady_clock::now(); }

}  // namespace

CallBatch::Engine::~Engine() {
  if (connection_ == nullptr) return;
  inFlight_.forEach([this](uint64_t serial, size_t) {
    connection_->forgetSerial(static_cast<uint32_t>(serial));
  });
}

size_t CallBatch::Engine::add(sp<IBinder> target, uint32_t code, const Parcel& request,
                              uint32_t flags) {
  const size_t index = calls_.size();
  // Made whole before it joins the batch, so that a failed allocation
  // leaves the batch as it was.
  Call call;
  call.code = code;
  call.flags = flags;
  if (target == nullptr) {
    call.state = State::kDone;
    call.status = kDeadObject;
  } else if (!internal::ParcelAccess::objects(request).empty() ||
             !adoptConnection(target, &call.handle)) {
    // A request that carries objects goes alone, so that the objects it
    // writes are counted as it is sent.
    call.state = State::kDirect;
  }
  if (call.state == State::kQueued && keptAsBytes(request)) {
    call.requestBytes = request.encoded();
  } else if (call.state != State::kDone) {
    call.requestParcel = std::make_unique<Parcel>(request);
  }
  call.target = std::move(target);
  const Call& added = calls_.emplace_back(std::move(call));
  if (added.state == State::kQueued) {
    // Held by the call from now on, so the address stays this object's.
    lastAdopted_ = added.target.get();
    lastAdoptedHandle_ = added.handle;
  }
  return index;
}

bool CallBatch::Engine::keptAsBytes(const Parcel& parcel) {
  // A large parcel keeps its buffer, which goes back to the buffer pool
  // with it.
  return internal::ParcelAccess::objects(parcel).empty() &&
         internal::ParcelAccess::descriptors(parcel).empty() &&
         internal::ParcelAccess::descriptorItemCount(parcel) == 0 && !parcel.isDamaged() &&
         parcel.encodedSize() < internal::BufferPool::kMinCapacity;
}

bool CallBatch::Engine::adoptConnection(const sp<IBinder>& target, uint64_t* handle) {
  // Batches mostly call one object over and over.
  if (target.get() == lastAdopted_) {
    *handle = lastAdoptedHandle_;
    return true;
  }
  // RemoteObject is the client library's own type, so the cast is decided
  // inside the library whatever the caller's symbol visibility.
  const auto* remote = dynamic_cast<const RemoteObject*>(target.get());
  if (remote == nullptr) return false;
  if (connection_ == nullptr) {
    connection_ = remote->connection();
    const size_t cap = connection_->maxCallsInFlight();
    window_ = std::min(requestedWindow_, cap > 0 ? cap : kUnadvertisedWindow);
  }
  if (remote->connection() != connection_) return false;
  *handle = remote->handle();
  return true;
}

bool CallBatch::Engine::done(size_t call) {
  if (call >= calls_.size()) return false;
  if (calls_[call].state == State::kQueued || calls_[call].state == State::kInFlight) {
    fillWindow();
    (void)receiveReplies(now());
    fillWindow();  // the replies just read made room
  }
  return calls_[call].state == State::kDone;
}

StatusCode CallBatch::Engine::wait(size_t index, Parcel* reply) {
  if (index >= calls_.size()) return kBadValue;
  Call& call = calls_[index];
  if (call.state == State::kDirect) {
    call.replyParcel = std::make_unique<Parcel>();
    finish(call,
           call.target->invoke(call.code, *call.requestParcel, call.replyParcel.get(), call.flags));
    hold(call, 0);
    lastProgress_ = now();
  }
  while (call.state != State::kDone) {
    fillWindow();
    if (call.state == State::kDone) break;  // the connection was found dead
    const Deadline wake = nextWake();
    if (receiveReplies(wake)) {
      // The replies just read made room: the next calls go out before the
      // caller turns to those replies, so the manager and the services
      // work on them meanwhile.
      fillWindow();
    } else if (const Call* oldest = oldestInFlight();
               oldest != nullptr && now() >= oldest->replyDue) {
      // The manager answers slow calls itself: this silence means it is stuck.
      connection_->markDead();
      failAll(kTimedOut);
    }
  }
  if (reply != nullptr) copyReply(call, reply);
  return call.status;
}

StatusCode CallBatch::Engine::take(size_t index, Parcel* reply) {
  if (index >= calls_.size()) return kBadValue;
  const StatusCode status = wait(index, nullptr);
  Call& call = calls_[index];
  if (reply != nullptr) moveReply(call, reply);
  call.replyData = std::vector<uint8_t>();
  call.replyParcel.reset();
  heldBytes_ -= call.replyBytes;
  call.replyBytes = 0;
  return status;
}

void CallBatch::Engine::keepReply(Call& call) {
  if (keptAsBytes(scratchReply_)) {
    // Read again from these bytes, it is the same parcel.
    call.replyData = internal::ParcelAccess::takeBytes(scratchReply_);
  } else {
    call.replyParcel = std::make_unique<Parcel>(std::move(scratchReply_));
  }
}

void CallBatch::Engine::copyReply(const Call& call, Parcel* reply) {
  if (call.replyParcel != nullptr) {
    *reply = *call.replyParcel;
  } else {
    (void)reply->decode(call.replyData.data(), call.replyData.size());
  }
}

void CallBatch::Engine::moveReply(Call& call, Parcel* reply) {
  if (call.replyParcel != nullptr) {
    *reply = std::move(*call.replyParcel);
  } else {
    (void)internal::ParcelAccess::decodeTail(*reply, call.replyData, 0);
  }
}

void CallBatch::Engine::hold(Call& call, size_t payloadBytes) {
  const size_t kept =
      call.replyParcel != nullptr ? call.replyParcel->encodedSize() : call.replyData.size();
  call.replyBytes = static_cast<uint32_t>(std::max(payloadBytes, kept));
  heldBytes_ += call.replyBytes;
  largestReply_ = std::max<size_t>(largestReply_, call.replyBytes);
  ++repliesSeen_;
}

size_t CallBatch::Engine::budgetedWindow() const {
  // One call stays allowed even over the budget: a caller waiting on a call
  // not yet sent, behind replies it has not taken, still gets its answer.
  if (heldBytes_ >= kReplyBudgetBytes) return 1;
  const size_t grown = std::min(window_, kFirstWindow + repliesSeen_);
  const size_t window = grown < window_ && stalled() ? window_ : grown;
  if (largestReply_ == 0) return window;
  const size_t room = std::min(kReplyBudgetBytes - heldBytes_, kInFlightBudgetBytes);
  return std::clamp<size_t>(room / largestReply_, 1, window);
}

Deadline CallBatch::Engine::nextWake() const {
  Deadline wake = Deadline::max();
  if (const Call* oldest = oldestInFlight(); oldest != nullptr) wake = oldest->replyDue;
  const bool waitingToSend = !retries_.empty() || cursor_ < calls_.size();
  if (waitingToSend && pauseUntil_ > now()) wake = std::min(wake, pauseUntil_);
  if (waitingToSend && lastProgress_ != Deadline::max() && !stalled()) {
    wake = std::min(wake, lastProgress_ + kStallTime);
  }
  return wake;
}

void CallBatch::Engine::noteSent(uint32_t serial, size_t index) {
  inFlight_.findOrAdd(serial) = index;
  sentOrder_.push_back(serial);
}

void CallBatch::Engine::noteAnswered(uint32_t serial) {
  inFlight_.erase(serial);
  const auto answered = [this](uint32_t sent) { return inFlight_.find(sent) == nullptr; };
  // Replies mostly come in the order sent: this drops the serial at once.
  while (!sentOrder_.empty() && answered(sentOrder_.front())) sentOrder_.pop_front();
  if (sentOrder_.size() > 2 * inFlight_.size() + 64) std::erase_if(sentOrder_, answered);
}

const CallBatch::Engine::Call* CallBatch::Engine::oldestInFlight() const {
  return sentOrder_.empty() ? nullptr : &calls_[*inFlight_.find(sentOrder_.front())];
}

bool CallBatch::Engine::stalled() const {
  return lastProgress_ != Deadline::max() && now() - lastProgress_ >= kStallTime;
}

size_t CallBatch::Engine::nextToSend() {
  if (!retries_.empty()) {
    const size_t index = *retries_.begin();
    // Nothing goes before it, and it waits for the answers that tell
    // whether it was overtaken.
    if (laterOneWayInFlight(index)) return calls_.size();
    retries_.erase(retries_.begin());
    return index;
  }
  while (cursor_ < calls_.size() && calls_[cursor_].state != State::kQueued) ++cursor_;
  return cursor_ < calls_.size() ? cursor_++ : calls_.size();
}

void CallBatch::Engine::fillWindow() {
  if (connection_ == nullptr) return;
  if (connection_->dead()) {
    failAll(kDeadObject);
    return;
  }
  if (pauseUntil_ != Deadline::min() && pauseUntil_ > now()) return;
  // Refilled in steps of an eighth of the window rather than call by call:
  // fewer, larger writes for the batch, the manager and the services alike.
  const size_t window = budgetedWindow();
  const size_t step = std::max<size_t>(1, window / 8);
  if (!inFlight_.empty() && inFlight_.size() + step > window) return;
  const auto kind = connection_->hasFeature(wire::kFeatureRetryableInvoke)
                        ? wire::FrameKind::kInvokeRetryable
                        : wire::FrameKind::kInvoke;
  std::vector<uint8_t>& frames = outgoing_;
  frames.clear();
  const Deadline sentAt = now();
  if (lastProgress_ == Deadline::max()) lastProgress_ = sentAt;
  while (inFlight_.size() < window) {
    const size_t index = nextToSend();
    if (index == calls_.size()) break;
    Call& call = calls_[index];
    std::vector<int> descriptors;
    if (const StatusCode passing =
            call.requestParcel == nullptr
                ? kOk
                : connection_->descriptorsToPass(*call.requestParcel, &descriptors);
        passing != kOk) {
      finish(call, passing);
      continue;
    }
    const uint32_t serial = connection_->takeSerial(this);
    // Built straight into the write that carries it, unless its descriptors
    // need a write that begins with it.
    std::vector<uint8_t> alone;
    wire::FrameWriter writer(kind, serial, descriptors.empty() ? &frames : &alone);
    writer.descriptorCount(descriptors.size());
    wire::writeInvokeFields(writer, call.handle, call.code, call.flags);
    if (call.requestParcel != nullptr) {
      writer.parcel(*call.requestParcel);
    } else {
      writer.bytes(call.requestBytes.data(), call.requestBytes.size());
    }
    if (writer.finishInPlace() != kOk) {
      connection_->forgetSerial(serial);
      finish(call, kMessageTooLarge);
      continue;
    }
    if (!descriptors.empty()) {
      // The frames before it go first.
      const Deadline due = sentAt + connection_->replyTimeout();
      const StatusCode sent = !frames.empty() && connection_->sendFrames(frames, due) != kOk
                                  ? kDeadObject
                                  : connection_->sendFrameWithDescriptors(alone, descriptors, due);
      if (sent == kLimitReached) {
        // Refused for its descriptors alone, before any byte of it went.
        frames.clear();
        connection_->forgetSerial(serial);
        finish(call, kLimitReached);
        continue;
      }
      if (sent != kOk) {
        noteSent(serial, index);
        call.state = State::kInFlight;
        failAll(kDeadObject);
        return;
      }
      frames.clear();
    }
    call.state = State::kInFlight;
    call.replyDue = sentAt + connection_->replyTimeout();
    if (call.giveUpAt == Deadline()) call.giveUpAt = call.replyDue;
    noteSent(serial, index);
  }
  if (frames.empty()) return;
  const StatusCode sent = connection_->sendFrames(frames, sentAt + connection_->replyTimeout());
  frames.clear();
  // A window of small calls is kept for the next fill; a burst of large ones is not.
  if (frames.capacity() > kKeptOutgoingBytes) std::vector<uint8_t>().swap(frames);
  if (sent != kOk) failAll(kDeadObject);
}

bool CallBatch::Engine::receiveReplies(Deadline deadline) {
  if (connection_ == nullptr || inFlight_.empty()) {
    if (deadline != Deadline::max()) std::this_thread::sleep_until(deadline);
    return false;
  }
  bool received = false;
  // After the first reply, only those already arrived are taken.
  for (Frame frame;;) {
    switch (connection_->receiveExpected(this, &frame, received ? kPassedDeadline : deadline)) {
      case ReceiveResult::kGotFrame:
        if (!received) lastProgress_ = now();
        received = true;
        handleReply(frame);
        if (inFlight_.empty()) return true;
        continue;
      case ReceiveResult::kDeadlinePassed:
        return received;
      default:
        failAll(kDeadObject);
        return true;
    }
  }
}

void CallBatch::Engine::handleReply(Frame& frame) {
  const size_t* found = inFlight_.find(frame.header.serial);
  if (found == nullptr) return;  // a repeated frame: the call is over
  const size_t index = *found;
  noteAnswered(frame.header.serial);
  connection_->forgetSerial(frame.header.serial);
  Call& call = calls_[index];
  if (frame.header.kind == wire::FrameKind::kInvokeRefused) {
    refused(call, index);
    return;
  }
  // Another call came back: there is room again, so a pause ends here.
  pauseUntil_ = Deadline::min();
  pause_ = std::chrono::milliseconds(1);
  if (frame.header.kind != wire::FrameKind::kInvokeReply) {
    finish(call, kMalformedMessage);  // not an answer to an invocation
    return;
  }
  const size_t replyBytes = frame.payload.size();
  // As invoke() does: a manager older than one-way calls passes the
  // service's reply on, and nobody is to see it.
  const bool oneWay = (call.flags & kOneWayCall) != 0;
  finish(call, connection_->readInvokeReply(frame, oneWay ? nullptr : &scratchReply_));
  if (!oneWay) keepReply(call);
  hold(call, replyBytes);
  // Any answer but a refusal may mean the call reached its object (a
  // manager older than one-way calls passes the service's status on).
  if (oneWay) giveUpOvertaken(index);
}

bool CallBatch::Engine::isOneWayTo(size_t index, uint64_t handle) const {
  return (calls_[index].flags & kOneWayCall) != 0 && calls_[index].handle == handle;
}

bool CallBatch::Engine::laterOneWayInFlight(size_t index) const {
  if ((calls_[index].flags & kOneWayCall) == 0) return false;
  bool found = false;
  inFlight_.forEach([&](uint64_t, size_t sent) {
    found = found || (sent > index && isOneWayTo(sent, calls_[index].handle));
  });
  return found;
}

void CallBatch::Engine::giveUpOvertaken(size_t taken) {
  for (auto retry = retries_.begin(); retry != retries_.end() && *retry < taken;) {
    if (isOneWayTo(*retry, calls_[taken].handle)) {
      finish(calls_[*retry], kLimitReached);
      retry = retries_.erase(retry);
    } else {
      ++retry;
    }
  }
}

void CallBatch::Engine::refused(Call& call, size_t index) {
  const Deadline at = now();
  if (at >= call.giveUpAt) {
    finish(call, kLimitReached);
    return;
  }
  call.state = State::kQueued;
  retries_.insert(index);
  // Nothing more is sent until another call comes back or the pause ends:
  // sending into a limit again at once would only be refused again.
  pauseUntil_ = at + pause_;
  pause_ = std::min(pause_ * 2, kLongestPause);
}

void CallBatch::Engine::failAll(StatusCode inFlightStatus) {
  inFlight_.forEach([&](uint64_t serial, size_t index) {
    connection_->forgetSerial(static_cast<uint32_t>(serial));
    finish(calls_[index], inFlightStatus);
  });
  inFlight_.clear();
  sentOrder_.clear();
  retries_.clear();
  calls_.forEach([this](Call& call) {
    if (call.state == State::kQueued) finish(call, kDeadObject);
  });
  cursor_ = calls_.size();
}

void CallBatch::Engine::finish(Call& call, StatusCode status) {
  call.state = State::kDone;
  call.status = status;
  // Never sent again.
  call.requestBytes = std::vector<uint8_t>();
  call.requestParcel.reset();
}

}  // namespace quorvel

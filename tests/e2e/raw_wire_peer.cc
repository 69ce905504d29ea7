/*
 * Gives end-to-end tests a hand-driven client of the service manager's Unix socket. Frames are
 * built with wireFrame(), written whole by sendBytes() and read back by receive(), which keeps
 * bytes that arrive ahead of a complete frame in inbox_ for later calls. The request helpers call
 * greet() first, take the next value of nextSerial_, send, then wait for the frame carrying that
 * serial or a goodbye, skipping unrelated frames in between. Every wait turns its timeout into one
 * deadline up front and gives each poll only what is left of it, so skipped frames never stretch
 * the total wait.
 */
#include "tests/e2e/raw_wire_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tolvane::testing {
namespace {

using quorvel::wire::FrameKind;
using Clock = std::chrono::steady_clock;

// Rounds up, so a deadline a fraction of a millisecond away still polls for 1 ms instead of 0. A
// deadline already passed gives 0, which makes poll() check once and return at once.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

std::vector<uint8_t> wireFrame(FrameKind kind, uint32_t serial,
                               const std::function<void(quorvel::wire::FrameWriter&)>& fill) {
  quorvel::wire::FrameWriter writer(kind, serial);
  // An empty fill writes no payload fields; the header still carries kind and serial.
  if (fill) fill(writer);
  std::vector<uint8_t> frame;
  (void)writer.finish(&frame);
  return frame;
}

RawWirePeer::RawWirePeer(const std::string& socketPath, uid_t asUid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path would leave no room for the terminating zero, so the peer stays
  // unconnected with fd_ at -1. A shorter path is terminated by the zeroed struct.
  if (socketPath.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel records the effective uid at connect(); root takes it back after.
  const bool switchUser = asUid != static_cast<uid_t>(-1);
  // The user is switched after socket() and before connect(). If the switch fails, the socket is
  // closed and connected() reports false.
  if (switchUser && ::seteuid(asUid) != 0) {
    close();
    return;
  }
  const bool linked =
      fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  // Failing to return to root would leave the rest of the test running as the other user, so the
  // process stops instead.
  if (switchUser && ::seteuid(0) != 0) ::abort();
  if (!linked) close();
}

RawWirePeer::~RawWirePeer() { close(); }

void RawWirePeer::close() {
  // Resetting fd_ to -1 makes a second close(), such as the destructor's after an explicit
  // close(), do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWirePeer::sendBytes(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  // send() may write only part of the buffer; the loop resumes at the first unsent byte until
  // every byte is out.
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t result = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    // A zero-byte send is treated as failure too, so the loop cannot spin.
    if (result <= 0) return false;
    sent += static_cast<size_t>(result);
  }
  return true;
}

bool RawWirePeer::receive(WireFrame* frame, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    // A frame can arrive split across reads, or several can arrive in one read. inbox_ holds the
    // bytes between calls, and whatever follows a returned frame stays there for the next call.
    if (inbox_.size() >= quorvel::wire::kFrameHeaderSize) {
      // A bad header fails without consuming anything, so every later receive() fails the same
      // way.
      if (quorvel::wire::decodeFrameHeader(inbox_.data(), &frame->header) != quorvel::kOk) {
        return false;
      }
      // For example, a header announcing payloadSize 12 needs kFrameHeaderSize + 12 buffered bytes
      // before the frame is taken.
      const size_t whole = quorvel::wire::kFrameHeaderSize + frame->header.payloadSize;
      if (inbox_.size() >= whole) {
        frame->payload.assign(inbox_.begin() + quorvel::wire::kFrameHeaderSize,
                              inbox_.begin() + static_cast<std::ptrdiff_t>(whole));
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(whole));
        return true;
      }
    }
    pollfd entry = {fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // ready == 0 is the deadline passing with nothing to read.
    if (ready <= 0) return false;
    uint8_t buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is the daemon closing the stream; any partial frame already buffered is left in
    // inbox_.
    if (got <= 0) return false;
    inbox_.insert(inbox_.end(), buffer, buffer + got);
  }
}

// Reads and throws away whatever arrives, bypassing inbox_, until read() reports end of stream or
// a reset. Frames the daemon sends first are lost; a timeout or any other read error gives false.
bool RawWirePeer::closedByPeer(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pollfd entry = {fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    uint8_t buffer[4096];
    const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

bool RawWirePeer::request(const std::vector<uint8_t>& frame, uint32_t serial, WireFrame* reply,
                          std::chrono::milliseconds timeout) {
  if (!sendBytes(frame)) return false;
  // The deadline starts after the send, so time spent sending does not shorten the wait for the
  // reply.
  const Clock::time_point deadline = Clock::now() + timeout;
  // Frames for other serials are skipped. A goodbye ends the wait whatever its serial, so a daemon
  // that drops the connection is seen at once instead of after the timeout.
  do {
    if (!receive(reply, std::chrono::milliseconds(remainingMs(deadline)))) return false;
  } while (reply->header.serial != serial && reply->header.kind != FrameKind::kGoodbye);
  return true;
}

int32_t RawWirePeer::helloWithVersion(uint32_t version, uint32_t* callTimeoutMs,
                                      uint32_t* features) {
  if (!connected()) return quorvel::kDeadObject;
  // The serial is spent even when no reply comes; this peer never reuses one.
  const uint32_t serial = nextSerial_++;
  WireFrame reply;
  // A connection refused at the door may be closed before the hello goes
  // out; the goodbye it was sent is still there to read.
  (void)sendBytes(wireFrame(FrameKind::kHello, serial, [&](auto& w) { w.u32(version); }));
  // The wait is a fixed 10 seconds, with no timeout parameter.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  do {
    if (!receive(&reply, std::chrono::milliseconds(remainingMs(deadline)))) {
      return quorvel::kDeadObject;
    }
  } while (reply.header.serial != serial && reply.header.kind != FrameKind::kGoodbye);
  quorvel::wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = 0;
  // Refused at the door: the goodbye's status says why.
  if (reply.header.kind == FrameKind::kGoodbye) {
    return reader.i32(&status) ? status : quorvel::kMalformedMessage;
  }
  // A frame of any other kind answering this serial is reported as kDeadObject.
  if (reply.header.kind != FrameKind::kHelloReply) return quorvel::kDeadObject;
  uint32_t timeout = 0;
  if (!reader.i32(&status) || !reader.u32(&timeout)) return quorvel::kMalformedMessage;
  if (callTimeoutMs != nullptr) *callTimeoutMs = timeout;
  uint32_t callCap = 0;
  // The field before features is read only to reach features and is then dropped. Without features
  // requested, a reply may end after the timeout field.
  if (features != nullptr && (!reader.u32(&callCap) || !reader.u32(features))) {
    return quorvel::kMalformedMessage;
  }
  // Once a hello has succeeded, a later failing hello never clears it, so greet() keeps skipping
  // the hello.
  greeted_ = greeted_ || status == quorvel::kOk;
  return status;
}

int32_t RawWirePeer::registerName(const std::u16string& name, uint64_t objectId, bool replacing) {
  if (!greet()) return quorvel::kDeadObject;
  const uint32_t serial = nextSerial_++;
  const FrameKind kind = replacing ? FrameKind::kRegisterReplacing : FrameKind::kRegister;
  WireFrame reply;
  // A goodbye that ends request() differs from kRegisterReply, so it lands here as kDeadObject.
  if (!request(wireFrame(kind, serial, [&](auto& w) { w.u64(objectId).string(name); }), serial,
               &reply) ||
      reply.header.kind != FrameKind::kRegisterReply) {
    return quorvel::kDeadObject;
  }
  quorvel::wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = 0;
  return reader.i32(&status) ? status : quorvel::kMalformedMessage;
}

uint64_t RawWirePeer::lookup(const std::u16string& name, int32_t* status) {
  // The serial is taken before greet(), so on a first lookup the hello goes out with the serial
  // after it. Replies are matched by serial, not by order.
  const uint32_t serial = nextSerial_++;
  WireFrame reply;
  // Every failure to get a kLookupReply leaves status kDeadObject and handle 0.
  int32_t answered = quorvel::kDeadObject;
  uint64_t handle = 0;
  if (greet() &&
      request(wireFrame(FrameKind::kLookup, serial, [&](auto& w) { w.string(name); }), serial,
              &reply) &&
      reply.header.kind == FrameKind::kLookupReply) {
    quorvel::wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    if (!reader.i32(&answered) || !reader.u64(&handle)) answered = quorvel::kMalformedMessage;
  }
  if (status != nullptr) *status = answered;
  return handle;
}

bool RawWirePeer::listAll(std::vector<std::u16string>* names) {
  if (!greet()) return false;
  bool more = true;
  // Bounded: a daemon that kept saying "more" fails the test instead of hanging it.
  for (int pages = 0; more; ++pages) {
    if (pages == 100000) return false;
    // The last name collected so far is the cursor, and the first page asks after the empty
    // string. Names already in *names before the call also act as the cursor, and new pages are
    // appended after them.
    const std::u16string after = names->empty() ? std::u16string() : names->back();
    const uint32_t serial = nextSerial_++;
    WireFrame reply;
    if (!request(wireFrame(FrameKind::kList, serial, [&](auto& w) { w.string(after); }), serial,
                 &reply) ||
        reply.header.kind != FrameKind::kListReply) {
      return false;
    }
    quorvel::wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
    int32_t status = 0;
    uint8_t moreFlag = 0;
    uint32_t count = 0;
    // A non-zero status on any page fails the whole listing.
    if (!reader.i32(&status) || !reader.u8(&moreFlag) || !reader.u32(&count) || status != 0) {
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      std::u16string name;
      if (!reader.string(&name, quorvel::wire::kMaxNameUnits)) return false;
      names->push_back(std::move(name));
    }
    more = moreFlag != 0;
    // A page that says more but returns no names would repeat the same cursor forever, so it
    // fails. Bytes left after the names fail the listing too.
    if (!reader.atEnd() || (more && count == 0)) return false;
  }
  return true;
}

int32_t RawWirePeer::invoke(uint64_t handle, uint32_t code, const std::vector<uint8_t>& parcel,
                            std::vector<uint8_t>* reply, std::chrono::milliseconds timeout) {
  const uint32_t serial = sendInvoke(handle, code, parcel);
  // Serial 0 can stand for not sent because nextSerial_ starts at 1.
  return serial == 0 ? kNoAnswer : awaitInvokeReply(serial, reply, timeout);
}

uint32_t RawWirePeer::sendInvoke(uint64_t handle, uint32_t code,
                                 const std::vector<uint8_t>& parcel) {
  return sendFrame(FrameKind::kInvoke, [&](auto& w) {
    // The payload is the handle, the code, a zero u32, then the parcel bytes as they are.
    w.u64(handle).u32(code).u32(0).bytes(parcel.data(), parcel.size());
  });
}

uint32_t RawWirePeer::sendFrame(FrameKind kind,
                                const std::function<void(quorvel::wire::FrameWriter&)>& fill) {
  // Even a hand-built frame goes out after the hello, since the daemon serves nothing before one.
  if (!greet()) return 0;
  const uint32_t serial = nextSerial_++;
  return sendBytes(wireFrame(kind, serial, fill)) ? serial : 0;
}

bool RawWirePeer::receiveKind(FrameKind kind, WireFrame* frame, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Frames of every other kind, goodbyes included, are discarded, so after a goodbye this waits
  // out the full timeout.
  do {
    if (!receive(frame, std::chrono::milliseconds(remainingMs(deadline)))) return false;
  } while (frame->header.kind != kind);
  return true;
}

int32_t RawWirePeer::awaitInvokeReply(uint32_t serial, std::vector<uint8_t>* reply,
                                      std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  WireFrame answer;
  do {
    if (!receive(&answer, std::chrono::milliseconds(remainingMs(deadline)))) return kNoAnswer;
  } while (answer.header.serial != serial && answer.header.kind != FrameKind::kGoodbye);
  // Fewer than 4 bytes cannot hold the status.
  if (answer.header.kind != FrameKind::kInvokeReply || answer.payload.size() < 4) {
    return kNoAnswer;
  }
  quorvel::wire::PayloadReader reader(answer.payload.data(), answer.payload.size());
  int32_t status = 0;
  (void)reader.i32(&status);
  // Everything after the status is the reply parcel's encoded bytes.
  if (reply != nullptr) reply->assign(reader.rest(), reader.rest() + reader.remaining());
  return status;
}

}  // namespace tolvane::testing

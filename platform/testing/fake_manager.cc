/*
 * Sets up a listening Unix socket in a fresh temporary directory, then runs one script per
 * accepted connection on a background thread. Each connection is wrapped in a FakePeer, which is
 * destroyed at the end of its iteration, so its connection closes before the next accept. FakePeer
 * puts a kFakeWaitLimit deadline on every channel call and turns unexpected frames into gtest
 * failures.
 */
#include "testing/fake_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

UniqueFd listenAt(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address leaves the last byte of sun_path as the terminator, even for a path that is
  // cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
    return UniqueFd();
  }
  return fd;
}

UniqueFd acceptOne(int listener) {
  pollfd entry = {listener, POLLIN, 0};
  const int timeoutMs = static_cast<int>(kFakeWaitLimit.count());
  // poll bounds the wait; a timeout or an error returns an invalid descriptor, which ends the
  // script loop.
  if (retryOnInterrupt([&] { return ::poll(&entry, 1, timeoutMs); }) <= 0) return UniqueFd();
  return UniqueFd(
      retryOnInterrupt([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
}

}  // namespace

bool FakePeer::receive(Frame* frame) {
  return channel_.receive(frame, deadlineAfter(kFakeWaitLimit)) == ReceiveResult::kGotFrame;
}

void FakePeer::send(const std::vector<uint8_t>& bytes) {
  EXPECT_EQ(channel_.send(bytes, deadlineAfter(kFakeWaitLimit)), kOk);
}

void FakePeer::sendWithDescriptors(const std::vector<uint8_t>& frame,
                                   const std::vector<int>& descriptors) {
  EXPECT_EQ(channel_.send(frame, {}, deadlineAfter(kFakeWaitLimit), descriptors), kOk);
}

uint32_t FakePeer::greet(int32_t status, uint32_t callTimeoutMs) {
  Frame hello;
  if (!expect(wire::FrameKind::kHello, &hello)) return 0;
  wire::PayloadReader reader(hello.payload.data(), hello.payload.size());
  uint32_t version = 0;
  EXPECT_TRUE(reader.u32(&version) && reader.atEnd());
  // Accepts either the client protocol version or the full one.
  EXPECT_TRUE(version == wire::kClientProtocolVersion || version == wire::kProtocolVersion)
      << version;
  greetedVersion_ = version;
  send(makeFrame(wire::FrameKind::kHelloReply, hello.header.serial,
                 [&](wire::FrameWriter& w) { w.i32(status).u32(callTimeoutMs); }));
  return hello.header.serial;
}

uint32_t FakePeer::greetAdvertising(uint32_t maxCallsInFlight, uint32_t features,
                                    uint32_t callTimeoutMs) {
  Frame hello;
  if (!expect(wire::FrameKind::kHello, &hello)) return 0;
  send(makeFrame(wire::FrameKind::kHelloReply, hello.header.serial, [&](wire::FrameWriter& w) {
    // Adds the cap and the feature bits after the timeout. Unlike greet() it does not read the
    // version, so greetedVersion() stays 0.
    w.i32(kOk).u32(callTimeoutMs).u32(maxCallsInFlight).u32(features);
  }));
  return hello.header.serial;
}

bool FakePeer::quietFor(std::chrono::milliseconds time) {
  Frame frame;
  // Only a passed deadline counts as quiet; a frame or a closed connection both give false.
  return channel_.receive(&frame, deadlineAfter(time)) == ReceiveResult::kDeadlinePassed;
}

bool FakePeer::expect(wire::FrameKind kind, Frame* frame) {
  if (!receive(frame)) {
    ADD_FAILURE() << "expected a frame of kind " << static_cast<int>(kind) << ", got none";
    return false;
  }
  EXPECT_EQ(frame->header.kind, kind);
  // EXPECT_EQ records the mismatch, while the return value lets the script stop.
  return frame->header.kind == kind;
}

FakeManager::FakeManager(Script script) : FakeManager(std::vector<Script>{std::move(script)}) {}

FakeManager::FakeManager(std::vector<Script> scripts) {
  char pattern[] = "/tmp/quorvel-fake-manager-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  directory_ = made != nullptr ? made : "";
  socketPath_ = directory_ + "/manager.sock";
  listener_ = listenAt(socketPath_);
  // The scripts are moved into the thread, which reads listener_ from this object until the loop
  // ends.
  thread_ = std::thread([this, runs = std::move(scripts)] {
    for (const Script& run : runs) {
      UniqueFd connection = acceptOne(listener_.get());
      if (!connection.valid()) break;
      FakePeer peer(std::move(connection));
      run(peer);
    }
    // Closing the listener after the last script makes later connects fail, as against a manager
    // that is gone.
    listener_.reset();
  });
}

// Joins first, so the thread has stopped using the socket before its file is unlinked.
FakeManager::~FakeManager() {
  join();
  ::unlink(socketPath_.c_str());
  ::rmdir(directory_.c_str());
}

void FakeManager::join() {
  // The joinable check makes a second join, such as the destructor's after an explicit one, do
  // nothing.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::testing

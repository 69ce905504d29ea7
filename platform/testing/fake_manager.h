// FakeManager: a stand-in service manager for unit tests of the client and
// service libraries. It listens on a socket in a temporary directory of its
// own, accepts one connection per script (in turn, one at a time), and runs
// the scripts on a thread of its own that plays the manager's side frame by
// frame, so a test can check every frame the library sends and answer with
// anything, well-formed or not. After the last connection it stops listening,
// so later connections are refused as by a manager that is gone. Every wait
// is bounded, so a broken library fails a test instead of hanging it. The
// destructor waits for the scripts and removes the directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testing/frame_builder.h"
#include "wire/frame_channel.h"
#include "wire/wire_format.h"

namespace quorvel::testing {

inline constexpr std::chrono::milliseconds kFakeWaitLimit{5000};

// The manager's end of one accepted connection.
class FakePeer {
 public:
  explicit FakePeer(UniqueFd socket) : channel_(std::move(socket)) {}

  // The next frame from the library; false when it closed the connection, sent
  // something that is not a frame, or sent nothing within kFakeWaitLimit.
  bool receive(Frame* frame);
  void send(const std::vector<uint8_t>& bytes);
  // Sends one whole frame with descriptors passed beside its first byte (the
  // caller keeps them).
  void sendWithDescriptors(const std::vector<uint8_t>& frame, const std::vector<int>& descriptors);
  // Receives the greeting and answers it with status and the call timeout.
  // Returns the greeting frame's serial (0 when none came).
  uint32_t greet(int32_t status = 0, uint32_t callTimeoutMs = 1000);
  // Receives one frame and expects it to be of kind; false otherwise.
  bool expect(wire::FrameKind kind, Frame* frame);
  // As greet(), for a manager that advertises its cap of calls in flight per
  // connection and the given wire::kFeature... bits.
  uint32_t greetAdvertising(uint32_t maxCallsInFlight, uint32_t features,
                            uint32_t callTimeoutMs = 1000);
  // True when the library sends nothing for the given time.
  bool quietFor(std::chrono::milliseconds time);
  // The protocol version greet() received; 0 before.
  uint32_t greetedVersion() const { return greetedVersion_; }

 private:
  FrameChannel channel_;
  uint32_t greetedVersion_ = 0;
};

class FakeManager {
 public:
  using Script = std::function<void(FakePeer&)>;

  // Starts listening and runs script on the first connection. With no
  // connection within kFakeWaitLimit the script does not run.
  explicit FakeManager(Script script);
  // Runs scripts[i] on the (i+1)th connection, each once the one before has
  // ended (closing its connection); stops at the first connection that does
  // not come within kFakeWaitLimit.
  explicit FakeManager(std::vector<Script> scripts);
  ~FakeManager();
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  const std::string& path() const { return socketPath_; }
  // Waits for the scripts to finish (their connections then close).
  void join();

 private:
  std::string directory_;
  std::string socketPath_;
  UniqueFd listener_;
  std::thread thread_;
};

}  // namespace quorvel::testing

#include "bench/restart_squat.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench/echo_service.h"
#include "bench/forked_child.h"
#include "bench/posix_io.h"
#include "bench/raw_frames.h"
#include "bench/stress_peers.h"
#include "tests/support/process_harness.h"
#include "wire/manager_socket.h"

namespace quorvel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using wire::FrameKind;

constexpr uid_t kSquatterUid = 65534;
constexpr milliseconds kSquatPause{5};
// Bounds the squatter even if nobody tells it to stop.
constexpr std::chrono::minutes kLongestSquat{3};
constexpr int kCheckPauseMs = 50;
// After the service is back, how long the squatter still gets to win.
constexpr int kLingerMs = 300;

// One connection of the squatter: asks for the name every kSquatPause until
// it holds it (then writes a byte to winFd), answers every call made to it
// with a refusal so that a caller learns at once whom it reached, and asks
// again if the name is taken from it. Returns when the connection ends, the
// stop descriptor is readable, or at `end`.
void squatOn(FrameChannel& channel, int stopFd, int winFd, Clock::time_point end) {
  const std::u16string name(kSquattedName,
                            kSquattedName + std::char_traits<char>::length(kSquattedName));
  const auto request = frameOf(FrameKind::kRegister, 2, [&](auto& w) { w.u64(7).string(name); });
  bool holding = false;
  Clock::time_point nextTry = Clock::now();
  while (Clock::now() < end) {
    if (!holding && Clock::now() >= nextTry) {
      if (channel.send(request, deadlineAfter(kStepTimeout)) != kOk) return;
      nextTry = Clock::now() + kSquatPause;
    }
    Frame frame;
    const ReceiveResult result = channel.receive(&frame, deadlineAfter(kSquatPause), stopFd);
    if (result == ReceiveResult::kDeadlinePassed) continue;
    if (result != ReceiveResult::kGotFrame) return;
    if (frame.header.kind == FrameKind::kRegisterReply && statusOf(frame) == kOk && !holding) {
      holding = true;
      const char byte = 1;
      (void)writeAll(winFd, &byte, 1);
    } else if (frame.header.kind == FrameKind::kNameLost) {
      holding = false;
    } else if (frame.header.kind == FrameKind::kTransaction) {
      const auto refusal = frameOf(FrameKind::kTransactionReply, frame.header.serial,
                                   [](auto& w) { w.i32(kPermissionDenied); });
      if (channel.send(refusal, deadlineAfter(kStepTimeout)) != kOk) return;
    }
  }
}

int runSquatter(const std::string& socketPath, int readyFd, int stopFd, int winFd) {
  if (!becomeUser(kSquatterUid)) return 2;
  ForkedChild::announceReady(readyFd);
  const Clock::time_point end = Clock::now() + kLongestSquat;
  while (Clock::now() < end && !waitReadable(stopFd, milliseconds(0))) {
    std::unique_ptr<FrameChannel> channel;
    ManagerGreeting greeting;
    if (openManagerChannel(socketPath.c_str(), 1, &channel, &greeting, stopFd,
                           wire::kProtocolVersion) == kOk) {
      squatOn(*channel, stopFd, winFd, end);
    } else {
      (void)waitReadable(stopFd, kSquatPause);  // no manager yet: try again shortly
    }
  }
  return 0;
}

// Bytes the squatter wrote since the last call: its wins meanwhile.
int winsSinceLastLook(int winReadFd) {
  int wins = 0;
  char bytes[64];
  ssize_t got = 0;
  while ((got = ::read(winReadFd, bytes, sizeof(bytes))) > 0) wins += static_cast<int>(got);
  return wins;
}

// Waits (bounded) until a call under the name reaches the echo service.
bool serviceAnswersWithin(const std::string& socketPath, int boundMs) {
  const Clock::time_point end = Clock::now() + milliseconds(boundMs);
  while (!callEchoOnce(socketPath, kSquattedName)) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(kCheckPauseMs));
  }
  return true;
}

struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
  bool open(int readFlags) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = UniqueFd(ends[0]);
    writeEnd = UniqueFd(ends[1]);
    return ::fcntl(ends[0], F_SETFL, readFlags) == 0;
  }
};

}  // namespace

SquatOutcome runRestartSquat(int restarts, int backBoundMs) {
  SquatOutcome outcome;
  tolvane::testing::PrivateServiceManager manager;
  Pipe stop;
  Pipe wins;
  if (!manager.started() || !stop.open(0) || !wins.open(O_NONBLOCK)) {
    outcome.note = "the service manager did not start";
    return outcome;
  }
  const std::string socketPath = manager.socketPath();
  ForkedChild service(
      [&](int readyFd) { return runReconnectingEcho(socketPath, kSquattedName, readyFd); });
  const int stopFd = stop.readEnd.get();
  const int winFd = wins.writeEnd.get();
  ForkedChild squatter(
      [&](int readyFd) { return runSquatter(socketPath, readyFd, stopFd, winFd); });
  wins.writeEnd.reset();
  if (!service.ready() || !squatter.ready() || !serviceAnswersWithin(socketPath, backBoundMs)) {
    outcome.note = "the service or the squatter did not start";
    return outcome;
  }
  const int wonBeforeRestart = winsSinceLastLook(wins.readEnd.get());
  for (int round = 0; round < restarts; ++round) {
    if (!manager.restart()) {
      outcome.note = "the service manager did not start again";
      break;
    }
    ++outcome.restarts;
    const bool back = serviceAnswersWithin(socketPath, backBoundMs);
    std::this_thread::sleep_for(milliseconds(kLingerMs));
    outcome.serviceBack += back ? 1 : 0;
    outcome.squatterWon += winsSinceLastLook(wins.readEnd.get()) > 0 ? 1 : 0;
  }
  const char byte = 1;
  (void)writeAll(stop.writeEnd.get(), &byte, 1);
  outcome.ran = outcome.restarts == restarts;
  if (wonBeforeRestart > 0) outcome.note = "the squatter took the name from a live service; ";
  outcome.note += "squatter won " + std::to_string(outcome.squatterWon) + " of " +
                  std::to_string(restarts) + ", service back " +
                  std::to_string(outcome.serviceBack) + " of " + std::to_string(restarts);
  outcome.passed = outcome.ran && wonBeforeRestart == 0 && outcome.squatterWon == 0 &&
                   outcome.serviceBack == restarts;
  return outcome;
}

}  // namespace quorvel::bench

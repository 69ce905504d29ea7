// tolvane list at its limits, run as a user would: the tool's peak memory
// while a real service answers every query with a token of about a
// megabyte, and the one-line failure with exit status 20 when the manager (a
// scripted stand-in here, so the listing can break off at a chosen frame)
// goes away or falls silent in the middle of a listing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/manager_connection.h"
#include "quorvel/client/call_batch.h"
#include "testing/fake_manager.h"
#include "tests/e2e/tool_expectations.h"
#include "tests/support/process_harness.h"
#include "tests/support/resident_memory.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

using quorvel::testing::FakeManager;
using quorvel::testing::FakePeer;
using quorvel::testing::makeFrame;
using quorvel::wire::FrameKind;

// What a measured run of the tool left behind.
struct MeasuredRun {
  int status = -1;           // the wait status; -1 when it had to be killed
  size_t outBytes = 0;       // bytes written to standard output
  size_t tokenUnits = 0;     // of those, the bytes 'x' (the large tokens' text)
  std::string head;          // the first bytes of standard output
  long peakResidentKiB = 0;  // the child's own peak resident size
};

// Runs the tool with QUORVEL_SERVICE_MANAGER=socket, reading its standard
// output as it comes, each read of at most readSize bytes followed by
// readPause (a slow but steady reader when that is not zero), and takes its
// peak resident size from wait4. Killed after timeout.
MeasuredRun runMeasured(const std::vector<std::string>& words, const std::string& socket,
                        milliseconds timeout, size_t readSize = 65536,
                        milliseconds readPause = milliseconds(0)) {
  MeasuredRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  const std::vector<std::string> line = toolLine(words);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::setenv("QUORVEL_SERVICE_MANAGER", socket.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& word : line) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  const auto deadline = Clock::now() + timeout;
  for (char buffer[65536];;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd entry = {pipeFds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t got = ::read(pipeFds[0], buffer, std::min(readSize, sizeof buffer));
    if (got <= 0) break;
    if (readPause.count() > 0) std::this_thread::sleep_for(readPause);
    const size_t count = static_cast<size_t>(got);
    if (run.head.size() < 64) run.head.append(buffer, std::min<size_t>(count, 64));
    run.outBytes += count;
    run.tokenUnits += static_cast<size_t>(std::count(buffer, buffer + count, 'x'));
  }
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  pid_t reaped = 0;
  while ((reaped = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < deadline) {
    ::usleep(10000);
  }
  if (reaped != pid) {
    ::kill(pid, SIGKILL);
    (void)::wait4(pid, &status, 0, &usage);
    return run;
  }
  run.status = status;
  run.peakResidentKiB = usage.ru_maxrss;
  return run;
}

std::string numbered(int number) {
  const std::string digits = std::to_string(number);
  return "big" + std::string(4 - digits.size(), '0') + digits;
}

// A test service serving the names big0000, big0001... whose interface
// token is tokenUnits times "x".
TestService largeTokens(PrivateServiceManager& manager, int count, size_t tokenUnits) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(numbered(i));
  return TestService(manager, names,
                     {"--token", "x", "--token-repeat", std::to_string(tokenUnits)});
}

// The peak a listing may reach: the reply budget, and the tool's own code and
// buffers (a few MiB).
constexpr long kAllowedPeakKiB = (quorvel::CallBatch::kReplyBudgetBytes >> 10) + 12 * 1024;

TEST(ToolListMemory, StaysWithinTheReplyBudgetWhateverTheTokensAddUpTo) {
  // 2000 replies of 24 kB, 48 MB in all, were the tool to keep every one.
  constexpr int kNames = 2000;
  constexpr size_t kTokenUnits = 12000;
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  const TestService large = largeTokens(manager, kNames, kTokenUnits);
  ASSERT_TRUE(large.started());

  const MeasuredRun run = runMeasured({"list"}, manager.socketPath(), milliseconds(60000));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  size_t expectedBytes = std::string("Found 2000 services:\n").size();
  for (int i = 0; i < kNames; ++i) {
    expectedBytes += std::to_string(i).size() + 1 + numbered(i).size() + 3 + kTokenUnits + 2;
  }
  EXPECT_EQ(run.head.substr(0, 30), "Found 2000 services:\n0\tbig0000");
  EXPECT_EQ(run.outBytes, expectedBytes) << "a token missing: was the tool dropped?";
  EXPECT_EQ(run.tokenUnits, kNames * kTokenUnits);
  if (kMemoryIsMeasurable) {
    EXPECT_LT(run.peakResidentKiB, kAllowedPeakKiB);
  }
  std::printf("peak resident size of tolvane list: %ld KiB\n", run.peakResidentKiB);
  EXPECT_EQ(manager.log().find("stopped reading"), std::string::npos) << manager.log();
}

TEST(ToolListMemory, ASlowButSteadyReaderGetsEveryMegabyteTokenAndIsNeverDropped) {
  // A batch opens its whole window when nothing has come back for 50 ms; an
  // address-sanitized service takes longer than that to make a megabyte, so
  // there the batch rightly takes it for slow, and its replies meet the
  // manager's bound. The optimised build judges the reader.
  if (!kMemoryIsMeasurable) GTEST_SKIP() << "the services are too slow to tell from hung ones";
  // Tokens as large as a reply holds, read at about 6 MB/s: the replies
  // arrive far faster than the tool can pass them on.
  constexpr int kNames = 48;
  constexpr size_t kTokenUnits = 500000;
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  const TestService large = largeTokens(manager, kNames, kTokenUnits);
  ASSERT_TRUE(large.started());

  const MeasuredRun run =
      runMeasured({"list"}, manager.socketPath(), milliseconds(60000), 16384, milliseconds(2));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_EQ(run.tokenUnits, kNames * kTokenUnits) << "a token missing or cut short";
  if (kMemoryIsMeasurable) {
    EXPECT_LT(run.peakResidentKiB, kAllowedPeakKiB);
  }
  const std::string log = manager.log();
  EXPECT_EQ(log.find("stopped reading"), std::string::npos) << log;
  EXPECT_EQ(log.find("withheld a reply"), std::string::npos) << log;
}

// The call timeout the stand-in manager advertises: the tool gives up on it
// this long plus the client's margin after its last request.
constexpr uint32_t kStandInCallTimeoutMs = 200;

// Greets the tool as a manager that lists names with their handles, then
// waits for its first listing request.
bool greetAndAwaitListing(FakePeer& peer, quorvel::Frame* request) {
  peer.greetAdvertising(64, quorvel::wire::kFeatureListHandles, kStandInCallTimeoutMs);
  return peer.expect(FrameKind::kListHandles, request);
}

// Answers request with one page holding name (handle 0: no object), with
// more to come.
void answerOnePageOfMore(FakePeer& peer, const quorvel::Frame& request,
                         const std::u16string& name) {
  peer.send(makeFrame(FrameKind::kListHandlesReply, request.header.serial,
                      [&](quorvel::wire::FrameWriter& w) {
                        w.i32(quorvel::kOk).u8(1).u32(1).string(quorvel::String16(name)).u64(0);
                      }));
}

struct BrokenListingCase {
  const char* what;
  FakeManager::Script manager;
  const char* reason;
};

TEST(ToolListFailure, SaysWhyOnOneLineAndExits20WhenTheListingBreaksOff) {
  const std::vector<BrokenListingCase> cases = {
      {"gone after the first page",
       [](FakePeer& peer) {
         quorvel::Frame request;
         if (greetAndAwaitListing(peer, &request)) answerOnePageOfMore(peer, request, u"alpha");
         (void)peer.expect(FrameKind::kListHandles, &request);
         // The script ends: the connection closes and nothing listens any more.
       },
       "dead object"},
      {"silent after the first page",
       [](FakePeer& peer) {
         quorvel::Frame request;
         if (greetAndAwaitListing(peer, &request)) answerOnePageOfMore(peer, request, u"alpha");
         (void)peer.expect(FrameKind::kListHandles, &request);
         (void)peer.quietFor(std::chrono::milliseconds(kStandInCallTimeoutMs) +
                             quorvel::kClientTimeoutMargin + milliseconds(3000));
       },
       "timed out"},
  };
  for (const BrokenListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager manager(c.manager);
    const CommandResult result = runCommand(
        toolLine({"list"}), {"QUORVEL_SERVICE_MANAGER=" + manager.path()}, milliseconds(30000));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("tolvane: Unable to list services: ") + c.reason + "\n");
    EXPECT_EQ(result.exitCode, 20);
  }
}

}  // namespace
}  // namespace tolvane::testing

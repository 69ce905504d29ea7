/*
 * Tests runClientProcesses with a fake client whose calls all succeed or all fail. The tests check
 * that reports come from distinct child processes, that a failure at any stage yields nullopt, and
 * that a hanging child is given up after the timeout.
 */
#include "bench/dbus_compare/client_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace quorvel::bench {
namespace {

using std::chrono::milliseconds;

// A client that answers every call at once, or refuses them all.
class FakeEchoClient : public EchoClient {
 public:
  // `answers` fixes every call's result, so connectsTo(false) already fails at the warm-up
  // callSmall, before any ready byte.
  explicit FakeEchoClient(bool answers) : answers_(answers) {}
  bool callSmall() override { return answers_; }
  bool callBytes(const std::vector<uint8_t>& /*payload*/) override { return answers_; }
  bool callPipelined(size_t /*count*/, size_t /*window*/) override { return answers_; }

 private:
  bool answers_;
};

ClientFactory connectsTo(bool answers) {
  return [answers] { return std::make_unique<FakeEchoClient>(answers); };
}

// Each child's pid as the report's first value, so distinct values prove distinct processes; a pid
// fits exactly in a double.
ClientReport reportPid(EchoClient& /*client*/) {
  return {true, static_cast<double>(::getpid()), 0};
}

TEST(ClientProcesses, EachProcessReportsFromItsOwnProcess) {
  const auto reports = runClientProcesses(4, connectsTo(true), reportPid, milliseconds(10000));
  ASSERT_TRUE(reports.has_value());
  ASSERT_EQ(reports->size(), 4u);
  for (size_t i = 0; i < reports->size(); ++i) {
    // Also differs from the test's own pid, so no report was produced in the parent process.
    EXPECT_NE((*reports)[i].first, static_cast<double>(::getpid()));
    for (size_t j = 0; j < i; ++j) EXPECT_NE((*reports)[i].first, (*reports)[j].first);
  }
}

// Each case fails at a different stage: the factory returns null, the warm-up call fails, the
// report has ok false, or the child exits without a report so its pipe reaches end of file.
TEST(ClientProcesses, AnyFailureFailsTheMeasurement) {
  struct Case {
    const char* what;
    ClientFactory connect;
    TimedPart timedPart;
  };
  const std::vector<Case> cases = {
      {"no connection", [] { return std::unique_ptr<EchoClient>(); }, reportPid},
      {"the warm-up call fails", connectsTo(false), reportPid},
      {"the timed part fails", connectsTo(true), [](EchoClient&) { return ClientReport{}; }},
      {"the process dies", connectsTo(true), [](EchoClient&) -> ClientReport { _exit(3); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(runClientProcesses(2, c.connect, c.timedPart, milliseconds(10000)).has_value())
        << c.what;
  }
}

// A one-client run whose timed part never returns, given a 200 ms timeout.
TEST(ClientProcesses, AHungClientIsGivenUpAfterTheTimeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto reports = runClientProcesses(
      1, connectsTo(true),
      [](EchoClient&) -> ClientReport {
        // pause() returns only after a signal handler runs, so only the parent's timeout and the
        // stop that follows end this child.
        for (;;) ::pause();
      },
      milliseconds(200));
  // Nullopt is expected because no report arrived within the 200 ms.
  EXPECT_FALSE(reports.has_value());
  // The hung process was stopped (SIGTERM ends it) rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quorvel::bench

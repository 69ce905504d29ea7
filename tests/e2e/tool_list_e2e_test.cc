// tolvane list against services that answer the interface query late or
// never: the order of the lines whatever order the answers come in, hung
// services' waits overlapping instead of adding up, and the line of the
// service being waited on already on screen (read from a pipe while the tool
// still runs); and a token full of terminal controls printed escaped.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/tool_expectations.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The manager's call timeout in the tests that time hung services: short, so
// a test waits little, and far above what answering takes on a loaded machine.
constexpr milliseconds kShortCallTimeout{1500};

std::string numbered(const std::string& prefix, int number) {
  const std::string digits = std::to_string(number);
  return prefix + std::string(3 - digits.size(), '0') + digits;
}

std::vector<std::string> names(const std::string& prefix, int count) {
  std::vector<std::string> result;
  for (int i = 0; i < count; ++i) result.push_back(numbered(prefix, i));
  return result;
}

// The listing of names (already in the manager's order), each with its token.
std::string listing(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string text = "Found " + std::to_string(lines.size()) + " services:\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    text += std::to_string(i) + "\t" + lines[i].first + ": [" + lines[i].second + "]\n";
  }
  return text;
}

class ToolList : public ::testing::Test {
 protected:
  explicit ToolList(std::vector<std::string> managerArgs = {}) : manager_(managerArgs) {}
  void SetUp() override { ASSERT_TRUE(manager_.started()) << manager_.log(); }

  // Runs tolvane list; *took gets how long it ran.
  CommandResult list(milliseconds* took = nullptr) {
    const auto start = Clock::now();
    CommandResult result = runCommand(toolLine({"list"}), manager_.env());
    if (took != nullptr) *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return result;
  }

  PrivateServiceManager manager_;
};

TEST_F(ToolList, PrintsTheManagersOrderWhenLaterServicesAnswerFirst) {
  TestService slow(manager_, {"a1", "a2"}, {"--query-delay-ms", "300", "--token", "demo.ISlow"});
  TestService fast(manager_, {"b1", "b2", "b3"});
  ASSERT_TRUE(slow.started() && fast.started());
  const CommandResult result = list();
  EXPECT_EQ(result.out, listing({{"a1", "demo.ISlow"},
                                 {"a2", "demo.ISlow"},
                                 {"b1", "quorvel.test.ITest"},
                                 {"b2", "quorvel.test.ITest"},
                                 {"b3", "quorvel.test.ITest"}}));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  // One interface query per name, and nothing else.
  EXPECT_EQ(slow.transactions(), (std::vector<std::string>{std::string("a1") + kQueryLogSuffix,
                                                           std::string("a2") + kQueryLogSuffix}));
  EXPECT_EQ(fast.transactions().size(), 3u);
}

class ToolListWithShortTimeout : public ToolList {
 protected:
  ToolListWithShortTimeout()
      : ToolList({"--call-timeout-ms", std::to_string(kShortCallTimeout.count())}) {}
};

TEST_F(ToolListWithShortTimeout, WaitsOneCallTimeoutForSeveralHungServices) {
  TestService first(manager_, {"hung-a"}, {"--hang-query"});
  TestService healthy(manager_, names("n", 100));
  TestService second(manager_, {"hung-b", "hung-c"}, {"--hang-query"});
  TestService third(manager_, {"x-hung"}, {"--hang-query"});
  ASSERT_TRUE(first.started() && healthy.started() && second.started() && third.started());
  milliseconds took{0};
  const CommandResult result = list(&took);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"hung-a", ""}, {"hung-b", ""}, {"hung-c", ""}};
  for (const std::string& name : names("n", 100)) expected.emplace_back(name, "quorvel.test.ITest");
  expected.emplace_back("x-hung", "");
  EXPECT_EQ(result.out, listing(expected));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(took, kShortCallTimeout + milliseconds(1000));
}

TEST_F(ToolListWithShortTimeout, WaitsOneCallTimeoutPerWindowForAPeerOfHungNames) {
  // 300 names: two windows of the default 256, where one each would be
  // 300 call timeouts.
  TestService hung(manager_, names("h", 300), {"--hang-query"});
  ASSERT_TRUE(hung.started());
  milliseconds took{0};
  const CommandResult result = list(&took);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const std::string& name : names("h", 300)) expected.emplace_back(name, "");
  EXPECT_EQ(result.out, listing(expected));
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_LT(took, 2 * kShortCallTimeout + milliseconds(1000));
}

// The read end of a named pipe, opened before the writer so the writer's
// open does not block.
class PipeReader {
 public:
  explicit PipeReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~PipeReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool valid() const { return fd_ >= 0; }
  const std::string& text() const { return text_; }

  // Reads until the text received so far is at least `wanted` long or the
  // writer closed, for at most timeout.
  void readUntilLength(size_t wanted, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (text_.size() < wanted && Clock::now() < deadline) {
      pollfd entry = {fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (::poll(&entry, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got == 0) return;  // every writer closed
      if (got > 0) text_.append(buffer, static_cast<size_t>(got));
    }
  }

 private:
  int fd_ = -1;
  std::string text_;
};

TEST_F(ToolList, ShowsTheLineOfTheServiceItWaitsOnAndEndsItWhenTheServiceDies) {
  TestService first(manager_, {"a"});
  TestService hung(manager_, {"b"}, {"--hang-query"});
  TestService last(manager_, {"c"});
  ASSERT_TRUE(first.started() && hung.started() && last.started());
  TempDir dir;
  PipeReader screen(dir.file("screen"));
  ASSERT_TRUE(screen.valid());
  ChildProcess tool(toolLine({"list"}), manager_.env(), dir.file("screen"));

  // The manager's call timeout is 25 s: the tool is still waiting on "b".
  const std::string waiting = "Found 3 services:\n0\ta: [quorvel.test.ITest]\n1\tb: [";
  screen.readUntilLength(waiting.size(), milliseconds(10000));
  EXPECT_EQ(screen.text(), waiting);
  EXPECT_EQ(tool.wait(milliseconds(0)), -1) << "the tool ended instead of waiting";

  // A service that dies while queried ends its wait at once.
  hung.kill();
  const std::string rest = "]\n2\tc: [quorvel.test.ITest]\n";
  screen.readUntilLength(waiting.size() + rest.size() + 1, milliseconds(10000));
  EXPECT_EQ(screen.text(), waiting + rest);
  const int status = tool.wait(milliseconds(10000));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ToolList, PrintsAHostileTokenEscapedOnItsOwnLine) {
  // Clear screen, window title and colour, then a line that would pass for
  // another entry, and a right-to-left override.
  const std::string token =
      "demo\x1b[2J\x1b]0;owned\x07\x1b[31m\n99\tfake: [x]\xe2\x80\xae"
      "end";
  TestService hostile(manager_, {"hostile"}, {"--token", token});
  TestService plain(manager_, {"plain"}, {"--token", "a\\b\"c"});
  ASSERT_TRUE(hostile.started() && plain.started());
  const CommandResult result = list();
  EXPECT_EQ(result.out, listing({{"hostile",
                                  "demo\\u001b[2J\\u001b]0;owned\\u0007\\u001b[31m\\n99\\tfake: "
                                  "[x]\\u202eend"},
                                 {"plain", "a\\b\"c"}}));
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace tolvane::testing

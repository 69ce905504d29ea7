// Who owns a name, across real processes and users: quorvel-test-service of
// one user holds a name; services of the same and of another user cannot take
// it by registering it, a --replace of the same user can; the former owner
// logs the loss and exits, calls reach the new owner, and the name is free
// once its owner is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/manager_log.h"
#include "tests/support/process_harness.h"

namespace tolvane::testing {
namespace {

constexpr uid_t kServiceUser = 65534;
constexpr uid_t kOtherUser = 65533;

class NameOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run services as other users";
    ASSERT_TRUE(manager_.started()) << manager_.log();
    // The services' users must reach the socket and write their files here.
    ASSERT_EQ(::chmod(manager_.dir().path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  }

  // quorvel-test-service as uid, with the manager's socket and the words given.
  std::vector<std::string> serviceAs(uid_t uid, const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {testServicePath(), "--socket", manager_.socketPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return tolvane::testing::asUser(uid, std::move(argv));
  }

  // A service of uid serving `weather` in the foreground, its log lines in
  // NAME.err and its transactions in NAME.log; started once its pid file is
  // there (so the name is registered).
  std::unique_ptr<ChildProcess> startWeather(uid_t uid, const std::string& name,
                                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> words = {"--pid-file", dir_.file(name + ".pid"), "--log",
                                      dir_.file(name + ".log")};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("weather");
    auto child = std::make_unique<ChildProcess>(serviceAs(uid, words), EnvChanges{},
                                                dir_.file(name + ".err"));
    const bool registered =
        waitUntil([&] { return ::access(dir_.file(name + ".pid").c_str(), F_OK) == 0; });
    EXPECT_TRUE(registered) << readFile(dir_.file(name + ".err"));
    return registered ? std::move(child) : nullptr;
  }

  CommandResult tool(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return runCommand(argv, manager_.env());
  }

  PrivateServiceManager manager_;
  TempDir dir_;
};

TEST_F(NameOwnership, OnlyAnExplicitReplacementOfTheSameUserTakesALiveName) {
  const std::unique_ptr<ChildProcess> first = startWeather(kServiceUser, "first");
  ASSERT_NE(first, nullptr);
  for (const uid_t intruder : {kServiceUser, kOtherUser}) {
    SCOPED_TRACE(intruder);
    const CommandResult refused = runCommand(serviceAs(intruder, {"weather"}));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err,
              "quorvel-test-service: error: cannot register 'weather': permission denied\n");
  }
  const CommandResult stranger = runCommand(serviceAs(kOtherUser, {"--replace", "weather"}));
  EXPECT_EQ(stranger.exitCode, 1);
  EXPECT_EQ(stranger.err,
            "quorvel-test-service: error: cannot register 'weather': permission denied\n");

  const std::unique_ptr<ChildProcess> second = startWeather(kServiceUser, "second", {"--replace"});
  ASSERT_NE(second, nullptr);
  const int firstStatus = first->wait();
  EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 1) << firstStatus;
  EXPECT_EQ(readFile(dir_.file("first.err")),
            "quorvel-test-service: error: lost the name 'weather': permission denied\n"
            "quorvel-test-service: error: no name left to serve\n");
  EXPECT_TRUE(contains(manager_.log(), std::string(kInfo) + "registered \"weather\" (pid " +
                                           std::to_string(second->pid()) +
                                           ", uid 65534), replacing pid " +
                                           std::to_string(first->pid()) + ", uid 65534\n"));

  const CommandResult call = tool({"call", "weather", "3", "i32", "7"});
  EXPECT_EQ(call.exitCode, 0) << call.err;
  EXPECT_EQ(call.out, "Result: Parcel(i32 7)\n");
  EXPECT_EQ(readLines(dir_.file("first.log")), std::vector<std::string>{});
  EXPECT_EQ(readLines(dir_.file("second.log")).size(), 2u);  // the interface query and the call

  second->signal(SIGKILL);
  second->wait();
  EXPECT_TRUE(waitUntil([&] {
    return tool({"check", "weather"}).out == "Service weather: not found\n";
  }));
  const std::unique_ptr<ChildProcess> third = startWeather(kOtherUser, "third");
  EXPECT_NE(third, nullptr) << "the name was not free once its owner was gone";
}

}  // namespace
}  // namespace tolvane::testing

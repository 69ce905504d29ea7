// What a service learns about who calls it, across real processes and users:
// tolvane run as root and as another uid against a private manager, the
// test service's log naming each caller, and the settings sample service
// refusing writes from users other than root and its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process_harness.h"

namespace {

using tolvane::testing::CommandResult;
using tolvane::testing::DaemonizedProcess;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;

constexpr uid_t kOtherUser = 65534;

class CallerIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    ASSERT_TRUE(manager_.started()) << manager_.log();
    // Let the other user reach the manager's socket.
    ASSERT_EQ(::chmod(manager_.dir().path().c_str(), 0755), 0);
  }

  // Runs tolvane with words as uid; the first output line is the tool's pid
  // (the shell prints its own, then becomes the tool).
  CommandResult toolAs(uid_t uid, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "echo $$; exec \"$0\" \"$@\"",
                                     tolvane::testing::toolPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    return tolvane::testing::runCommand(tolvane::testing::asUser(uid, std::move(argv)),
                                        manager_.env());
  }

  static std::string pidLine(const CommandResult& result) {
    return result.out.substr(0, result.out.find('\n'));
  }

  PrivateServiceManager manager_;
};

TEST_F(CallerIdentity, TheServiceSeesEachCallersUidAndPid) {
  TestService service(manager_, {"alpha"});
  ASSERT_TRUE(service.started());
  const CommandResult asRoot = toolAs(0, {"call", "alpha", "3", "i32", "7"});
  const CommandResult asOther = toolAs(kOtherUser, {"call", "alpha", "3", "i32", "8"});
  ASSERT_EQ(asRoot.exitCode, 0) << asRoot.err;
  ASSERT_EQ(asOther.exitCode, 0) << asOther.err;
  // Each call is preceded by the tool's interface query, from the same caller.
  const std::string root = " uid=0 pid=" + pidLine(asRoot) + " ";
  const std::string other = " uid=65534 pid=" + pidLine(asOther) + " ";
  EXPECT_EQ(service.transactionsWithCallers(),
            (std::vector<std::string>{
                "alpha code=1598968902 flags=0" + root + "Parcel()",
                "alpha code=3 flags=0" + root + "Parcel(token \"quorvel.test.ITest\", i32 7)",
                "alpha code=1598968902 flags=0" + other + "Parcel()",
                "alpha code=3 flags=0" + other + "Parcel(token \"quorvel.test.ITest\", i32 8)",
            }));
}

TEST_F(CallerIdentity, SettingsRefusesWritesFromAnotherUserAndTakesThemFromRoot) {
  DaemonizedProcess samples(manager_, tolvane::testing::sampleServicesPath(), {});
  ASSERT_TRUE(samples.started()) << samples.launchError();
  const CommandResult refused =
      toolAs(kOtherUser, {"call", "settings", "2", "s16", "admin.password", "s16", "nobody"});
  EXPECT_EQ(refused.exitCode, 10);
  EXPECT_EQ(refused.out, pidLine(refused) + "\nResult: Parcel()\n");
  EXPECT_EQ(refused.err, "tolvane: Transaction failed: permission denied (-1)\n");

  const CommandResult read = toolAs(kOtherUser, {"call", "settings", "1", "s16", "admin.password"});
  EXPECT_EQ(read.exitCode, 10);  // not found: the refused put stored nothing
  EXPECT_EQ(read.err, "tolvane: Transaction failed: no such name (-2)\n");

  const CommandResult accepted =
      toolAs(0, {"call", "settings", "2", "s16", "admin.password", "s16", "root"});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  const CommandResult readBack =
      toolAs(kOtherUser, {"call", "settings", "1", "s16", "admin.password"});
  EXPECT_EQ(readBack.exitCode, 0) << readBack.err;
  EXPECT_EQ(readBack.out, pidLine(readBack) + "\nResult: Parcel(s16 \"root\")\n");
}

}  // namespace

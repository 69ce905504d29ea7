/*
 * Checks policyFileIsTrusted against files in fresh temporary directories under /tmp: a table of
 * modes and owners, run only as root since it changes ownership, and a symbolic link from a
 * private directory into a world-writable one. The walk up from each file also covers /tmp and /,
 * so the expected successes rely on those passing too.
 */
#include "service_manager/policy_file_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::manager {
namespace {

// Serves as the daemon's uid in the table, so a file given to it counts as the daemon's own.
constexpr uid_t kOtherUid = 65534;

// A private directory with a policy file in it; removed with everything in it.
class PolicyDirectory {
 public:
  PolicyDirectory() {
    char pattern[] = "/tmp/policy-trust-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // The file is written and then set to 0644, so its mode does not depend on the umask.
    std::ofstream(file()) << "# rules\n";
    ::chmod(file().c_str(), 0644);
  }
  ~PolicyDirectory() { std::filesystem::remove_all(root_); }
  PolicyDirectory(const PolicyDirectory&) = delete;
  PolicyDirectory& operator=(const PolicyDirectory&) = delete;

  std::string root() const { return root_; }
  std::string file() const { return root_ + "/policy.toml"; }

 private:
  std::string root_;
};

struct Case {
  const char* what;
  mode_t fileMode;
  mode_t directoryMode;
  uid_t fileOwner;
  const char* refusal;  // the end of the error, or nullptr when trusted
};

TEST(PolicyFileTrust, TakesOnlyAFileThatOnlyRootOrTheDaemonCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const Case cases[] = {
      {"root's, read-only to others", 0644, 0755, 0, nullptr},
      {"the daemon's own", 0600, 0700, kOtherUid, nullptr},
      {"in a sticky directory open to all", 0644, 01777, 0, nullptr},
      {"writable by all", 0666, 0755, 0, "refused: writable by others (mode 0666)"},
      {"writable by its group", 0664, 0755, 0, "refused: writable by others (mode 0664)"},
      {"another user's", 0644, 0755, 1234,
       "refused: owned by uid 1234, not root or the daemon's user"},
      {"in a directory open to all", 0644, 0777, 0, "is writable by others (mode 0777)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    PolicyDirectory directory;
    ASSERT_EQ(::chmod(directory.root().c_str(), test.directoryMode), 0);
    ASSERT_EQ(::chmod(directory.file().c_str(), test.fileMode), 0);
    ASSERT_EQ(::chown(directory.file().c_str(), test.fileOwner, 0), 0);
    struct stat file {};
    ASSERT_EQ(::stat(directory.file().c_str(), &file), 0);
    std::string error;
    const bool trusted = policyFileIsTrusted(directory.file(), file, kOtherUid, &error);
    if (test.refusal == nullptr) {
      EXPECT_TRUE(trusted) << error;
    } else {
      EXPECT_FALSE(trusted);
      // Every refusal must begin with the path as passed; the case's text need only appear
      // somewhere after it.
      EXPECT_EQ(error.rfind(directory.file() + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(test.refusal), std::string::npos) << error;
    }
  }
}

TEST(PolicyFileTrust, JudgesTheDirectoryALinkLeadsTo) {
  PolicyDirectory trusted;
  PolicyDirectory open;
  ASSERT_EQ(::chmod(open.root().c_str(), 0777), 0);
  const std::string link = trusted.root() + "/linked.toml";
  // The link lives in a 0700 directory made by mkdtemp but names a file in the 0777 one; stat
  // follows the link and the daemon uid is the caller's own, so only the walk above the resolved
  // path can refuse.
  ASSERT_EQ(::symlink(open.file().c_str(), link.c_str()), 0);
  struct stat file {};
  ASSERT_EQ(::stat(link.c_str(), &file), 0);
  std::string error;
  EXPECT_FALSE(policyFileIsTrusted(link, file, ::geteuid(), &error));
  EXPECT_NE(error.find("directory " + open.root() + " is writable by others"), std::string::npos)
      << error;
}

}  // namespace
}  // namespace quorvel::manager

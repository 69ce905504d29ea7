/*
 * Checks where useDetachedLog sends output. Three cases cover a listening logger, no socket file,
 * and a socket file with nothing bound behind it; a last test uses a fallback path that is a
 * symbolic link. Each case gets a fresh temporary directory, and lstat reads the modes of whatever
 * the fallback created.
 */
#include "service_manager/detached_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace quorvel::manager {
namespace {

using testing::TempDir;

// A datagram socket bound at path; closed, it is the file a dead logger leaves.
UniqueFd bindDatagramSocket(const std::string& path) {
  // Binding creates the socket file at path; while fd stays open, connect to it succeeds.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// lstat reports a symbolic link itself rather than its target; the mask keeps permission and
// special bits only.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;  // 0: none
}

TEST(DetachedLog, UsesTheSystemLogWhenALoggerListensElseTheFallbackFile) {
  struct Case {
    const char* what;
    bool logger;     // a logger listens at the system log's path
    bool staleFile;  // a socket file is there, nobody behind it
    DetachedLog expected;
  };
  const Case cases[] = {
      {"a logger listens", true, false, DetachedLog::kSystemLog},
      {"no socket file", false, false, DetachedLog::kFallbackFile},
      {"the logger died", false, true, DetachedLog::kFallbackFile},
  };
  // Umask 022 strips nothing from 0750 or 0640, so the modes checked are the ones the daemon asks
  // for; the old mask is restored at the end.
  const mode_t saved = ::umask(022);  // the modes below are the daemon's, under the usual umask
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir dir;
    const std::string systemLog = dir.file("log");
    UniqueFd logger;
    if (test.logger || test.staleFile) logger = bindDatagramSocket(systemLog);
    // Closing the socket leaves its file behind, so connecting to it is refused.
    if (test.staleFile) logger.reset();
    const std::string fallback = dir.file("quorvel/manager.log");
    ProgramLog output("quorvel-service-manager");
    std::string error;
    EXPECT_EQ(useDetachedLog(output, systemLog, fallback, &error), test.expected) << error;
    if (test.expected == DetachedLog::kSystemLog) {
      // Logging to the system log creates no fallback directory.
      EXPECT_EQ(modeOf(dir.file("quorvel")), 0u);
      continue;
    }
    EXPECT_EQ(modeOf(dir.file("quorvel")), 0750u);
    EXPECT_EQ(modeOf(fallback), 0640u);
  }
  ::umask(saved);
}

TEST(DetachedLog, RefusesAFallbackFileThatIsASymbolicLink) {
  TempDir dir;
  const std::string fallback = dir.file("manager.log");
  // The link points at a file that does not exist; the last check shows it was not created through
  // the link.
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), fallback.c_str()), 0);
  ProgramLog output("quorvel-service-manager");
  std::string error;
  EXPECT_EQ(useDetachedLog(output, dir.file("log"), fallback, &error), DetachedLog::kNone);
  EXPECT_EQ(error, "no system log at " + dir.file("log") + ", and cannot open the log file " +
                       fallback + ": it is a symbolic link; name one with --log-file");
  EXPECT_EQ(modeOf(dir.file("elsewhere")), 0u);
}

}  // namespace
}  // namespace quorvel::manager

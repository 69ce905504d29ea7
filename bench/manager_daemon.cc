#include "bench/manager_daemon.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "bench/launched_daemon.h"
#include "bench/posix_io.h"

namespace quorvel::bench {
namespace {

std::string makeTemporaryDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ManagerDaemon::ManagerDaemon(const std::vector<std::string>& extraArgs)
    : directory_(makeTemporaryDirectory()) {
  if (directory_.empty()) return;
  // Other users reach the socket too (the stress program's callers and
  // attackers run as other users); mkdtemp made the directory private.
  ::chmod(directory_.c_str(), 0755);
  socketPath_ = directory_ + "/manager.sock";
  argv_ = {QUORVEL_BENCH_MANAGER_PROGRAM, "--socket", socketPath_};
  argv_.insert(argv_.end(), extraArgs.begin(), extraArgs.end());
  pid_ = launchDaemon(argv_, directory_, "manager");
}

bool ManagerDaemon::killAndRestart() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  // Not our child (it detached), so nothing reaps it; waitForExit watches a pidfd.
  if (!waitForExit(pid_, std::chrono::milliseconds(3000))) return false;
  pid_ = launchDaemon(argv_, directory_, "manager");
  return pid_ > 0;
}

ManagerDaemon::~ManagerDaemon() {
  stopProcess(pid_);
  if (directory_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string ManagerDaemon::log() const { return readWholeFile(directory_ + "/manager.log"); }

}  // namespace quorvel::bench

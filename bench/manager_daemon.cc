#include "bench/manager_daemon.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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

// Runs argv with standard input from /dev/null and both output streams
// appended to logPath; returns the child's pid, or -1.
pid_t spawnLogged(std::vector<std::string> argv, const std::string& logPath) {
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!in.valid() || !log.valid()) return -1;
  std::vector<char*> words;
  for (std::string& word : argv) words.push_back(word.data());
  words.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.get(), 0);
    ::dup2(log.get(), 1);
    ::dup2(log.get(), 2);
    ::close_range(3, ~0U, 0);
    ::execv(words[0], words.data());
    _exit(127);
  }
  return pid;
}

pid_t readPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

}  // namespace

ManagerDaemon::ManagerDaemon() : directory_(makeTemporaryDirectory()) {
  if (directory_.empty()) return;
  socketPath_ = directory_ + "/manager.sock";
  const std::string pidFile = directory_ + "/manager.pid";
  const pid_t launcher = spawnLogged(
      {QUORVEL_BENCH_MANAGER_PROGRAM, "--socket", socketPath_, "--daemon", "--pid-file", pidFile},
      directory_ + "/manager.log");
  if (launcher < 0) return;
  int status = 0;
  // The launcher exits once the detached daemon is ready to serve.
  if (!waitForExit(launcher, std::chrono::milliseconds(10000), &status)) {
    stopProcess(launcher);
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) pid_ = readPidFile(pidFile);
}

ManagerDaemon::~ManagerDaemon() {
  stopProcess(pid_);
  if (directory_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string ManagerDaemon::log() const { return readWholeFile(directory_ + "/manager.log"); }

}  // namespace quorvel::bench

#include "bench/tool_runs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bench/posix_io.h"

namespace quorvel::bench {
namespace {

constexpr std::chrono::milliseconds kRunLimit{60000};

// The environment of this process with the entry extra (NAME=VALUE) added
// or replacing one of the same name; built before fork, as the child may
// only exec.
std::vector<std::string> environmentWith(const std::string& extra) {
  std::vector<std::string> entries;
  const std::string prefix = extra.substr(0, extra.find('=') + 1);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (prefix.empty() || std::string(*entry).rfind(prefix, 0) != 0) entries.emplace_back(*entry);
  }
  if (!extra.empty()) entries.push_back(extra);
  return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs argv with standard input from /dev/null, standard output to out and
// standard error to err, the environment extended by extraEnv; returns the
// child's pid, or -1.
pid_t spawn(std::vector<std::string> argv, int out, int err, const std::string& extraEnv) {
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return -1;
  std::vector<std::string> environment = environmentWith(extraEnv);
  const std::vector<char*> words = pointersTo(argv);
  const std::vector<char*> variables = pointersTo(environment);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in.get(), 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close_range(3, ~0U, 0);
    ::execve(words[0], words.data(), variables.data());
    _exit(127);
  }
  return pid;
}

bool exitedCleanly(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!waitForExit(pid, limit, &status)) {
    stopProcess(pid);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool runToCompletion(const std::vector<std::string>& argv, const std::string& socketPath,
                     const std::string& outputPath) {
  UniqueFd out(::open(outputPath.empty() ? "/dev/null" : outputPath.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd err(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!out.valid() || !err.valid()) return false;
  const pid_t pid = spawn(argv, out.get(), err.get(), "QUORVEL_SERVICE_MANAGER=" + socketPath);
  return pid > 0 && exitedCleanly(pid, kRunLimit);
}

}  // namespace quorvel::bench

// quorvel-service-manager: reads the options, takes the socket, optionally
// detaches, and runs the event loop until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wire/unique_fd.h"
#include "service_manager/daemon_log.h"
#include "service_manager/daemon_options.h"
#include "service_manager/event_loop.h"
#include "service_manager/listening_socket.h"
#include "program_support/background_start.h"
#include "program_support/standard_streams.h"

namespace quorvel::manager {
namespace {

// Descriptors beyond the peers: listening socket, epoll, signalfd, the
// spare, the standard streams, and some slack.
constexpr rlim_t kDescriptorsBesidesPeers = 32;

// startInBackground() moves to "/", so relative paths are fixed first.
std::string absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  char directory[4096];
  if (::getcwd(directory, sizeof(directory)) == nullptr) return path;
  return std::string(directory) + "/" + path;
}

// Each peer costs a descriptor: let the soft limit grow toward the hard one.
void raiseDescriptorLimit(size_t maxConnections, DaemonLog& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(maxConnections) + kDescriptorsBesidesPeers;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
    log.line("descriptor limit " + std::to_string(limit.rlim_cur) + " is below what " +
             std::to_string(maxConnections) + " connections need");
  }
}

// SIGTERM and SIGINT arrive on a descriptor the loop watches, so stopping is
// one more event instead of a handler racing the loop.
UniqueFd openStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (::sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) return UniqueFd();
  return UniqueFd(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
}

const char* signalName(int signalNumber) {
  return signalNumber == SIGINT ? "SIGINT" : signalNumber == SIGTERM ? "SIGTERM" : "a signal";
}

int serve(const DaemonOptions& options) {
  DaemonLog log(options.verbose);
  // A peer that vanishes mid-write must cost an error, not the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit(options.maxConnections, log);
  const UniqueFd stopSignals = openStopSignals();
  if (!stopSignals.valid()) {
    log.line(std::string("cannot watch for stop signals: ") + std::strerror(errno));
    return 1;
  }
  std::string error;
  const std::unique_ptr<ListeningSocket> socket = ListeningSocket::open(options.socketPath, &error);
  if (socket == nullptr) {
    log.line(error);
    return 1;
  }
  DispatcherLimits dispatcherLimits;
  dispatcherLimits.calls.callTimeout = std::chrono::milliseconds(options.callTimeoutMs);
  dispatcherLimits.maxNamesPerConnection = options.maxNamesPerConnection;
  dispatcherLimits.maxNames = options.maxNames;
  LoopLimits loopLimits;
  loopLimits.maxConnections = options.maxConnections;
  EventLoop loop(socket->fd(), stopSignals.get(), loopLimits, dispatcherLimits, log);
  log.line("listening on " + socket->path() + " (pid " + std::to_string(::getpid()) + ")");
  if (announceReady(options.pidFile.empty() ? nullptr : options.pidFile.c_str()) != kOk) {
    log.line("cannot write the pid file " + options.pidFile);
    return 1;
  }
  const int stoppedBy = loop.run();
  if (stoppedBy < 0) return 1;
  log.line(std::string("stopping on ") + signalName(stoppedBy) + ", removing " + socket->path());
  return 0;
}

}  // namespace
}  // namespace quorvel::manager

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::manager;
  DaemonOptions options;
  std::string error;
  switch (
      parseDaemonOptions(argc, argv, std::getenv(kSocketEnvironmentVariable), &options, &error)) {
    case OptionsVerdict::kShowHelp:
      std::fputs(daemonUsage(), stdout);
      return 0;
    case OptionsVerdict::kBadUsage:
      std::fprintf(stderr, "%.*s%s (see --help)\n", static_cast<int>(kLogPrefix.size()),
                   kLogPrefix.data(), error.c_str());
      return 2;
    case OptionsVerdict::kRun:
      break;
  }
  options.socketPath = absolute(options.socketPath);
  options.pidFile = absolute(options.pidFile);
  quorvel::startInBackground(options.detach);
  return serve(options);
}

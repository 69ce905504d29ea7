// quorvel-service-manager: reads the options, takes the socket (its own, or
// the one systemd passes in), optionally detaches, and runs the event loop
// until a stop signal.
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
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "program_support/background_start.h"
#include "program_support/program_log.h"
#include "program_support/program_signals.h"
#include "program_support/standard_streams.h"
#include "service_manager/daemon_log.h"
#include "service_manager/daemon_options.h"
#include "service_manager/detached_log.h"
#include "service_manager/event_loop.h"
#include "service_manager/listening_socket.h"
#include "service_manager/memory_return.h"
#include "service_manager/policy_loader.h"
#include "service_manager/socket_activation.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// Descriptors beyond the peers: listening socket, epoll, signalfd, the
// spare, the standard streams, the log, some slack, and those passing
// through with calls and replies.
// (A read may bring a frame's worth more before they are counted.)
constexpr rlim_t kDescriptorsBesidesPeers =
    32 + kMaxDescriptorsHeld + wire::kMaxDescriptorsPerFrame;

// Each peer costs a descriptor: let the soft limit grow toward the hard one.
void raiseDescriptorLimit(size_t maxConnections, DaemonLog& log) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(maxConnections) + kDescriptorsBesidesPeers;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
    log.warning("descriptor limit " + std::to_string(limit.rlim_cur) + " is below what " +
                std::to_string(maxConnections) + " connections need");
  }
}

// The handled signals arrive on a descriptor the loop watches, so each is one
// more event instead of a handler racing the loop.
UniqueFd openSignalDescriptor() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signalNumber : kHandledSignals) sigaddset(&handled, signalNumber);
  // The daemon's own timer: a policy reload put off until the file settles.
  sigaddset(&handled, SIGALRM);
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return UniqueFd();
  return UniqueFd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
}

// True when the loop goes on serving after signalNumber.
bool keepServingAfter(int signalNumber, ProgramLog& output, DaemonLog& log, PolicyLoader& policies,
                      EventLoop& loop) {
  // The daemon's own signal for log rotation: the log only, so that rotating
  // it never loads a policy file an administrator is still editing.
  if (signalNumber == SIGUSR1) {
    output.reopen();
    return true;
  }
  if (signalNumber == SIGALRM) {
    if (std::optional<AccessPolicy> policy = policies.retryDue())
      loop.setPolicy(std::move(*policy));
    return true;
  }
  switch (signalAction(signalNumber)) {
    case SignalAction::kReopenLog:
      // The log first, so that the reload is told in the new file.
      output.reopen();
      if (std::optional<AccessPolicy> policy = policies.reload())
        loop.setPolicy(std::move(*policy));
      return true;
    case SignalAction::kIgnore:
      log.line(std::string("ignoring ") + signalName(signalNumber));
      return true;
    case SignalAction::kStop:
      return false;
  }
  return false;
}

std::unique_ptr<ListeningSocket> takeSocket(const DaemonOptions& options, UniqueFd passed,
                                            std::string* error) {
  return passed.valid() ? ListeningSocket::adopt(std::move(passed), error)
                        : ListeningSocket::open(options.socketPath, error);
}

DispatcherLimits dispatcherLimitsOf(const DaemonOptions& options) {
  DispatcherLimits limits;
  limits.calls.callTimeout = std::chrono::milliseconds(options.callTimeoutMs);
  limits.calls.maxPendingPerUid = options.maxCallsPerUid;
  limits.calls.maxOneWayPerObject = options.maxOneWayPerObject;
  limits.calls.maxOneWayPerUid = options.maxOneWayPerUid;
  limits.maxDescriptorsPerUid = options.maxDescriptorsPerUid;
  limits.maxNamesPerConnection = options.maxNamesPerConnection;
  limits.maxNamesPerUid = options.maxNamesPerUid;
  limits.maxNames = options.maxNames;
  limits.objects.referencesPerUid = options.maxReferencesPerUid;
  limits.objects.deathLinksPerUid = options.maxDeathLinksPerUid;
  limits.deadlines.hello = std::chrono::milliseconds(options.helloTimeoutMs);
  limits.deadlines.frame = std::chrono::milliseconds(options.frameTimeoutMs);
  limits.deadlines.idle = std::chrono::milliseconds(options.idleTimeoutMs);
  limits.deadlines.maxInHello = options.maxConnectionsInHello;
  return limits;
}

LoopLimits loopLimitsOf(const DaemonOptions& options) {
  LoopLimits limits;
  limits.quotas.maxConnections = options.maxConnections;
  limits.quotas.connectionsPerUid = options.connectionsPerUid();
  limits.quotas.queuedBytesPerUid = options.maxQueuedBytesPerUid;
  return limits;
}

EventLoop makeLoop(const DaemonOptions& options, int listenFd, int signalFd, DaemonLog& log) {
  return EventLoop(listenFd, signalFd, loopLimitsOf(options), dispatcherLimitsOf(options), log);
}

// Writes the pid file, lets go of the launcher's streams and says "ready".
bool announceServing(const DaemonOptions& options, ProgramLog& output, DaemonLog& log) {
  if (!options.pidFile.empty() && writePidFile(options.pidFile) != kOk) {
    log.error("cannot write the pid file " + options.pidFile + ": " + std::strerror(errno));
    return false;
  }
  output.endStartup(options.detach);
  announceReady();
  return true;
}

// --check-policy: the file read as a reload reads it, with the daemon's own
// words for what it holds or what is wrong with it.
int checkPolicy(const std::string& path) {
  ProgramLog output{std::string(kProgramName)};
  DaemonLog log(false, output);
  PolicyLoader loader(path, /*mustExist=*/true, log);
  AccessPolicy policy;
  std::string error;
  if (!loader.loadAtStart(&policy, &error)) {
    log.error(error);
    return 1;
  }
  std::printf("%s\n", loader.startSummary().c_str());
  return 0;
}

int serve(const DaemonOptions& options, UniqueFd passedSocket, ProgramLog& output) {
  DaemonLog log(options.verbose, output);
  // A peer that vanishes mid-write must cost an error, not the daemon.
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit(options.maxConnections, log);
  const UniqueFd signals = openSignalDescriptor();
  if (!signals.valid()) {
    log.error(std::string("cannot watch for signals: ") + std::strerror(errno));
    return 1;
  }
  std::string error;
  PolicyLoader policies(options.policyFile, options.policyFileGiven, log);
  AccessPolicy policy;
  if (!policies.loadAtStart(&policy, &error)) {
    log.error(error);
    return 1;
  }
  const std::unique_ptr<ListeningSocket> socket =
      takeSocket(options, std::move(passedSocket), &error);
  if (socket == nullptr) {
    log.error(error);
    return 1;
  }
  keepFreedFrameMemory();
  EventLoop loop = makeLoop(options, socket->fd(), signals.get(), log);
  loop.setPolicy(std::move(policy));
  loop.keepNameRecord(
      {options.nameRecord.empty() ? nameRecordBeside(socket->path()) : options.nameRecord,
       std::chrono::milliseconds(options.nameHoldMs)});
  loop.onSignal([&](int signalNumber) {
    return keepServingAfter(signalNumber, output, log, policies, loop);
  });
  log.line("listening on " + socket->path() + " (pid " + std::to_string(::getpid()) +
           (socket->ownsFile() ? ")" : ", socket passed in by systemd)"));
  log.line(policies.startSummary());
  if (!announceServing(options, output, log)) return 1;
  const int stoppedBy = loop.run();
  announceStopping();
  loop.saveNameRecord();
  if (stoppedBy < 0) return 1;
  log.line(std::string("stopping on ") + signalName(stoppedBy) +
           (socket->ownsFile() ? ", removing " + socket->path() : std::string()));
  return 0;
}

}  // namespace
}  // namespace quorvel::manager

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::manager;
  DaemonOptions options;
  std::string error;
  const quorvel::ParseOutcome parsed =
      parseDaemonOptions(argc, argv, std::getenv(kSocketEnvironmentVariable), &options, &error);
  if (const auto status = quorvel::reportParseOutcome(daemonCommandLine(), parsed, error)) {
    return *status;
  }
  if (!options.checkPolicyFile.empty()) return checkPolicy(options.checkPolicyFile);
  quorvel::UniqueFd passedSocket;
  const Activation activation = takePassedSocket(&passedSocket, &error);
  if (options.detach) quorvel::closeInheritedDescriptors(passedSocket.valid() ? 4 : 3);
  quorvel::ProgramLog output{std::string(kProgramName)};
  if (activation == Activation::kBad) {
    output.write(quorvel::LogLevel::kError, error);
    return 1;
  }
  options.socketPath = quorvel::absolutePath(options.socketPath);
  options.pidFile = quorvel::absolutePath(options.pidFile);
  options.policyFile = quorvel::absolutePath(options.policyFile);
  options.nameRecord = quorvel::absolutePath(options.nameRecord);
  if (!options.logFile.empty() && !output.useFile(quorvel::absolutePath(options.logFile), &error)) {
    output.write(quorvel::LogLevel::kError, error);
    return 1;
  }
  // Chosen before detaching, so that the caller hears of a fallback.
  if (options.detach && options.logFile.empty() &&
      useDetachedLog(output, quorvel::kSystemLogSocketPath, kFallbackLogPath, &error) ==
          DetachedLog::kNone) {
    output.write(quorvel::LogLevel::kError, error);
    return 1;
  }
  quorvel::startInBackground(options.detach);
  const int status = serve(options, std::move(passedSocket), output);
  quorvel::withdrawPidFile();
  return status;
}

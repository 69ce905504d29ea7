#include "services/service_runner.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "program_support/background_start.h"
#include "program_support/manager_unreachable.h"
#include "program_support/program_log.h"
#include "program_support/program_signals.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/utils/unicode.h"

namespace quorvel::services {
namespace {

// What the signal handlers share with the serving loop: the signals that
// arrived (one bit each) and the host to wake so the loop sees them.
std::atomic<unsigned> pendingSignals{0};
std::atomic<ServiceHost*> hostToWake{nullptr};
static_assert(std::atomic<unsigned>::is_always_lock_free &&
              std::atomic<ServiceHost*>::is_always_lock_free);

void recordSignal(int signalNumber) {
  pendingSignals.fetch_or(1u << signalNumber);
  if (ServiceHost* host = hostToWake.load()) host->stop();
}

// A stop that cannot wait for the loop (a handler may hang forever).
void stopAtOnce(int signalNumber) {
  withdrawPidFile();
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);  // delivered, with its default action, once this handler returns
}

void installSignalHandlers(StopStyle stopStyle) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const int signalNumber : kHandledSignals) {
    struct sigaction action = {};
    const bool immediate =
        stopStyle == StopStyle::kImmediate && signalAction(signalNumber) == SignalAction::kStop;
    action.sa_handler = immediate ? stopAtOnce : recordSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
  }
}

// Deals with the signals that arrived; true when one of them stops the program.
bool handlePendingSignals(ProgramLog& log) {
  const unsigned pending = pendingSignals.exchange(0);
  bool stop = false;
  for (const int signalNumber : kHandledSignals) {
    if ((pending & (1u << signalNumber)) == 0) continue;
    switch (signalAction(signalNumber)) {
      case SignalAction::kStop:
        stop = true;
        break;
      case SignalAction::kReopenLog:
        log.reopen();
        break;
      case SignalAction::kIgnore:
        log.write(LogLevel::kInfo, std::string("ignoring ") + signalName(signalNumber));
        break;
    }
  }
  return stop;
}

std::string utf8Of(const String16& name) {
  std::string text;
  appendUtf16AsUtf8(name.units().data(), name.size(), &text);
  return text;
}

// Every name lost is logged. Without --exit-with-manager the host waits for a
// manager that went away, and the log says what becomes of the connection.
ServiceHostOptions hostOptions(const LaunchOptions& launch, const std::string& socketPath,
                               ProgramLog& log) {
  ServiceHostOptions options;
  // The names waiting to be registered again, for the line that says the
  // manager is back.
  const auto retrying = std::make_shared<std::set<std::string>>();
  options.nameLost = [&log, retrying](const String16& name, StatusCode status) {
    retrying->erase(utf8Of(name));
    log.write(LogLevel::kError, "lost the name '" + utf8Of(name) + "': " + statusText(status));
  };
  if (launch.exitWithManager) return options;
  options.onManagerLoss = OnManagerLoss::kReconnect;
  options.managerLost = [&log, socketPath] {
    log.write(LogLevel::kWarning,
              "the service manager at " + socketPath + " went away; waiting for it");
  };
  options.nameRetrying = [&log, retrying](const String16& name, StatusCode status) {
    retrying->insert(utf8Of(name));
    const std::string text = "'" + utf8Of(name) + "'";
    log.write(LogLevel::kWarning, status == kPermissionDenied
                                      ? "the name " + text + " is held by another service; retrying"
                                      : "cannot register the name " + text +
                                            " again: " + statusText(status) + "; retrying");
  };
  options.nameRegained = [&log, retrying](const String16& name) {
    retrying->erase(utf8Of(name));
    log.write(LogLevel::kInfo, "got the name '" + utf8Of(name) + "' back");
  };
  options.managerBack = [&log, socketPath, retrying] {
    std::string except;
    for (const std::string& name : *retrying)
      except += (except.empty() ? " '" : ", '") + name + "'";
    log.write(LogLevel::kInfo, "the service manager at " + socketPath +
                                   " is back; names registered again" +
                                   (except.empty() ? "" : " except" + except + " (retrying)"));
  };
  return options;
}

bool registerAll(ServiceHost& host, const std::vector<NamedObject>& objects, RegisterMode mode,
                 ProgramLog& log) {
  for (const NamedObject& entry : objects) {
    const StatusCode status =
        host.registerService(String16(entry.name.c_str()), entry.object, mode);
    if (status == kOk) continue;
    // The names are valid by now, so a bad value here is the manager's lack of the feature.
    const bool cannotReplace = mode == RegisterMode::kReplace && status == kBadValue;
    log.write(LogLevel::kError,
              "cannot register '" + entry.name + "': " +
                  (cannotReplace ? std::string("the service manager cannot replace names")
                                 : std::string(statusText(status))));
    return false;
  }
  return true;
}

// Serves until a stop signal (0), or (1) until the manager goes away under
// --exit-with-manager or refuses every name when it comes back.
int serveUntilStopped(ServiceHost& host, const std::string& socketPath, ProgramLog& log) {
  for (;;) {
    if (handlePendingSignals(log)) return 0;
    // A signal that lands from here on wakes serve(), so none is missed.
    const StatusCode served = host.serve();
    if (served == kOk) continue;
    log.write(LogLevel::kError, served == kDeadObject
                                    ? "the service manager at " + socketPath + " went away"
                                    : std::string("no name left to serve"));
    return 1;
  }
}

// Connects, registers and announces readiness; null (logged) on failure.
std::unique_ptr<ServiceHost> startServing(const LaunchOptions& launch,
                                          const std::string& socketPath, const std::string& pidFile,
                                          const std::vector<NamedObject>& objects,
                                          RegisterMode registerMode, ProgramLog& log) {
  std::unique_ptr<ServiceHost> host;
  const StatusCode status =
      ServiceHost::connect(socketPath.c_str(), hostOptions(launch, socketPath, log), &host);
  if (status != kOk) {
    log.write(LogLevel::kError, unreachableManagerText(socketPath, status));
    return nullptr;
  }
  if (!registerAll(*host, objects, registerMode, log)) return nullptr;
  if (!pidFile.empty() && writePidFile(pidFile) != kOk) {
    log.write(LogLevel::kError,
              "cannot write the pid file " + pidFile + ": " + std::strerror(errno));
    return nullptr;
  }
  log.endStartup(launch.daemon);
  announceReady();
  // Signals that came before this are pending and seen before serving starts.
  hostToWake.store(host.get());
  return host;
}

}  // namespace

int runServices(const char* program, const LaunchOptions& launch,
                const std::vector<NamedObject>& objects, StopStyle stopStyle,
                RegisterMode registerMode) {
  // Every path is fixed before --daemon moves to "/".
  const std::string socketPath =
      absolutePath(launch.socketPath != nullptr ? launch.socketPath : serviceManagerPath());
  const std::string pidFile = absolutePath(launch.pidFile != nullptr ? launch.pidFile : "");
  ProgramLog log(program);
  std::string error;
  if (launch.logFile != nullptr && !log.useFile(absolutePath(launch.logFile), &error)) {
    log.write(LogLevel::kError, error);
    return 1;
  }
  startInBackground(launch.daemon);
  if (launch.daemon && launch.logFile == nullptr) log.useSystemLog();
  installSignalHandlers(stopStyle);
  const std::unique_ptr<ServiceHost> host =
      startServing(launch, socketPath, pidFile, objects, registerMode, log);
  const int status = host != nullptr ? serveUntilStopped(*host, socketPath, log) : 1;
  hostToWake.store(nullptr);
  withdrawPidFile();
  return status;
}

}  // namespace quorvel::services

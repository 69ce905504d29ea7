#include "services/service_runner.h"

#include <signal.h>

#include <cstdio>

#include "quorvel/client/service_manager.h"
#include "program_support/background_start.h"

namespace quorvel::services {
namespace {

// The host a signal handler stops; set once before the handlers are installed.
ServiceHost* hostToStop = nullptr;

void stopOnSignal(int /*signal*/) { hostToStop->stop(); }

void installStopHandlers(ServiceHost* host) {
  hostToStop = host;
  struct sigaction action = {};
  action.sa_handler = stopOnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int registerAll(const char* program, ServiceHost& host, const std::vector<NamedObject>& objects) {
  for (const NamedObject& entry : objects) {
    const StatusCode status = host.registerService(String16(entry.name.c_str()), entry.object);
    if (status != kOk) {
      std::fprintf(stderr, "%s: cannot register '%s': %s\n", program, entry.name.c_str(),
                   statusText(status));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int runServices(const char* program, const LaunchOptions& launch,
                const std::vector<NamedObject>& objects, bool stopOnSignals) {
  // A reader that goes away must not kill the service through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  startInBackground(launch.daemon);
  const char* socketPath = launch.socketPath != nullptr ? launch.socketPath : serviceManagerPath();
  std::unique_ptr<ServiceHost> host;
  if (const StatusCode status = ServiceHost::connect(socketPath, &host); status != kOk) {
    std::fprintf(stderr, "%s: cannot reach the service manager at %s: %s\n", program, socketPath,
                 statusText(status));
    return 1;
  }
  if (registerAll(program, *host, objects) != 0) return 1;
  if (stopOnSignals) installStopHandlers(host.get());
  if (announceReady(launch.pidFile) != kOk) {
    std::fprintf(stderr, "%s: cannot write the pid file %s\n", program, launch.pidFile);
    return 1;
  }
  if (host->serve() == kOk) return 0;
  std::fprintf(stderr, "%s: the service manager at %s went away\n", program, socketPath);
  return 1;
}

std::optional<int> finishOptionParsing(const char* program, ParseOutcome outcome, const char* usage,
                                       const std::string& error) {
  switch (outcome) {
    case ParseOutcome::kHelp:
      std::fputs(usage, stdout);
      return 0;
    case ParseOutcome::kUsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program,
                   error.c_str(), program);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  return std::nullopt;
}

}  // namespace quorvel::services

// quorvel-sample-services: registers the sample objects "echo" and "settings".
#include <cstdio>

#include "services/echo_service.h"
#include "services/sample_services_options.h"
#include "services/service_runner.h"
#include "services/settings_service.h"
#include "utils/standard_streams.h"

namespace {
constexpr const char* kProgram = "quorvel-sample-services";
}

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::services;
  LaunchOptions launch;
  std::string error;
  switch (parseSampleServicesOptions(argc, argv, &launch, &error)) {
    case ParseOutcome::kHelp:
      std::fputs(sampleServicesUsage(), stdout);
      return 0;
    case ParseOutcome::kUsageError:
      std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                   error.c_str(), kProgram);
      return 2;
    case ParseOutcome::kRun:
      break;
  }
  const std::vector<NamedObject> objects = {
      {"echo", quorvel::makeStrong<EchoService>()},
      {"settings", quorvel::makeStrong<SettingsService>()},
  };
  return runServices(kProgram, launch, objects, /*stopOnSignals=*/true);
}

// quorvel-sample-services: registers the sample objects "echo" and "settings".
#include "program_support/standard_streams.h"
#include "services/echo_service.h"
#include "services/sample_services_options.h"
#include "services/service_runner.h"
#include "services/settings_service.h"

// Both sample objects are built before runServices starts, so every name is registered in one
// pass.
int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::services;
  LaunchOptions launch;
  std::string error;
  const quorvel::CommandLine& line = sampleServicesCommandLine();
  const quorvel::ParseOutcome parsed = parseSampleServicesOptions(argc, argv, &launch, &error);
  // When it yields a status (help shown or options refused), main returns that status at once and
  // no service starts.
  if (const auto status = quorvel::reportParseOutcome(line, parsed, error)) return *status;
  // With --daemon, descriptors from 3 up that came from the parent are closed, so only the
  // standard streams are carried into the background.
  if (launch.daemon) quorvel::closeInheritedDescriptors(3);
  const std::vector<NamedObject> objects = {
      {"echo", quorvel::makeStrong<EchoService>()},
      {"settings", quorvel::makeStrong<SettingsService>()},
  };
  // kClean lets a stop signal end serving after the transaction in hand, with status 0; the
  // register mode stays at its default, kPlain.
  return runServices(line.program, launch, objects, StopStyle::kClean);
}

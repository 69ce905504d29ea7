// quorvel-test-service: registers the names on its command line, each
// answering as the options say, for tests and scripts.
#include <cstdio>

#include "program_support/standard_streams.h"
#include "services/service_runner.h"
#include "services/test_service_object.h"
#include "services/test_service_options.h"
#include "services/transaction_log.h"

int main(int argc, char** argv) {
  quorvel::ensureStandardStreamsOpen();
  using namespace quorvel::services;
  TestServiceOptions options;
  std::string error;
  const quorvel::CommandLine& line = testServiceCommandLine();
  const quorvel::ParseOutcome parsed = parseTestServiceOptions(argc, argv, &options, &error);
  if (const auto status = quorvel::reportParseOutcome(line, parsed, error)) return *status;
  if (options.launch.daemon) quorvel::closeInheritedDescriptors(3);
  std::unique_ptr<TransactionLog> log;
  if (TransactionLog::open(options.logPath, &log) != quorvel::kOk) {
    std::fprintf(stderr, "%s: error: cannot open the transaction log %s\n", line.program,
                 options.logPath);
    return 1;
  }
  std::vector<NamedObject> objects;
  for (const std::string& name : options.names) {
    objects.push_back(
        {name, quorvel::makeStrong<TestServiceObject>(name, options.behaviour, *log)});
  }
  // A stop signal ends even a service told to hang.
  return runServices(
      line.program, options.launch, objects, StopStyle::kImmediate,
      options.replace ? quorvel::RegisterMode::kReplace : quorvel::RegisterMode::kPlain);
}

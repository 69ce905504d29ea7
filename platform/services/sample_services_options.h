// The command line of quorvel-sample-services: only the launch options.
// Values point into argv.
#pragma once

#include <string>

#include "program_support/command_line.h"
#include "services/launch_options.h"

namespace quorvel::services {

// Parses argv (argv[0] is the program). On kUsageError *error holds the
// one-line reason.
ParseOutcome parseSampleServicesOptions(int argc, char** argv, LaunchOptions* options,
                                        std::string* error);

// The program's options and its --help.
const CommandLine& sampleServicesCommandLine();

}  // namespace quorvel::services

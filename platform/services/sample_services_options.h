// The command line of quorvel-sample-services: only the launch options.
// Values point into argv.
#pragma once

#include <string>

#include "services/launch_options.h"

namespace quorvel::services {

// Parses argv (argv[0] is the program). On kUsageError *error holds the
// one-line reason.
ParseOutcome parseSampleServicesOptions(int argc, char** argv, LaunchOptions* options,
                                        std::string* error);

// The --help text, ending in a newline.
const char* sampleServicesUsage();

}  // namespace quorvel::services

#include "program_support/program_version.h"

namespace quorvel {

// QUORVEL_PROGRAM_VERSION comes from CMake's PROJECT_VERSION, on this file only.
const char* programVersion() { return QUORVEL_PROGRAM_VERSION; }

}  // namespace quorvel

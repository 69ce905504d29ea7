// The version the daemon and the service programs report with --version:
// the project's version as CMake knows it. Thread-safe.
#pragma once

namespace quorvel {

// "1.0.0" and the like.
const char* programVersion();

}  // namespace quorvel

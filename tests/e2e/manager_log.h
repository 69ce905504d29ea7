// Reading the service manager's log in end-to-end tests.
#pragma once

#include <string>

namespace tolvane::testing {

// How each line the daemon logs starts, per level (on standard error; in a
// --log-file, after the timestamp).
inline constexpr const char* kInfo = "quorvel-service-manager: info: ";
inline constexpr const char* kWarning = "quorvel-service-manager: warning: ";
inline constexpr const char* kError = "quorvel-service-manager: error: ";

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace tolvane::testing

// Reading the service manager's log in end-to-end tests.
#pragma once

#include <string>

namespace tolvane::testing {

// Every line the daemon logs starts with this.
inline constexpr const char* kPrefix = "quorvel-service-manager: ";

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace tolvane::testing

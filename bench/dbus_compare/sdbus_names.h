// Where the sd-bus echo service lives on a bus: its well-known name, object
// path, interface and methods, shared by the service and its clients.
#pragma once

#include <cstdint>

namespace quorvel::bench {

inline constexpr const char* kSdbusEchoName = "net.tolvane.BenchEcho";
inline constexpr const char* kSdbusEchoPath = "/net/tolvane/BenchEcho";
inline constexpr const char* kSdbusEchoInterface = "net.tolvane.BenchEcho";
inline constexpr const char* kSdbusEchoMethod = "Echo";            // (is) -> (is)
inline constexpr const char* kSdbusEchoBytesMethod = "EchoBytes";  // (ay) -> (ay)
// How long any one sd-bus call may take before it counts as failed.
inline constexpr uint64_t kSdbusCallTimeoutMicros = 10'000'000;

}  // namespace quorvel::bench

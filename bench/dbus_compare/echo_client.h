// What every compared system's client offers the measurements: checked echo
// calls over a connection of its own. A client belongs to the process (and
// thread) that connected it; it is never shared or carried across fork().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::bench {

// The small call's arguments, the same for every system: (int32, string).
inline constexpr int32_t kSmallCallNumber = 7;
inline constexpr const char* kSmallCallText = "hello";

class EchoClient {
 public:
  virtual ~EchoClient() = default;

  // One (kSmallCallNumber, kSmallCallText) call; true when the reply echoes both.
  [[nodiscard]] virtual bool callSmall() = 0;
  // One byte-array call; true when the reply is an array of the same size.
  [[nodiscard]] virtual bool callBytes(const std::vector<uint8_t>& payload) = 0;
  // `count` small calls with up to `window` in flight at once; true when
  // every reply came and echoed its request.
  [[nodiscard]] virtual bool callPipelined(size_t count, size_t window) = 0;
};

// Connects a fresh client (in the calling process); null on failure.
using ClientFactory = std::function<std::unique_ptr<EchoClient>()>;

}  // namespace quorvel::bench

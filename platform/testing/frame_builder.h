// makeFrame: one whole frame as a peer would send it, for tests that play
// either side of the manager's socket. Test-only; thread-safe (no state).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "wire/wire_format.h"

namespace quorvel::testing {

// Builds a whole frame: kind, serial, then whatever fill() writes.
std::vector<uint8_t> makeFrame(wire::FrameKind kind, uint32_t serial,
                               const std::function<void(wire::FrameWriter&)>& fill = {});

}  // namespace quorvel::testing

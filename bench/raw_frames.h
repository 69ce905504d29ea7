// Wire-level helpers for the stress program's peers, which speak the
// protocol by hand so they can misbehave: building a frame, a request and its
// answer over a FrameChannel, the status that leads a reply, and a bare
// connection to the manager. Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/posix_io.h"
#include "wire/frame_channel.h"
#include "wire/wire_format.h"

namespace quorvel::bench {

// The bound on each step of a well-behaved exchange.
inline constexpr std::chrono::milliseconds kStepTimeout{2000};

std::vector<uint8_t> frameOf(wire::FrameKind kind, uint32_t serial,
                             const std::function<void(wire::FrameWriter&)>& fill);
std::vector<uint8_t> helloFrame();

// Sends a request and waits (kStepTimeout) for the frame answering its
// serial; true when it came and is of replyKind.
bool exchange(FrameChannel& channel, const std::vector<uint8_t>& request, uint32_t serial,
              wire::FrameKind replyKind, Frame* reply);

// The i32 status a reply starts with (kMalformedMessage when it has none).
int32_t statusOf(const Frame& frame);

// A connection to the manager, not greeted; a non-blocking one fails rather
// than waits when the manager's accept queue is full.
UniqueFd openRaw(const std::string& socketPath, bool nonBlocking);

// Looks up name over the channel: its handle, or 0.
uint64_t lookUp(FrameChannel& channel, const std::string& name);

}  // namespace quorvel::bench

// Peer: what the daemon keeps about one connection between its requests —
// who it is, the frame it is reading, where it stands in its greeting and
// deadlines. Owned by the PeerTable; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "service_manager/call_forwarder.h"
#include "service_manager/frame_reader.h"
#include "service_manager/held_descriptors.h"
#include "service_manager/peer_transport.h"

namespace quorvel::manager {

struct Peer {
  PeerIdentity identity;
  FrameReader reader;
  bool dropping = false;
  bool greeted = false;
  bool helloGraceUsed = false;  // its hello deadline was put off once
  uint32_t version = 0;         // of its hello
  Clock::time_point acceptedAt;
  Clock::time_point frameStartedAt;  // of the frame under way, if any
  Clock::time_point lastActivity;
  // Was handed a handle (lookup or listing): a client that keeps a remote
  // object to call later is never dropped as idle, or its objects would die
  // while their services live.
  bool heldHandles = false;
  std::optional<Clock::time_point> scheduled;  // its entry in the deadline queue
  std::vector<uint8_t> pendingInput;           // received, not yet handled
  uint64_t bytesArrived = 0;                   // every byte its reads brought
  // The descriptors that arrived and wait for their frame in the reader,
  // charged to its user (set up when it connects).
  DescriptorCharge waitingDescriptors;
};

}  // namespace quorvel::manager

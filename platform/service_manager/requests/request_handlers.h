// The daemon's answer to each kind of request, one small handler per kind
// (each in its own file beside its tests), and the table that routes a
// frame's kind to its handler (request_table.h). A handler decodes the
// payload with its typed frame (wire/frame_codec.h), reads and changes the
// daemon's state, and answers; the dispatcher has already checked that the
// peer may send it. Not thread-safe.
#pragma once

#include "service_manager/daemon_state.h"
#include "service_manager/frame_reader.h"
#include "service_manager/peer.h"

namespace quorvel::manager {

// One request as it arrived; everything in it is borrowed for the handler's
// call, but for the frame's payload, which a handler may take.
struct Request {
  ConnectionId connection;
  Peer& peer;
  InboundFrame& frame;
  Clock::time_point now;

  uint32_t serial() const { return frame.header.serial; }
};

enum class RequestResult {
  kAnswered,     // the peer stays; its next frame is read
  kMalformed,    // the payload is malformed: the dispatcher drops the peer and says so
  kPeerDropped,  // the handler dropped the peer itself
};

using RequestHandler = RequestResult (*)(DaemonState& state, const Request& request);

// kHello: the version must be one the daemon speaks (hello.cc).
RequestResult answerHello(DaemonState& state, const Request& request);
// kGoodbye: the peer leaves (goodbye.cc).
RequestResult takeGoodbye(DaemonState& state, const Request& request);
// kLookup (lookup.cc).
RequestResult answerLookup(DaemonState& state, const Request& request);
// kList and kListHandles: a page of names, with their handles for the latter (list.cc).
RequestResult answerList(DaemonState& state, const Request& request);
// kRegister and kRegisterReplacing, which may take a name from its holder (register.cc).
RequestResult answerRegister(DaemonState& state, const Request& request);
// kInvoke and kInvokeRetryable: the call goes on when the policy allows it (invoke.cc).
RequestResult forwardInvoke(DaemonState& state, const Request& request);
// kTransactionReply: a service's answer goes back to its caller (transaction_reply.cc).
RequestResult passReply(DaemonState& state, const Request& request);
// kMonitor: the peer watches calls from now on, if the policy lets it (monitor.cc).
RequestResult answerMonitor(DaemonState& state, const Request& request);
// kUnregister: a name its connection gives up (unregister.cc).
RequestResult answerUnregister(DaemonState& state, const Request& request);
// kRelease: a holder lets go of references (release.cc).
RequestResult takeRelease(DaemonState& state, const Request& request);
// kDeathLink and kDeathUnlink (death_links.cc).
RequestResult answerDeathLink(DaemonState& state, const Request& request);
// kDropObject: an owner gives an object up (drop_object.cc).
RequestResult takeDropObject(DaemonState& state, const Request& request);

// The object frames come only from peers that greeted with objects; any
// other is dropped (true then).
bool droppedBelowObjectsVersion(DaemonState& state, const Request& request);

}  // namespace quorvel::manager

/*
 * Answers a registration: it decodes the name and object id, refuses what the access policy or a
 * hold since the restart keeps from this peer, works out whether taking the name from its current
 * holder is allowed, then lets the registry decide and replies with the registry's status. Logging
 * follows the reply, split by outcome, and is rate-limited wherever a peer could repeat a refusal
 * at will. On success the hold table learns the name is taken, and a displaced holder is sent a
 * NameLost frame.
 */
#include <optional>
#include <string>

#include "service_manager/name_takeover.h"
#include "service_manager/requests/request_handlers.h"
#include "wire/name_frames.h"

namespace quorvel::manager {
namespace {

// Each answered registration gets exactly one RegisterReply, and it echoes the request's serial so
// the peer can match it to its request.
void replyStatus(DaemonState& state, const Request& request, StatusCode status) {
  state.sendReply(request.connection,
                  wire::encodeBoundedFrame(wire::RegisterReply{status}, request.serial()));
}

// Answers kPermissionDenied to what the access policy refused, and logs it
// (rate-limited: a peer can repeat a refused request at will).
void refuseByPolicy(DaemonState& state, const Request& request, const std::u16string& name) {
  replyStatus(state, request, kPermissionDenied);
  // The owner is looked up only to add to the log line; a name reserved for no one leaves the
  // suffix empty.
  const std::optional<uid_t> owner = state.policy.reservedFor(name);
  state.throttle.line(ThrottledEvent::kPolicyDeniedRegister, request.now,
                      "access policy denied register " + quoteName(name) + " to " +
                          PeerTable::describe(request.peer) +
                          (owner ? ": reserved for uid " + std::to_string(*owner) : std::string()));
}

// A name held for its owner since the restart.
void refuseHeldName(DaemonState& state, const Request& request, const std::u16string& name,
                    uid_t owner) {
  replyStatus(state, request, kPermissionDenied);
  state.throttle.line(ThrottledEvent::kNameHeld, request.now,
                      "refused " + quoteName(name) + " to " + PeerTable::describe(request.peer) +
                          ": held for uid " + std::to_string(owner) +
                          ", its owner before the restart, for " +
                          std::to_string(state.holds.remaining(request.now).count()) + " ms more");
}

// Tells the connection that held a name, if its version knows the frame.
void tellNameLost(DaemonState& state, ConnectionId holder, const std::u16string& name) {
  const Peer* peer = state.peers.find(holder);
  // A holder that has already gone, or that greeted with a version older than kNameLostVersion, is
  // sent nothing and stays connected.
  if (peer == nullptr || peer->version < wire::kNameLostVersion) return;
  // NameLost is not an answer to any request, so it carries serial 0.
  state.transport.sendFrame(holder,
                            wire::encodeBoundedFrame(wire::NameLost{name, kPermissionDenied}, 0));
}

void logRegistration(DaemonState& state, const Request& request, const std::u16string& name,
                     const RegisterOutcome& outcome, Replacement replacement) {
  const std::string subject = quoteName(name);
  const Peer& peer = request.peer;
  const std::string who = PeerTable::describe(peer);
  switch (outcome.status) {
    case kOk:
      // The same text serves both outcomes, but the line kind differs when a holder was displaced.
      // The text is passed as a lambda rather than as a built string.
      state.peerLines.line(outcome.hadHolder ? PeerLineKind::kReplaced : PeerLineKind::kRegistered,
                           peer.identity.uid, request.now, [&] {
                             return "registered " + subject + " (" + who + ")" +
                                    (outcome.hadHolder
                                         ? ", replacing " + state.peers.describe(outcome.holder)
                                         : std::string());
                           });
      return;
    case kPermissionDenied:
      // Throttled: a peer may try to take a name as often as it likes.
      state.throttle.line(
          ThrottledEvent::kNameHeld, request.now,
          "refused " + subject + " to " + who + ": held by " +
              state.peers.describe(outcome.holder) +
              (replacement == Replacement::kForbidden ? ", which it may not replace" : ""));
      return;
    case kLimitReached:
      if (outcome.daemonFull) {
        // Once until names are freed again: a peer retrying must not flood the log.
        if (state.loggedDaemonFull && !state.log.verbose()) return;
        state.loggedDaemonFull = true;
        state.log.warning("refused " + subject + " to " + who +
                          ": daemon-wide name limit reached (" +
                          std::to_string(state.registry.nameCount()) + " names registered)");
        return;
      }
      // This is the per-uid quota. It is throttled because the same user can keep retrying.
      if (outcome.userFull) {
        state.throttle.line(
            ThrottledEvent::kNameQuota, request.now,
            "refused " + subject + " to " + who + ": its user's name limit reached (" +
                std::to_string(state.registry.namesOfUid(peer.identity.uid)) + " names)");
        return;
      }
      // This is the per-connection limit. For example, once alpha, b, c and d are on one
      // connection, a fifth name is refused with "(4 names on its connection)".
      state.log.warning("refused " + subject + " to " + who + ": name limit reached (" +
                        std::to_string(state.registry.namesHeldBy(request.connection)) +
                        " names on its connection)");
      return;
    // Any other status, such as an invalid name, is logged only in verbose mode.
    default:
      if (state.log.verbose()) state.log.debug("refused " + subject + " to " + who + ": bad value");
      return;
  }
}

}  // namespace

RequestResult answerRegister(DaemonState& state, const Request& request) {
  wire::RegisterRequest registration;
  if (!wire::decodeFrame(request.frame, &registration)) return RequestResult::kMalformed;
  const std::u16string& name = registration.name;
  const PeerIdentity& identity = request.peer.identity;
  // An invalid name is left to the registry, which answers it kBadValue.
  if (!state.policy.allowsRegister(identity, name) && wire::isValidServiceName(name)) {
    refuseByPolicy(state, request, name);
    return RequestResult::kAnswered;
  }
  // A value means the hold refuses this uid at this moment. The refusal names the uid the name is
  // held for.
  if (const std::optional<uid_t> owner = state.holds.heldFor(name, identity.uid, request.now)) {
    refuseHeldName(state, request, name, *owner);
    return RequestResult::kAnswered;
  }
  Replacement replacement = Replacement::kNotAsked;
  // A plain kRegister stays kNotAsked. A replacing request for a name nobody holds is kForbidden.
  // Otherwise the policy compares the requester with the holder's uid: in the tests uid 1000 may
  // replace uid 1000, but uid 1001 may not.
  if (registration.replacing) {
    const std::optional<uid_t> holderUid = state.registry.holderUid(name);
    replacement = holderUid ? replacementFor(state.policy, identity, name, *holderUid)
                            : Replacement::kForbidden;  // nobody to replace
  }
  const RegisterOutcome outcome = state.registry.registerName(
      name, request.connection, identity.uid, registration.objectId, replacement);
  // The reply goes out before the log line and before the former holder is told.
  replyStatus(state, request, outcome.status);
  logRegistration(state, request, name, outcome, replacement);
  // The hold table is told only after a successful registration.
  if (outcome.status == kOk) state.holds.registered(name);
  if (outcome.status == kOk && outcome.hadHolder) tellNameLost(state, outcome.holder, name);
  return RequestResult::kAnswered;
}

}  // namespace quorvel::manager

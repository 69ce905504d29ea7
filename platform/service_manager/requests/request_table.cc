/*
 * Maps each kind a peer may send to its handler, its name in "malformed" logs, and whether it may
 * arrive anytime. Kinds missing from the table get null.
 */
#include "service_manager/requests/request_table.h"

namespace quorvel::manager {
namespace {

using wire::FrameKind;

// Sixteen entries, one per kind. Paired kinds share a handler and log name, and only hello and
// goodbye are anytime.
constexpr RequestRoute kRoutes[] = {
    {FrameKind::kHello, answerHello, "hello", true},
    {FrameKind::kGoodbye, takeGoodbye, "goodbye", true},
    {FrameKind::kLookup, answerLookup, "lookup", false},
    {FrameKind::kList, answerList, "list request", false},
    {FrameKind::kListHandles, answerList, "list request", false},
    {FrameKind::kRegister, answerRegister, "registration", false},
    {FrameKind::kRegisterReplacing, answerRegister, "registration", false},
    {FrameKind::kInvoke, forwardInvoke, "invoke", false},
    {FrameKind::kInvokeRetryable, forwardInvoke, "invoke", false},
    {FrameKind::kTransactionReply, passReply, "transaction reply", false},
    {FrameKind::kMonitor, answerMonitor, "monitor request", false},
    {FrameKind::kUnregister, answerUnregister, "unregistration", false},
    {FrameKind::kRelease, takeRelease, "release", false},
    {FrameKind::kDeathLink, answerDeathLink, "death link", false},
    {FrameKind::kDeathUnlink, answerDeathLink, "death link", false},
    {FrameKind::kDropObject, takeDropObject, "drop request", false},
};

}  // namespace

const RequestRoute* routeFor(FrameKind kind) {
  // A linear scan over the constant table; because each kind appears once, the first match is the
  // only one.
  for (const RequestRoute& route : kRoutes) {
    if (route.kind == kind) return &route;
  }
  return nullptr;
}

}  // namespace quorvel::manager

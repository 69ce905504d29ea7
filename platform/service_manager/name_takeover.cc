/*
 * Grants replacement of a held name only when the policy lets the registrant register it, and the
 * registrant either shares the holder's uid or may replace.
 */
#include "service_manager/name_takeover.h"

namespace quorvel::manager {

Replacement replacementFor(const AccessPolicy& policy, const PeerIdentity& registrant,
                           const std::u16string& name, uid_t holderUid) {
  const bool permitted = policy.allowsRegister(registrant, name) &&
                         (registrant.uid == holderUid || policy.allowsReplace(registrant, name));
  return permitted ? Replacement::kPermitted : Replacement::kForbidden;
}

}  // namespace quorvel::manager

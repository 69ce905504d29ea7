#include "service_manager/name_takeover.h"

namespace quorvel::manager {

Replacement replacementFor(const AccessPolicy& policy, const PeerIdentity& registrant,
                           const std::u16string& name, uid_t holderUid) {
  const bool permitted = policy.isOpen() ? registrant.uid == 0 || registrant.uid == holderUid
                                         : policy.allowsRegister(registrant, name);
  return permitted ? Replacement::kPermitted : Replacement::kForbidden;
}

}  // namespace quorvel::manager

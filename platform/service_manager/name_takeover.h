// Who may take a name from the live connection holding it. A registrant must
// ask for replacement; it is then let through when it may own the name: with
// a policy file, when the policy lets it register the name; with the open
// policy, only when it is root or the holder's own user, so that an open
// daemon never lets one user take another's live service. Pure functions;
// thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "service_manager/access_policy.h"
#include "service_manager/peer_transport.h"
#include "service_manager/registry.h"

namespace quorvel::manager {

// The replacement a registrant that asked for one gets over a name held by
// another connection of holderUid.
Replacement replacementFor(const AccessPolicy& policy, const PeerIdentity& registrant,
                           const std::u16string& name, uid_t holderUid);

}  // namespace quorvel::manager

// Who may take a name from the live connection holding it. A registrant must
// ask for replacement; it is then let through when it may register the name
// and is the holder's own user, root, or, with a policy file, the user the
// name is reserved for or a user a replace rule allows. So a rule that lets a
// group register a family of names never lets one member take another's live
// service by itself. Pure functions; thread-safe.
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

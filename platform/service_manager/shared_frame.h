// SharedFrame: a finished frame that several peers are sent without a copy
// each (one call's copy for every monitor watching it). Immutable once
// built; the last queue holding it frees it. The reference count is atomic,
// but the daemon only ever touches it from its one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::manager {

using SharedFrame = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace quorvel::manager

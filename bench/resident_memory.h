// The benchmarks read resident sizes as the tests do.
#pragma once

#include "tests/support/resident_memory.h"

namespace quorvel::bench {

using tolvane::testing::residentKiB;

}  // namespace quorvel::bench

// The daemon's access check of a call, in process: a dispatcher with a
// policy file's worth of call rules, one object holding a user's full quota
// of names, and a caller no rule lets through. Measures what one refused
// call, and one policy reload, cost the daemon's single thread.
#pragma once

namespace quorvel::bench {

void registerCallCheckBenchmarks();

}  // namespace quorvel::bench

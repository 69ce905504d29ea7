// Start-up hygiene for programs that log to their standard streams: a
// descriptor 0, 1 or 2 that was closed by whoever started the program would
// otherwise be reused by the next socket, and log lines would be written into
// it. Call first thing in main, before any descriptor is opened.
#pragma once

namespace quorvel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void ensureStandardStreamsOpen();

}  // namespace quorvel

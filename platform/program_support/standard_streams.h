// Start-up hygiene for programs that log to their standard streams: a
// descriptor 0, 1 or 2 that was closed by whoever started the program would
// otherwise be reused by the next socket, and log lines would be written into
// it. Call first thing in main, before any descriptor is opened.
#pragma once

namespace quorvel {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void ensureStandardStreamsOpen();

// For --daemon: closes every descriptor from first on, so the detached
// program holds nothing its launcher left open (a pipe a script waits on).
// Call before the program opens descriptors of its own.
void closeInheritedDescriptors(int first);

}  // namespace quorvel

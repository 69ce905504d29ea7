#include "bench/forked_child.h"

#include <fcntl.h>
#include <unistd.h>

#include "bench/posix_io.h"

namespace quorvel::bench {

ForkedChild::ForkedChild(const Body& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    readEnd.reset();
    // _exit: the parent's atexit handlers and buffered output are not ours.
    _exit(body(writeEnd.get()));
  }
  writeEnd.reset();
  if (pid_ < 0) return;
  char byte = 0;
  // End of file instead of a byte means the child ended before it was ready.
  ready_ = waitReadable(readEnd.get(), std::chrono::milliseconds(10000)) &&
           readExactly(readEnd.get(), &byte, 1);
}

ForkedChild::~ForkedChild() { stopProcess(pid_); }

void ForkedChild::announceReady(int readyFd) {
  const char byte = 1;
  (void)writeAll(readyFd, &byte, 1);
}

}  // namespace quorvel::bench

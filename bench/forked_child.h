// A helper process forked from the benchmark program (no exec): it runs a
// function and says when it is ready through a pipe, so the parent waits on
// that signal, bounded, instead of sleeping. Stopped and reaped on
// destruction. Fork it while the program is still single-threaded.
#pragma once

#include <sys/types.h>

#include <functional>

namespace quorvel::bench {

class ForkedChild {
 public:
  // The child's work: call announceReady(readyFd) once ready, then serve.
  // The return value becomes the child's exit status.
  using Body = std::function<int(int readyFd)>;

  // Forks and waits (at most 10 s) until the child is ready or has ended.
  explicit ForkedChild(const Body& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // For the child: tells the waiting parent that it is ready.
  static void announceReady(int readyFd);

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace quorvel::bench

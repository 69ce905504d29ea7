// TextOutput: the process's two text streams, one bound to standard output and
// one to standard error. Each buffers its bytes; before either stream hands
// bytes to its descriptor or accepts new ones, the other stream's pending bytes
// are flushed, so when both share one file or pipe (2>&1) the bytes appear in
// exactly the order they were written. Pending bytes are flushed at process
// exit (return from main or exit()), on a full buffer and on flush().
// Short writes and EINTR are retried; a write error drops the pending bytes
// and is recorded, so the program can tell its user the output is incomplete.
// Single-threaded: the streams are not safe to use from two threads at once.
#pragma once

#include <cstddef>
#include <string>
#include "quorvel/utils/export.h"

namespace quorvel {
namespace internal {
struct TextOutputAccess;
}

class QUORVEL_EXPORT TextOutput {
 public:
  TextOutput(const TextOutput&) = delete;
  TextOutput& operator=(const TextOutput&) = delete;

  // The one write operation: every byte of every stream goes through here.
  void write(const char* bytes, size_t count);
  // Hands all pending bytes to the descriptor.
  void flush();

  // The errno of the first write to the descriptor that failed (ENOSPC,
  // EBADF, EPIPE...), or 0 while every byte handed on has been written.
  // Pending bytes are not written yet: flush() first to learn their fate.
  [[nodiscard]] int writeError() const { return writeError_; }

 private:
  friend struct internal::TextOutputAccess;  // the runtime's own tests; see
                                             // platform/ipc/text_output_access.h
  friend TextOutput& standardOutput();
  friend TextOutput& standardError();
  QUORVEL_INTERNAL TextOutput(int fd, TextOutput* partner);
  QUORVEL_INTERNAL ~TextOutput();

  // The pair behind standardOutput() and standardError(), made on first use.
  QUORVEL_INTERNAL static TextOutput* processStreams();
  QUORVEL_INTERNAL void flushPartner();
  // Hands this stream's own pending bytes to its descriptor.
  QUORVEL_INTERNAL void drainPending();

  // Writes the bytes to the descriptor, recording the first failure.
  QUORVEL_INTERNAL void writeToDescriptor(const char* bytes, size_t count);

  int fd_;
  TextOutput* partner_;
  std::string pending_;
  int writeError_ = 0;
};

// The two process-wide streams; there are no others.
QUORVEL_EXPORT TextOutput& standardOutput();
QUORVEL_EXPORT TextOutput& standardError();

// Writes the bytes of a zero-terminated string (strlen of it) in one write.
QUORVEL_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
// Writes an unsigned integer in decimal, in one write.
QUORVEL_EXPORT TextOutput& operator<<(TextOutput& out, unsigned value);

}  // namespace quorvel

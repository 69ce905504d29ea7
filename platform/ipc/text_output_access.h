// What the runtime's own tests may do to a text stream that its users may
// not: point it at another descriptor to capture what it writes. Internal,
// never installed, not exported from the library. Single-threaded (as
// TextOutput).
#pragma once

#include "quorvel/ipc/text_output.h"

namespace quorvel {
namespace internal {

struct TextOutputAccess {
  static int redirect(TextOutput& stream, int fd);
};

}  // namespace internal

// Points the stream at another descriptor (flushing first) and returns the
// previous one. The new descriptor starts with no recorded write error.
inline int redirect(TextOutput& stream, int fd) {
  return internal::TextOutputAccess::redirect(stream, fd);
}

}  // namespace quorvel

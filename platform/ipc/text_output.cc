#include "quorvel/ipc/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "ipc/text_output_access.h"

namespace quorvel {
namespace {

// A stream holds at most this many bytes before handing them on.
constexpr size_t kBufferBytes = 64 * 1024;

// Set once the exit-time flush has run: whatever is written after it (by
// later exit handlers or static destructors) goes straight to the descriptor.
bool writeThrough = false;

// Writes every byte, retrying on EINTR and after short writes, and returns 0.
// Gives up on any other error (a closed pipe, a full disk) and returns its
// errno: the remaining bytes are dropped.
int writeFully(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;  // no progress and no reason: never loop on it
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

TextOutput::TextOutput(int fd, TextOutput* partner) : fd_(fd), partner_(partner) {}

TextOutput::~TextOutput() = default;

void TextOutput::write(const char* bytes, size_t count) {
  if (count == 0) return;
  flushPartner();
  if (pending_.size() + count > kBufferBytes) {
    drainPending();
    if (count >= kBufferBytes) {
      writeToDescriptor(bytes, count);  // larger than the buffer: no point copying it
      return;
    }
  }
  pending_.append(bytes, count);
  if (writeThrough) drainPending();
}

void TextOutput::flush() {
  flushPartner();
  drainPending();
}

int internal::TextOutputAccess::redirect(TextOutput& stream, int fd) {
  stream.flush();
  const int previous = stream.fd_;
  stream.fd_ = fd;
  stream.writeError_ = 0;
  return previous;
}

void TextOutput::flushPartner() {
  if (partner_ != nullptr) partner_->drainPending();
}

void TextOutput::drainPending() {
  if (pending_.empty()) return;
  writeToDescriptor(pending_.data(), pending_.size());
  pending_.clear();
}

void TextOutput::writeToDescriptor(const char* bytes, size_t count) {
  const int error = writeFully(fd_, bytes, count);
  if (writeError_ == 0) writeError_ = error;
}

TextOutput* TextOutput::processStreams() {
  // Never destroyed, so the streams stay usable from any exit handler or
  // static destructor; flushed by an exit handler registered on first use.
  static TextOutput* const streams = [] {
    auto* pair = new TextOutput[2]{{STDOUT_FILENO, nullptr}, {STDERR_FILENO, nullptr}};
    pair[0].partner_ = &pair[1];
    pair[1].partner_ = &pair[0];
    std::atexit([] {
      TextOutput* both = processStreams();
      both[0].flush();
      both[1].flush();
      writeThrough = true;
    });
    return pair;
  }();
  return streams;
}

TextOutput& standardOutput() { return TextOutput::processStreams()[0]; }

TextOutput& standardError() { return TextOutput::processStreams()[1]; }

TextOutput& operator<<(TextOutput& out, const char* text) {
  if (text != nullptr) out.write(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, unsigned value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.write(digits, static_cast<size_t>(result.ptr - digits));
  return out;
}

}  // namespace quorvel

#include "quorvel/ipc/text_output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

// A stream holds at most this many bytes before handing them on.
constexpr size_t kBufferBytes = 64 * 1024;

// Set once the exit-time flush has run: whatever is written after it (by
// later exit handlers or static destructors) goes straight to the descriptor.
bool writeThrough = false;

// Writes every byte, retrying on EINTR and after short writes. Gives up on
// any other error (a closed pipe, a full disk): the bytes are dropped.
void writeFully(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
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
      writeFully(fd_, bytes, count);  // larger than the buffer: no point copying it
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

int TextOutput::redirect(int fd) {
  flush();
  const int previous = fd_;
  fd_ = fd;
  return previous;
}

void TextOutput::flushPartner() {
  if (partner_ != nullptr) partner_->drainPending();
}

void TextOutput::drainPending() {
  if (pending_.empty()) return;
  writeFully(fd_, pending_.data(), pending_.size());
  pending_.clear();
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

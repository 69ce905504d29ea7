/*
 * Builds protocol frames by hand and carries out simple request and reply steps over a
 * FrameChannel. frameOf runs a filler on a FrameWriter. exchange sends a frame and looks for the
 * reply with the matching serial. statusOf and lookUp decode the leading fields of a reply.
 * openRaw makes a bare Unix socket connection that is not greeted.
 */
#include "bench/raw_frames.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace quorvel::bench {

using wire::FrameKind;

std::vector<uint8_t> frameOf(FrameKind kind, uint32_t serial,
                             const std::function<void(wire::FrameWriter&)>& fill) {
  wire::FrameWriter writer(kind, serial);
  fill(writer);
  std::vector<uint8_t> frame;
  (void)writer.finish(&frame);
  return frame;
}

std::vector<uint8_t> helloFrame() {
  return frameOf(FrameKind::kHello, 1, [](auto& w) { w.u32(wire::kProtocolVersion); });
}

bool exchange(FrameChannel& channel, const std::vector<uint8_t>& request, uint32_t serial,
              FrameKind replyKind, Frame* reply) {
  // One deadline covers the send and every receive, so the whole exchange is bounded by
  // kStepTimeout rather than each frame.
  const Deadline deadline = deadlineAfter(kStepTimeout);
  if (channel.send(request, deadline) != kOk) return false;
  // Frames with other serials are skipped, up to 16 in all. The first frame with the matching
  // serial decides, and a wrong kind gives false.
  for (int frames = 0; frames < 16; ++frames) {
    if (channel.receive(reply, deadline) != ReceiveResult::kGotFrame) return false;
    if (reply->header.serial == serial) return reply->header.kind == replyKind;
  }
  return false;
}

int32_t statusOf(const Frame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = kDeadObject;
  // A payload shorter than an i32 gives kMalformedMessage.
  return reader.i32(&status) ? status : kMalformedMessage;
}

UniqueFd openRaw(const std::string& socketPath, bool nonBlocking) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path must leave room for the terminating zero, which the zeroed address already holds.
  if (socketPath.size() >= sizeof(address.sun_path)) return UniqueFd();
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return UniqueFd();
  }
  return fd;
}

uint64_t lookUp(FrameChannel& channel, const std::string& name) {
  // Each byte is widened to one char16_t, so only ASCII names arrive unchanged.
  const std::u16string text(name.begin(), name.end());
  Frame reply;
  if (!exchange(channel, frameOf(FrameKind::kLookup, 2, [&](auto& w) { w.string(text); }), 2,
                FrameKind::kLookupReply, &reply)) {
    return 0;
  }
  wire::PayloadReader reader(reply.payload.data(), reply.payload.size());
  int32_t status = 0;
  uint64_t handle = 0;
  // Returns 0 for a failed exchange, a short payload or a non-kOk status alike.
  return reader.i32(&status) && reader.u64(&handle) && status == kOk ? handle : 0;
}

}  // namespace quorvel::bench

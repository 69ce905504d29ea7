// Typed frames: each frame kind's payload as a struct that writes itself into
// a FrameWriter and reads itself from a PayloadReader, and the two functions
// that turn such a struct into a whole frame and back. The structs live in
// greeting_frames.h, name_frames.h, call_frames.h and monitor_frames.h; their
// layouts are described in wire_format.h. Pure functions; thread-safe.
//
// A payload struct has either
//   static constexpr FrameKind kKind;            the one kind that carries it
// or, when two kinds share its layout,
//   FrameKind kind() const;                      the kind it is sent as
//   static bool isCarriedBy(FrameKind kind);     the kinds it is read from
// and always
//   void write(FrameWriter& writer) const;       its fields, in order
//   [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
// where read() takes the whole payload and is false for one that is cut
// short, has bytes left over or breaks a rule of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvel/utils/status.h"
#include "wire/wire_format.h"

namespace quorvel::wire {

// Strings in a request are read up to what a frame can hold, so that a name
// that is too long gets kBadValue from the manager instead of costing the
// peer its connection.
inline constexpr size_t kMaxRequestStringUnits = kMaxFramePayload / 2;

// Bytes carried as they are (a parcel), borrowed: decoded, they point into the
// frame read, which must outlive them; to encode, into the caller's bytes.
struct ByteView {
  const uint8_t* data = nullptr;
  size_t size = 0;

  bool operator==(const ByteView& other) const {
    return size == other.size && (size == 0 || std::memcmp(data, other.data, size) == 0);
  }
};

template <typename Payload>
FrameKind frameKindOf(const Payload& payload) {
  if constexpr (requires { Payload::kKind; }) {
    return Payload::kKind;
  } else {
    return payload.kind();
  }
}

template <typename Payload>
bool isCarriedBy(FrameKind kind) {
  if constexpr (requires { Payload::kKind; }) {
    return kind == Payload::kKind;
  } else {
    return Payload::isCarriedBy(kind);
  }
}

// The whole frame. kMessageTooLarge when the payload exceeds kMaxFramePayload
// (*frame is left alone then).
template <typename Payload>
[[nodiscard]] StatusCode encodeFrame(const Payload& payload, uint32_t serial,
                                     std::vector<uint8_t>* frame) {
  FrameWriter writer(frameKindOf(payload), serial);
  payload.write(writer);
  return writer.finish(frame);
}

// The whole frame, for a payload bounded by what it holds (a status, a
// handle, a page kept within its limit): empty only if that bound is broken.
template <typename Payload>
std::vector<uint8_t> encodeBoundedFrame(const Payload& payload, uint32_t serial) {
  std::vector<uint8_t> frame;
  (void)encodeFrame(payload, serial, &frame);
  return frame;
}

// False when the kind does not carry this payload or the bytes are malformed.
template <typename Payload>
[[nodiscard]] bool decodePayload(FrameKind kind, const uint8_t* bytes, size_t count,
                                 Payload* payload) {
  if (!isCarriedBy<Payload>(kind)) return false;
  PayloadReader reader(bytes, count);
  return payload->read(kind, reader);
}

// The same for any received frame with a header and a payload vector.
template <typename AnyFrame, typename Payload>
[[nodiscard]] bool decodeFrame(const AnyFrame& frame, Payload* payload) {
  return decodePayload(frame.header.kind, frame.payload.data(), frame.payload.size(), payload);
}

}  // namespace quorvel::wire

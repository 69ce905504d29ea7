// The frames that open and end a connection to the manager: kHello and its
// kHelloReply, and kGoodbye (layouts in wire_format.h, the pattern in
// frame_codec.h). Values; thread-safe.
#pragma once

#include <cstdint>

#include "wire/frame_codec.h"

namespace quorvel::wire {

struct HelloRequest {
  static constexpr FrameKind kKind = FrameKind::kHello;
  uint32_t version = 0;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const HelloRequest&) const = default;
};

struct HelloReply {
  static constexpr FrameKind kKind = FrameKind::kHelloReply;
  int32_t status = kOk;
  uint32_t callTimeoutMs = 0;
  // Not sent by managers that predate them; read as 0 then.
  uint32_t maxCallsPerConnection = 0;
  uint32_t features = 0;

  void write(FrameWriter& writer) const;
  // The last two fields come both or not at all; bytes after them are left
  // for fields a newer manager may add.
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const HelloReply&) const = default;
};

struct Goodbye {
  static constexpr FrameKind kKind = FrameKind::kGoodbye;
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const Goodbye&) const = default;
};

}  // namespace quorvel::wire

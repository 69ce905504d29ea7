// The frames about objects passed in parcels (protocol version 4, behind
// kFeatureObjects): a holder releasing its references and asking to hear of
// an object's end, an owner giving an object up, and the manager's notices
// to owners and holders (layouts in docs/protocol.md, the pattern in
// frame_codec.h). Values; thread-safe.
#pragma once

#include <cstdint>

#include "wire/frame_codec.h"

namespace quorvel::wire {

// Why a kDeathNotice was sent. kManagerGone is never on the wire: a library
// tells its own holders so when its connection to the manager breaks.
inline constexpr int32_t kOwnerGone = 1;
inline constexpr int32_t kObjectDropped = 2;
inline constexpr int32_t kManagerGone = 3;

struct ReleaseRequest {
  static constexpr FrameKind kKind = FrameKind::kRelease;
  uint64_t handle = 0;
  uint32_t count = 0;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const ReleaseRequest&) const = default;
};

// kDeathLink, or kDeathUnlink when unlinking.
struct DeathLinkRequest {
  bool unlinking = false;
  uint64_t handle = 0;

  FrameKind kind() const { return unlinking ? FrameKind::kDeathUnlink : FrameKind::kDeathLink; }
  static bool isCarriedBy(FrameKind kind) {
    return kind == FrameKind::kDeathLink || kind == FrameKind::kDeathUnlink;
  }
  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const DeathLinkRequest&) const = default;
};

struct LinkReply {
  static constexpr FrameKind kKind = FrameKind::kLinkReply;
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const LinkReply&) const = default;
};

struct DropObjectRequest {
  static constexpr FrameKind kKind = FrameKind::kDropObject;
  uint64_t objectId = 0;  // the sender's own

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const DropObjectRequest&) const = default;
};

// To an owner, serial 0: no connection holds the object any more.
struct ObjectUnreferenced {
  static constexpr FrameKind kKind = FrameKind::kObjectUnreferenced;
  uint64_t objectId = 0;
  uint32_t writesSeen = 0;  // the tag-7 writes of it the manager read

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const ObjectUnreferenced&) const = default;
};

// To a linked holder, serial 0: the object is gone.
struct DeathNotice {
  static constexpr FrameKind kKind = FrameKind::kDeathNotice;
  uint64_t handle = 0;
  int32_t reason = kOwnerGone;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const DeathNotice&) const = default;
};

}  // namespace quorvel::wire

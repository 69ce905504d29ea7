// The frames of a call: the caller's kInvoke and the manager's answers to it,
// and the service's kTransactionReply (layouts in wire_format.h, the pattern
// in frame_codec.h; kTransaction's fields are in wire_format.h). A parcel is
// carried as the bytes it came as, valid or not. Values; thread-safe.
#pragma once

#include <cstdint>

#include "wire/frame_codec.h"

namespace quorvel::wire {

// kInvoke, or kInvokeRetryable when retryable.
struct InvokeRequest {
  bool retryable = false;
  uint64_t handle = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  ByteView parcel;  // the rest of the payload

  FrameKind kind() const { return retryable ? FrameKind::kInvokeRetryable : FrameKind::kInvoke; }
  static bool isCarriedBy(FrameKind kind) {
    return kind == FrameKind::kInvoke || kind == FrameKind::kInvokeRetryable;
  }
  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const InvokeRequest&) const = default;
};

struct InvokeReply {
  static constexpr FrameKind kKind = FrameKind::kInvokeReply;
  int32_t status = kOk;
  ByteView parcel;  // the rest of the payload

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const InvokeReply&) const = default;
};

// The manager did not forward a kInvokeRetryable, for a limit that lifts.
struct InvokeRefused {
  static constexpr FrameKind kKind = FrameKind::kInvokeRefused;
  int32_t status = kOk;

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const InvokeRefused&) const = default;
};

struct TransactionReply {
  static constexpr FrameKind kKind = FrameKind::kTransactionReply;
  int32_t status = kOk;
  ByteView parcel;  // the rest of the payload

  void write(FrameWriter& writer) const;
  [[nodiscard]] bool read(FrameKind kind, PayloadReader& reader);
  bool operator==(const TransactionReply&) const = default;
};

}  // namespace quorvel::wire

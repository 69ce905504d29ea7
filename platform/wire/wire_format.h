// The frames exchanged over the service manager's socket, and the little
// readers and writers that build and parse their payloads. Shared by the
// client library, the service library and the daemon. Pure functions over
// bytes; thread-safe.
//
// Every frame is a 12-byte header and a payload; docs/protocol.md describes
// each frame kind's fields, the hello and goodbye rules and the protocol
// versions. Keep it in step with this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/little_endian.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"

namespace quorvel::wire {

// Version 2 added the caller fields to kTransaction, version 3 kNameLost,
// version 4 objects in parcels (tag 7, and the frames behind
// kFeatureObjects) and descriptors beside them (kFeatureDescriptors). The manager still accepts
// version 1 peers (the first 1.0.0 libraries) and versions 2 and 3, and sends each only the frames
// its version knows.
inline constexpr uint32_t kProtocolVersion = 4;
inline constexpr uint32_t kCallerFieldsVersion = 2;
// What a connection that serves nothing greets with: it never receives
// kTransaction or kNameLost, and every newer frame it sends is announced by a
// feature bit, so it need not shut out managers that speak only version 2.
inline constexpr uint32_t kClientProtocolVersion = 2;
inline constexpr uint32_t kNameLostVersion = 3;
inline constexpr uint32_t kObjectsVersion = 4;
inline constexpr uint32_t kLegacyProtocolVersion = 1;
inline constexpr size_t kFrameHeaderSize = 12;
// The most descriptors one frame may carry (the header's count).
inline constexpr size_t kMaxDescriptorsPerFrame = 64;
// A parcel at the limit plus room for the fields before it.
inline constexpr size_t kMaxFramePayload = kMaxParcelBytes + 64;
// The longest call timeout a manager advertises in kHelloReply (a day).
inline constexpr uint32_t kMaxCallTimeoutMs = 24 * 60 * 60 * 1000;
// Names are 1 to kMaxNameUnits code units (isValidServiceName says which).
inline constexpr size_t kMaxNameUnits = 255;

enum class FrameKind : uint16_t {
  kHello = 1,
  kHelloReply = 2,
  kLookup = 3,
  kLookupReply = 4,
  kList = 5,
  kListReply = 6,
  kRegister = 7,
  kRegisterReply = 8,
  kInvoke = 9,
  kInvokeReply = 10,
  kTransaction = 11,
  kTransactionReply = 12,
  kGoodbye = 13,
  kListHandles = 14,
  kListHandlesReply = 15,
  kInvokeRetryable = 16,
  kInvokeRefused = 17,
  kRegisterReplacing = 18,
  kNameLost = 19,
  kMonitor = 20,
  kMonitorReply = 21,
  kMonitorEvent = 22,
  kUnregister = 23,
  kRelease = 24,
  kDeathLink = 25,
  kLinkReply = 26,
  kDeathUnlink = 27,
  kDropObject = 28,
  kObjectUnreferenced = 29,
  kDeathNotice = 30,
};

// The feature bits of kHelloReply.
inline constexpr uint32_t kFeatureListHandles = 1u << 0;
inline constexpr uint32_t kFeatureRetryableInvoke = 1u << 1;
inline constexpr uint32_t kFeatureReplaceName = 1u << 2;
inline constexpr uint32_t kFeatureMonitor = 1u << 3;
inline constexpr uint32_t kFeatureUnregister = 1u << 4;
inline constexpr uint32_t kFeatureObjects = 1u << 5;
// Calls and replies may carry descriptors, to and from version 4 peers.
inline constexpr uint32_t kFeatureDescriptors = 1u << 6;

bool isKnownFrameKind(uint16_t kind);

struct FrameHeader {
  uint32_t payloadSize = 0;
  FrameKind kind = FrameKind::kHello;
  // Descriptors sent with the frame's first byte (SCM_RIGHTS), one for each
  // descriptor item of its parcel, in order.
  uint16_t descriptorCount = 0;
  uint32_t serial = 0;
};

// Parses a header from exactly kFrameHeaderSize bytes. kMessageTooLarge when
// payloadSize exceeds kMaxFramePayload, kMalformedMessage for an unknown kind
// or more than kMaxDescriptorsPerFrame descriptors.
[[nodiscard]] StatusCode decodeFrameHeader(const uint8_t* bytes, FrameHeader* header);

// Builds one frame: the header is written when finish() is called.
class FrameWriter {
 public:
  // Room for most frames of fields alone: 64 bytes with the header.
  static constexpr size_t kUsualPayloadBytes = 64 - kFrameHeaderSize;
  // expectedPayload: the room the frame's buffer starts with, so that a
  // frame whose size is known is written without growing it on the way.
  explicit FrameWriter(FrameKind kind, uint32_t serial,
                       size_t expectedPayload = kUsualPayloadBytes);
  // The same in a buffer kept from an earlier frame (its bytes are dropped).
  FrameWriter(FrameKind kind, uint32_t serial, size_t expectedPayload, std::vector<uint8_t> buffer);
  // Builds the frame at the end of *frames, after the frames already there,
  // instead of in a buffer of its own: frames that go out in one write are
  // built where they are sent from. Finish it with finishInPlace().
  FrameWriter(FrameKind kind, uint32_t serial, std::vector<uint8_t>* frames);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // The number of descriptors that go with the frame (0 unless set).
  FrameWriter& descriptorCount(size_t count);

  FrameWriter& u8(uint8_t value);
  FrameWriter& u32(uint32_t value);
  FrameWriter& i32(int32_t value);
  FrameWriter& u64(uint64_t value);
  FrameWriter& string(const String16& text);
  FrameWriter& string(const std::u16string& text) { return string(std::u16string_view(text)); }
  FrameWriter& string(std::u16string_view text);
  // A literal is written as its units, not made a String16 or a u16string first.
  FrameWriter& string(const char16_t* text) { return string(std::u16string_view(text)); }
  FrameWriter& bytes(const uint8_t* data, size_t count);
  FrameWriter& parcel(const Parcel& parcel) {
    return bytes(parcel.encoded().data(), parcel.encoded().size());
  }

  size_t payloadSize() const { return out_->size() - start_ - kFrameHeaderSize; }
  // The whole frame, header first. kMessageTooLarge when the payload exceeds
  // kMaxFramePayload (the frame must not be sent then).
  [[nodiscard]] StatusCode finish(std::vector<uint8_t>* frame);
  // The same for a frame whose last tailBytes are sent separately after
  // *head (a parcel's bytes, not copied into the frame).
  [[nodiscard]] StatusCode finishBefore(size_t tailBytes, std::vector<uint8_t>* head);
  // For a frame built at the end of a buffer of frames: writes its size.
  // kMessageTooLarge takes the frame back out, leaving the frames before it.
  [[nodiscard]] StatusCode finishInPlace();

 private:
  void writeHeader(FrameKind kind, uint32_t serial);
  StatusCode writeSize(size_t tailBytes);

  std::vector<uint8_t> own_;
  std::vector<uint8_t>* out_;  // own_, or the frames it is built after
  size_t start_;               // where in *out_ the frame begins
};

// Reads a payload front to back. Every read checks the remaining length
// first; after any failed read the reader is marked failed and every later
// read fails too, so a parser may check ok() once at the end.
class PayloadReader {
 public:
  PayloadReader(const uint8_t* data, size_t count) : data_(data), remaining_(count) {}

  // Inline: a call's fields are read one by one, on every hop.
  bool u8(uint8_t* value) { return read(1, value); }
  bool u32(uint32_t* value) { return read(4, value); }
  bool i32(int32_t* value) { return read(4, value); }
  bool u64(uint64_t* value) { return read(8, value); }
  // Fails for more than maxUnits code units (without reading them).
  bool string(std::u16string* text, size_t maxUnits);
  // Decodes everything left as a parcel; false for malformed or oversized bytes.
  bool parcel(Parcel* parcel);
  // The bytes left, without consuming them.
  const uint8_t* rest() const { return data_; }
  size_t remaining() const { return remaining_; }
  bool atEnd() const { return remaining_ == 0; }
  bool ok() const { return ok_; }

 private:
  bool take(size_t count, const uint8_t** bytes) {
    if (!ok_ || count > remaining_) {
      ok_ = false;
      return false;
    }
    *bytes = data_;
    data_ += count;
    remaining_ -= count;
    return true;
  }
  // The width low bytes as the integer's type (a signed one wraps).
  template <typename Integer>
  bool read(size_t width, Integer* value) {
    const uint8_t* bytes = nullptr;
    if (!take(width, &bytes)) return false;
    *value = static_cast<Integer>(getLittleEndian(bytes, width));
    return true;
  }

  const uint8_t* data_;
  size_t remaining_;
  bool ok_ = true;
};

// Who made a call, as the manager saw the caller's connection.
struct CallerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// The fields of a kTransaction before its parcel.
struct TransactionFields {
  uint64_t objectId = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  CallerCredentials caller;
};

// The bytes before the parcel in each layout of kTransaction.
inline constexpr size_t kTransactionFixedBytes = 8 + 4 + 4 + 4 + 4 + 4;
inline constexpr size_t kLegacyTransactionFixedBytes = 8 + 4 + 4;

// Writes the fields of a kTransaction for a peer of the given protocol
// version (the caller fields only from kCallerFieldsVersion on).
void writeTransactionFields(FrameWriter& writer, const TransactionFields& fields,
                            uint32_t peerVersion);
// Writes the fields of a kInvoke before its parcel, at once as above.
void writeInvokeFields(FrameWriter& writer, uint64_t handle, uint32_t code, uint32_t flags);
// Reads the fields of a kTransaction in kProtocolVersion's layout; false
// when the payload is too short for them.
[[nodiscard]] bool readTransactionFields(PayloadReader& reader, TransactionFields* fields);

// Names: non-empty, at most kMaxNameUnits code units, and text a person can
// read and type: no control character (U+0000..U+001F, U+007F..U+009F), line
// or paragraph separator (U+2028, U+2029), bidirectional control, invisible
// character (isInvisible: zero-width space, soft hyphen, byte order mark,
// directional marks, ...) or unpaired surrogate. So a listed name is always
// shown as it is, and two names cannot differ only by what does not show;
// names in different scripts may still look alike.
bool isValidServiceName(const std::u16string& name);

}  // namespace quorvel::wire

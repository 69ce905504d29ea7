// The frames exchanged over the service manager's socket, and the little
// readers and writers that build and parse their payloads. Shared by the
// client library, the service library and the daemon. Pure functions over
// bytes; thread-safe.
//
// Every frame is a 12-byte header followed by its payload. All integers are
// little-endian.
//
//   u32 payloadSize   bytes after the header, at most kMaxFramePayload
//   u16 kind          a FrameKind
//   u16 reserved      0
//   u32 serial        chosen by the sender of a request, echoed in its reply
//
// A string in a payload is u32 count of UTF-16 code units, then the units as
// u16 each. A parcel in a payload is its encoded bytes and always comes last,
// filling the rest of the payload.
//
// Requests and their replies (payload fields in order):
//
//   kHello             u32 protocol version
//   kHelloReply        i32 status, u32 call timeout in ms (at most kMaxCallTimeoutMs),
//                      then, from managers that have them, u32 calls one
//                      connection may have in flight and u32 feature bits
//                      (kFeature...); a reply without them means 0 features
//   kLookup            string name
//   kLookupReply       i32 status, u64 handle (0: not registered)
//   kList              string after (empty: from the start)
//   kListReply         i32 status, u8 more, u32 count, count strings
//                      (the names sorted by code units that follow "after";
//                      "more" is 1 when the reply was cut short; the
//                      manager keeps each reply to about 64 KiB)
//   kRegister          u64 object id (chosen by the service, not 0), string name
//   kRegisterReply     i32 status
//   kInvoke            u64 handle, u32 code, u32 flags, parcel request
//   kInvokeReply       i32 status, parcel reply
//
// Sent only to a manager whose greeting advertised the feature (an older
// manager drops a peer for a frame kind it does not know):
//
//   kListHandles       string after                       (kFeatureListHandles)
//   kListHandlesReply  i32 status, u8 more, u32 count, count times
//                      (string name, u64 handle): kListReply's page with
//                      each name's handle, so no kLookup per name follows
//   kInvokeRetryable   as kInvoke                         (kFeatureRetryableInvoke)
//   kInvokeRefused     i32 status: the manager did not forward the call
//                      because of a limit that lifts (the caller's calls in
//                      flight, a service not reading its calls); the caller
//                      may send it again. Every other answer to a
//                      kInvokeRetryable is a kInvokeReply, as for kInvoke, so
//                      a service's own kLimitReached is never mistaken for it.
//   kRegisterReplacing as kRegister                     (kFeatureReplaceName)
//                      answered by a kRegisterReply; a name another live
//                      connection holds is taken from it when the registrant
//                      may own the name (kRegister leaves it to its holder)
//   kMonitor           u32 count, count strings: the names whose calls to
//                      watch; none watches every call   (kFeatureMonitor)
//   kMonitorReply      i32 status: kOk, kPermissionDenied when the access
//                      policy refuses a name (or, with none, watching all),
//                      kBadValue for an invalid name or too many, or from a
//                      connection holding names or calls; kLimitReached
//                      when too many monitors are attached
//
// Sent by the manager, with serial 0, only to a peer that greeted with
// kNameLostVersion or later:
//
//   kNameLost          string name, i32 status: a name the peer held was taken
//                      from it (kPermissionDenied: a registrant replaced it);
//                      calls under that name no longer reach the peer
//
// After a kOk kMonitorReply the connection only receives: any request but
// kGoodbye ends it. The manager sends it, with serial 0, a copy of each call
// it handles from then on (forwarded, refused or failed) and of its answer:
//
//   kMonitorEvent      u8 event (MonitorEventKind), u64 call id (the same in
//                      a call and its reply; 0 in kLost), i64 wall-clock
//                      time in microseconds since the Unix epoch, then
//     kCall and kReply u32 caller uid, u32 caller gid, i32 caller pid,
//                      string service name, u64 handle, u32 code, u32 flags,
//     then kReply      i32 status, u64 latency in microseconds (from the
//                      call's arrival to its answer),
//     then both        u8 1 when the parcel is left out (too large to fit
//                      beside the fields), else 0; the parcel: the request
//                      of a kCall, the reply of a kReply
//     kLost            u64 events dropped since the last one sent,
//                      because the monitor had fallen behind
//
// The service name is, for a monitor of some names, the first of the
// object's names (in code-unit order) among them; for a monitor of every
// call, the object's first name; empty for a handle no object answers to.
//
// The manager forwards each kInvoke to the object's owner as:
//
//   kTransaction       u64 object id, u32 code, u32 flags, u32 caller uid,
//                      u32 caller gid, i32 caller pid, parcel request
//   kTransactionReply  i32 status, parcel reply     (serial of the kTransaction)
//
// The caller's uid, gid and pid are the kernel's peer credentials of the
// caller's connection (SO_PEERCRED, taken when it connected); nothing a caller
// sends can change them. A peer that greeted with kLegacyProtocolVersion gets
// kTransaction without the three caller fields, as that version defined it.
//
// A connection's first frame must be kHello with a version from
// kLegacyProtocolVersion to kProtocolVersion: anything else first, or another
// version, ends the connection. When the manager ends or refuses a whole
// connection (a quota, a missed deadline, a request before the hello, another
// version, an oversized or malformed frame) it may send one last frame before
// closing:
//
//   kGoodbye           i32 status
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "quorvel/utils/string16.h"

namespace quorvel::wire {

// Version 2 added the caller fields to kTransaction, version 3 kNameLost. The
// manager still accepts version 1 peers (the first 1.0.0 libraries) and
// version 2 peers, and sends each only the frames its version knows.
inline constexpr uint32_t kProtocolVersion = 3;
inline constexpr uint32_t kCallerFieldsVersion = 2;
// What a connection that serves nothing greets with: it never receives
// kTransaction or kNameLost, and every newer frame it sends is announced by a
// feature bit, so it need not shut out managers that speak only version 2.
inline constexpr uint32_t kClientProtocolVersion = 2;
inline constexpr uint32_t kNameLostVersion = 3;
inline constexpr uint32_t kLegacyProtocolVersion = 1;
inline constexpr size_t kFrameHeaderSize = 12;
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
};

// The feature bits of kHelloReply.
inline constexpr uint32_t kFeatureListHandles = 1u << 0;
inline constexpr uint32_t kFeatureRetryableInvoke = 1u << 1;
inline constexpr uint32_t kFeatureReplaceName = 1u << 2;
inline constexpr uint32_t kFeatureMonitor = 1u << 3;

bool isKnownFrameKind(uint16_t kind);

struct FrameHeader {
  uint32_t payloadSize = 0;
  FrameKind kind = FrameKind::kHello;
  uint32_t serial = 0;
};

// Parses a header from exactly kFrameHeaderSize bytes. kMessageTooLarge when
// payloadSize exceeds kMaxFramePayload, kMalformedMessage for an unknown kind
// or a non-zero reserved field.
[[nodiscard]] StatusCode decodeFrameHeader(const uint8_t* bytes, FrameHeader* header);

// Builds one frame: the header is written when finish() is called.
class FrameWriter {
 public:
  FrameWriter(FrameKind kind, uint32_t serial);

  FrameWriter& u8(uint8_t value);
  FrameWriter& u32(uint32_t value);
  FrameWriter& i32(int32_t value);
  FrameWriter& u64(uint64_t value);
  FrameWriter& string(const String16& text);
  FrameWriter& string(const std::u16string& text);
  FrameWriter& bytes(const uint8_t* data, size_t count);
  FrameWriter& parcel(const Parcel& parcel) {
    return bytes(parcel.encoded().data(), parcel.encoded().size());
  }

  size_t payloadSize() const { return frame_.size() - kFrameHeaderSize; }
  // The whole frame, header first. kMessageTooLarge when the payload exceeds
  // kMaxFramePayload (the frame must not be sent then).
  [[nodiscard]] StatusCode finish(std::vector<uint8_t>* frame);

 private:
  std::vector<uint8_t> frame_;
};

// Reads a payload front to back. Every read checks the remaining length
// first; after any failed read the reader is marked failed and every later
// read fails too, so a parser may check ok() once at the end.
class PayloadReader {
 public:
  PayloadReader(const uint8_t* data, size_t count) : data_(data), remaining_(count) {}

  bool u8(uint8_t* value);
  bool u32(uint32_t* value);
  bool i32(int32_t* value);
  bool u64(uint64_t* value);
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
  bool take(size_t count, const uint8_t** bytes);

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

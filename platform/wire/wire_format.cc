/*
 * Implements the frame header codec, the frame writer, the payload reader's string and parcel
 * reads, and the call fields that kInvoke and kTransaction share. A FrameWriter first writes a
 * 12-byte header with the size left at zero and then appends the payload. One of its finish calls
 * then patches the size in at start_, either in the writer's own buffer or in a shared buffer of
 * frames. All integers are little-endian.
 */
#include "wire/wire_format.h"

#include <utility>

#include "base/little_endian.h"

namespace quorvel::wire {

// The kinds are numbered without gaps from kHello to kDeathNotice, so a range check is enough. A
// new last kind must move the upper bound.
bool isKnownFrameKind(uint16_t kind) {
  return kind >= static_cast<uint16_t>(FrameKind::kHello) &&
         kind <= static_cast<uint16_t>(FrameKind::kDeathNotice);
}

// The header holds the size at offset 0 (4 bytes), the kind at 4 (2), the descriptor count at 6
// (2) and the serial at 8 (4). The size is checked first, so an oversized frame of unknown kind
// reports kMessageTooLarge, and *header is written only on kOk.
StatusCode decodeFrameHeader(const uint8_t* bytes, FrameHeader* header) {
  const auto payloadSize = static_cast<uint32_t>(getLittleEndian(bytes, 4));
  const auto kind = static_cast<uint16_t>(getLittleEndian(bytes + 4, 2));
  const auto descriptors = static_cast<uint16_t>(getLittleEndian(bytes + 6, 2));
  if (payloadSize > kMaxFramePayload) return kMessageTooLarge;
  if (!isKnownFrameKind(kind) || descriptors > kMaxDescriptorsPerFrame) return kMalformedMessage;
  header->payloadSize = payloadSize;
  header->kind = static_cast<FrameKind>(kind);
  header->descriptorCount = descriptors;
  header->serial = static_cast<uint32_t>(getLittleEndian(bytes + 8, 4));
  return kOk;
}

FrameWriter::FrameWriter(FrameKind kind, uint32_t serial, size_t expectedPayload)
    : FrameWriter(kind, serial, expectedPayload, {}) {}

FrameWriter::FrameWriter(FrameKind kind, uint32_t serial, size_t expectedPayload,
                         std::vector<uint8_t> buffer)
    : own_(std::move(buffer)), out_(&own_), start_(0) {
  own_.clear();
  // With the default expectedPayload of 52 bytes, this reserves 64 bytes in all.
  own_.reserve(kFrameHeaderSize + expectedPayload);
  writeHeader(kind, serial);
}

FrameWriter::FrameWriter(FrameKind kind, uint32_t serial, std::vector<uint8_t>* frames)
    : out_(frames), start_(frames->size()) {
  writeHeader(kind, serial);
}

void FrameWriter::writeHeader(FrameKind kind, uint32_t serial) {
  uint8_t header[kFrameHeaderSize] = {};  // payload size filled in by finish(), no descriptors
  encodeLittleEndian(static_cast<uint16_t>(kind), 2, header + 4);
  encodeLittleEndian(serial, 4, header + 8);
  out_->insert(out_->end(), header, header + kFrameHeaderSize);
}

FrameWriter& FrameWriter::descriptorCount(size_t count) {
  // The count is patched into the header rather than written in sequence, so it may be set at any
  // point before finishing.
  encodeLittleEndian(count, 2, out_->data() + start_ + 6);
  return *this;
}

FrameWriter& FrameWriter::u8(uint8_t value) {
  out_->push_back(value);
  return *this;
}

FrameWriter& FrameWriter::u32(uint32_t value) {
  putLittleEndian(value, 4, out_);
  return *this;
}

FrameWriter& FrameWriter::i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }

FrameWriter& FrameWriter::u64(uint64_t value) {
  putLittleEndian(value, 8, out_);
  return *this;
}

FrameWriter& FrameWriter::string(const String16& text) { return string(text.units()); }

FrameWriter& FrameWriter::string(std::u16string_view text) {
  u32(static_cast<uint32_t>(text.size()));
  // One resize for the whole string: list pages are thousands of names,
  // written unit by unit they cost more than the rest.
  const size_t at = out_->size();
  out_->resize(at + 2 * text.size());
  encodeUnitsLittleEndian(text, out_->data() + at);
  return *this;
}

FrameWriter& FrameWriter::bytes(const uint8_t* data, size_t count) {
  out_->insert(out_->end(), data, data + count);
  return *this;
}

StatusCode FrameWriter::finish(std::vector<uint8_t>* frame) { return finishBefore(0, frame); }

StatusCode FrameWriter::finishBefore(size_t tailBytes, std::vector<uint8_t>* head) {
  const StatusCode sized = writeSize(tailBytes);
  if (sized != kOk) return sized;
  *head = std::move(own_);
  own_.clear();
  return kOk;
}

StatusCode FrameWriter::finishInPlace() {
  const StatusCode sized = writeSize(0);
  // On failure the buffer is cut back to start_, which leaves the frames written before this one
  // whole.
  if (sized != kOk) out_->resize(start_);
  return sized;
}

StatusCode FrameWriter::writeSize(size_t tailBytes) {
  // tailBytes is bounded first and the payload is then compared with the room left, so
  // payloadSize() + tailBytes is never formed when it could overflow. For example, with tailBytes
  // equal to kMaxFramePayload, a single payload byte already fails.
  if (tailBytes > kMaxFramePayload || payloadSize() > kMaxFramePayload - tailBytes) {
    return kMessageTooLarge;
  }
  const size_t payload = payloadSize() + tailBytes;
  encodeLittleEndian(payload, 4, out_->data() + start_);
  return kOk;
}

bool PayloadReader::string(std::u16string* text, size_t maxUnits) {
  uint32_t units = 0;
  if (!u32(&units)) return false;
  const uint8_t* bytes = nullptr;
  // The limit is checked before take, so a huge count fails without reading or resizing anything.
  // ok_ is set here because a failure on the limit does not pass through take.
  if (units > maxUnits || !take(size_t{units} * 2, &bytes)) {
    ok_ = false;
    return false;
  }
  text->resize(units);
  for (size_t i = 0; i < units; ++i) {
    (*text)[i] = static_cast<char16_t>(getLittleEndian(bytes + 2 * i, 2));
  }
  return true;
}

bool PayloadReader::parcel(Parcel* parcel) {
  const uint8_t* bytes = nullptr;
  // The parcel always takes everything that is left, so it can only be the payload's last field.
  const size_t count = remaining_;
  if (!take(count, &bytes)) return false;
  if (parcel->decode(bytes, count) != kOk) {
    ok_ = false;
    return false;
  }
  return true;
}

namespace {

// The fields a kInvoke and a kTransaction begin with, alike in both: 16 bytes.
void encodeCallFields(uint64_t object, uint32_t code, uint32_t flags, uint8_t* out) {
  encodeLittleEndian(object, 8, out);
  encodeLittleEndian(code, 4, out + 8);
  encodeLittleEndian(flags, 4, out + 12);
}

}  // namespace

void writeTransactionFields(FrameWriter& writer, const TransactionFields& fields,
                            uint32_t peerVersion) {
  // Encoded together and written at once: every call crosses this twice.
  uint8_t encoded[28];
  encodeCallFields(fields.objectId, fields.code, fields.flags, encoded);
  // A version-1 peer gets 16 bytes (object id, code and flags), and version 2 and later get 28
  // bytes, which add uid, gid and pid.
  const bool withCaller = peerVersion >= kCallerFieldsVersion;
  if (withCaller) {
    encodeLittleEndian(fields.caller.uid, 4, encoded + 16);
    encodeLittleEndian(fields.caller.gid, 4, encoded + 20);
    // The pid is written as its 32-bit pattern and read back with i32, so a negative pid keeps its
    // value.
    encodeLittleEndian(static_cast<uint32_t>(fields.caller.pid), 4, encoded + 24);
  }
  writer.bytes(encoded, withCaller ? 28 : 16);
}

void writeInvokeFields(FrameWriter& writer, uint64_t handle, uint32_t code, uint32_t flags) {
  uint8_t encoded[16];
  encodeCallFields(handle, code, flags, encoded);
  writer.bytes(encoded, sizeof encoded);
}

bool readTransactionFields(PayloadReader& reader, TransactionFields* fields) {
  return reader.u64(&fields->objectId) && reader.u32(&fields->code) && reader.u32(&fields->flags) &&
         reader.u32(&fields->caller.uid) && reader.u32(&fields->caller.gid) &&
         reader.i32(&fields->caller.pid);
}

}  // namespace quorvel::wire

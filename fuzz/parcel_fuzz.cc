// Fuzzes Parcel::decode with arbitrary bytes: whatever arrives, decoding must
// stay in bounds, keep exactly the whole items before any damage, print one
// line, and agree with the typed reads and with a parcel rebuilt from them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/parcel_access.h"
#include "quorvel/ipc/parcel.h"

namespace {

using quorvel::ItemType;
using quorvel::kOk;
using quorvel::Parcel;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// Reads the next item with its own typed read and writes it to rebuilt.
// A read of the wrong type must fail first without moving.
void copyNextItem(ItemType type, Parcel* parcel, Parcel* rebuilt) {
  const size_t position = parcel->readPosition();
  int32_t i32 = 0;
  if (type != ItemType::kInt32) check(parcel->readInt32(&i32) != kOk);
  check(parcel->readPosition() == position);
  switch (type) {
    case ItemType::kInterfaceToken: {
      quorvel::String16 token;
      check(parcel->readInterfaceToken(&token) == kOk);
      check(rebuilt->writeInterfaceToken(token) == kOk);
      break;
    }
    case ItemType::kInt32:
      check(parcel->readInt32(&i32) == kOk);
      check(rebuilt->writeInt32(i32) == kOk);
      break;
    case ItemType::kInt64: {
      int64_t i64 = 0;
      check(parcel->readInt64(&i64) == kOk);
      check(rebuilt->writeInt64(i64) == kOk);
      break;
    }
    case ItemType::kString16: {
      const quorvel::String16 text = parcel->readString16();
      check(parcel->readPosition() == position + 1);
      check(rebuilt->writeString16(text) == kOk);
      break;
    }
    case ItemType::kObject: {
      uint64_t handle = 0;
      check(parcel->readObjectHandle(&handle) == kOk);
      check(rebuilt->writeObjectHandle(handle) == kOk);
      break;
    }
    case ItemType::kBytes: {
      std::vector<uint8_t> bytes;
      check(parcel->readByteArray(&bytes) == kOk);
      check(rebuilt->writeByteArray(bytes.data(), bytes.size()) == kOk);
      break;
    }
    case ItemType::kLocalObject:  // skipped by the caller: no typed read copies it here
    case ItemType::kFileDescriptor:
    case ItemType::kBlob:
    case ItemType::kNone:
      __builtin_trap();
  }
  check(parcel->readPosition() == position + 1);
}

// The dump of a parcel holding rebuilt's items followed by damage at offset.
std::string withDamageMarker(const std::string& intact, size_t offset, bool empty) {
  const std::string marker = "<malformed at byte " + std::to_string(offset) + ">)";
  return intact.substr(0, intact.size() - 1) + (empty ? "" : ", ") + marker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parcel parcel;
  const quorvel::StatusCode status = parcel.decode(data, size);
  if (size > quorvel::kMaxParcelBytes) {
    check(status == quorvel::kMessageTooLarge && parcel.encodedSize() == 0);
    return 0;
  }
  check(status == (parcel.isDamaged() ? quorvel::kMalformedMessage : kOk));
  check(parcel.encoded() == std::vector<uint8_t>(data, data + size));

  const std::string text = parcel.toString();
  check(text.rfind("Parcel(", 0) == 0 && text.back() == ')');
  check(text.find('\n') == std::string::npos);

  Parcel again;
  check(again.decode(parcel.encoded().data(), parcel.encodedSize()) == status);
  check(again.toString() == text && again.itemCount() == parcel.itemCount());

  // Local objects have no typed read here to rebuild them with; the checks
  // above still cover their decoding and their dump.
  if (text.find("object local ") != std::string::npos) return 0;
  // Nor descriptor items: bytes alone bring no descriptors, so their reads
  // refuse them.
  if (quorvel::internal::ParcelAccess::descriptorItemCount(data, size) > 0) {
    int fd = -1;
    std::vector<uint8_t> blob;
    check(parcel.readFileDescriptor(&fd) != kOk && parcel.readBlob(&blob) != kOk);
    return 0;
  }

  Parcel rebuilt;
  for (ItemType type = parcel.nextItemType(); type != ItemType::kNone;
       type = parcel.nextItemType()) {
    copyNextItem(type, &parcel, &rebuilt);
  }
  check(parcel.readPosition() == parcel.itemCount());
  check(rebuilt.itemCount() == parcel.itemCount());
  const std::vector<uint8_t>& prefix = rebuilt.encoded();
  check(prefix.size() <= size && std::equal(prefix.begin(), prefix.end(), data));
  if (parcel.isDamaged()) {
    check(text == withDamageMarker(rebuilt.toString(), prefix.size(), rebuilt.itemCount() == 0));
  } else {
    check(text == rebuilt.toString() && prefix.size() == size);
  }

  parcel.rewind();
  Parcel appended;
  check(appended.appendRemainingItems(parcel) == kOk);
  check(appended.encoded() == prefix);
  return 0;
}

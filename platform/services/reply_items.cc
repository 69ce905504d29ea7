/*
 * Turns reply-item words into parcel writes: parseReplyItems splits the text and checks each type
 * and its value, and appendItem writes one typed value.
 */
#include "services/reply_items.h"

#include <sstream>

#include "quorvel/ipc/ibinder.h"
#include "services/wrapping_integer.h"

namespace quorvel::services {
namespace {

bool appendItem(const std::string& type, const std::string& value, Parcel* parcel) {
  if (type == "i32") {
    // The wrapped 64-bit value keeps only its low 32 bits, so 4294967296 gives 0 and 2147483648
    // gives -2147483648.
    return parcel->writeInt32(static_cast<int32_t>(
               static_cast<uint32_t>(parseWrappingInteger(value.c_str())))) == kOk;
  }
  if (type == "i64") {
    return parcel->writeInt64(static_cast<int64_t>(parseWrappingInteger(value.c_str()))) == kOk;
  }
  // Only s16 reaches here, because the caller has already refused any other type.
  return parcel->writeString16(String16(value.c_str())) == kOk;
}

}  // namespace

bool parseReplyItems(const std::string& text, Parcel* parcel, std::string* error) {
  std::istringstream words(text);
  std::string type;
  while (words >> type) {
    // null consumes no value word, so the loop goes straight on to the next type.
    if (type == "null") {
      if (parcel->writeStrongBinder(nullptr) == kOk) continue;
      *error = "the reply items exceed the parcel size limit";
      return false;
    }
    if (type != "i32" && type != "i64" && type != "s16") {
      *error = "unknown reply item type '" + type + "' (expected i32, i64, s16 or null)";
      return false;
    }
    std::string value;
    if (!(words >> value)) {
      *error = "reply item '" + type + "' needs a value";
      return false;
    }
    // A failed write is reported as the size limit, and the items already written stay in the
    // parcel.
    if (!appendItem(type, value, parcel)) {
      *error = "the reply items exceed the parcel size limit";
      return false;
    }
  }
  return true;
}

}  // namespace quorvel::services

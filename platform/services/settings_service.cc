/*
 * Implements request handling for the settings object. handleInvoke checks the code range and the
 * interface token, refuses writes from anyone but root and the owner, then passes the request to
 * get, put, remove or list. The store is an ordered map of UTF-16 keys to values. storedUnits_
 * counts the code units of every key and value, so put can check both caps before anything
 * changes. Each handler reads its arguments through a ParcelReader and answers kBadValue when an
 * item is missing or left over.
 */
#include "services/settings_service.h"

#include "quorvel/ipc/parcel_reader.h"

namespace quorvel::services {
namespace {

bool readString(ParcelReader& request, std::u16string* text) {
  String16 item;
  if (request.readString16(&item) != kOk) return false;
  *text = item.units();
  return true;
}

// Handlers only see requests that decoded whole, so no item left means the end.
bool atEnd(const ParcelReader& request) { return request.atEnd(); }

}  // namespace

StatusCode SettingsService::handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                                         uint32_t /*flags*/) {
  // This relies on the four codes being consecutive, 1 to 4; 0 and anything above 4 get
  // kUnknownTransaction before the token is read.
  if (code < kSettingsGet || code > kSettingsList) return kUnknownTransaction;
  ParcelReader arguments(request);
  if (arguments.skipInterfaceToken(String16(kSettingsToken)) != kOk) return kBadValue;
  const bool writes = code == kSettingsPut || code == kSettingsRemove;
  // Permission is checked before any argument is read, so an unauthorised write gets
  // kPermissionDenied even when it is malformed.
  if (writes && !callerMayWrite()) return kPermissionDenied;
  switch (code) {
    case kSettingsGet:
      return get(arguments, reply);
    case kSettingsPut:
      return put(arguments);
    case kSettingsRemove:
      return remove(arguments);
    default:
      // After the range check, kSettingsList is the only code left.
      return list(arguments, reply);
  }
}

bool SettingsService::callerMayWrite() const {
  // An unknown caller (uid -1) is neither root nor, as the owner is a real
  // user, the owner.
  const uid_t caller = callerUid_();
  return caller == 0 || caller == owner_;
}

StatusCode SettingsService::get(ParcelReader& request, Parcel* reply) const {
  std::u16string key;
  if (!readString(request, &key) || !atEnd(request)) return kBadValue;
  const auto found = values_.find(key);
  if (found == values_.end()) return kNameNotFound;
  return reply->writeString16(String16(found->second));
}

StatusCode SettingsService::put(ParcelReader& request) {
  std::u16string key;
  std::u16string value;
  if (!readString(request, &key) || !readString(request, &value) || !atEnd(request)) {
    return kBadValue;
  }
  const auto found = values_.find(key);
  // Replacing a 3-unit key whose old value is 5 units with a 2-unit value, with 100 units stored:
  // replaced = 8, units = 100 - 8 + 3 + 2 = 97.
  const size_t replaced = found == values_.end() ? 0 : key.size() + found->second.size();
  const size_t units = storedUnits_ - replaced + key.size() + value.size();
  if (units > kMaxSettingsUnits) return kLimitReached;
  // The key-count cap applies only to new keys; overwriting an existing key is still allowed at
  // kMaxSettingsKeys.
  if (found == values_.end() && values_.size() >= kMaxSettingsKeys) return kLimitReached;
  // Both caps are checked before the map or the counter changes, so a put answered with
  // kLimitReached leaves the store as it was.
  storedUnits_ = units;
  values_[std::move(key)] = std::move(value);
  return kOk;
}

StatusCode SettingsService::remove(ParcelReader& request) {
  std::u16string key;
  if (!readString(request, &key) || !atEnd(request)) return kBadValue;
  const auto found = values_.find(key);
  if (found == values_.end()) return kNameNotFound;
  // This subtracts exactly the units put added for this entry, which keeps storedUnits_ equal to
  // the map's contents.
  storedUnits_ -= found->first.size() + found->second.size();
  values_.erase(found);
  return kOk;
}

StatusCode SettingsService::list(ParcelReader& request, Parcel* reply) const {
  if (!atEnd(request)) return kBadValue;
  // The count comes first, then the keys in map order; the first failed write stops the loop, and
  // its status is returned.
  StatusCode status = reply->writeInt32(static_cast<int32_t>(values_.size()));
  for (auto entry = values_.begin(); status == kOk && entry != values_.end(); ++entry) {
    status = reply->writeString16(String16(entry->first));
  }
  return status;
}

}  // namespace quorvel::services

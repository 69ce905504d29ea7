// The sample "settings" object: an in-memory store of 16-bit string keys and
// values, kept for the life of the process. Every request starts with the
// token below; the codes are the SettingsCode values. Memory is bounded: at
// most kMaxSettingsKeys keys and kMaxSettingsUnits code units in all.
// Handlers run on the serving thread; not thread-safe.
#pragma once

#include <map>
#include <string>

#include "quorvel/service/service_host.h"

namespace quorvel::services {

inline constexpr const char* kSettingsToken = "quorvel.sample.ISettings";
inline constexpr size_t kMaxSettingsKeys = 10000;
inline constexpr size_t kMaxSettingsUnits = 8 * 1024 * 1024;

enum SettingsCode : uint32_t {
  kSettingsGet = 1,     // s16 key -> s16 value, or kNameNotFound
  kSettingsPut = 2,     // s16 key, s16 value -> empty; kLimitReached when full
  kSettingsRemove = 3,  // s16 key -> empty, or kNameNotFound
  kSettingsList = 4,    // nothing -> i32 count, then one s16 per key in code-unit order
};

class SettingsService : public ServiceObject {
 public:
  SettingsService() : ServiceObject(String16(kSettingsToken)) {}

  // Unknown codes: kUnknownTransaction. A missing or wrong token, missing,
  // mistyped or surplus arguments: kBadValue.
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override;

 private:
  StatusCode get(Parcel& request, Parcel* reply) const;
  StatusCode put(Parcel& request);
  StatusCode remove(Parcel& request);
  StatusCode list(Parcel& request, Parcel* reply) const;

  std::map<std::u16string, std::u16string> values_;
  size_t storedUnits_ = 0;  // code units of every key and value held
};

}  // namespace quorvel::services

// The sample "settings" object: an in-memory store of 16-bit string keys and
// values, kept for the life of the process. Every request starts with the
// token below; the codes are the SettingsCode values. Memory is bounded: at
// most kMaxSettingsKeys keys and kMaxSettingsUnits code units in all.
// Every user may read (get, list); only root and the user the object serves
// as may write (put, remove): others get kPermissionDenied. Handlers run on
// the serving thread; not thread-safe.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "quorvel/service/service_host.h"

namespace quorvel {
class ParcelReader;
}

namespace quorvel::services {

inline constexpr const char* kSettingsToken = "quorvel.sample.ISettings";
inline constexpr size_t kMaxSettingsKeys = 10000;
inline constexpr size_t kMaxSettingsUnits = 8 * 1024 * 1024;

enum SettingsCode : uint32_t {
  kSettingsGet = 1,     // s16 key -> s16 value, or kNameNotFound
  kSettingsPut = 2,     // s16 key, s16 value -> empty; kLimitReached when full (writes)
  kSettingsRemove = 3,  // s16 key -> empty, or kNameNotFound (writes)
  kSettingsList = 4,    // nothing -> i32 count, then one s16 per key in code-unit order
};

class SettingsService : public ServiceObject {
 public:
  // The uid of the caller of the transaction being handled.
  using CallerUid = std::function<uid_t()>;

  // owner: the user besides root who may write. callerUid: who is calling;
  // by default the caller the manager named (tests pass their own).
  explicit SettingsService(uid_t owner = ::geteuid(), CallerUid callerUid = callingUid)
      : ServiceObject(String16(kSettingsToken)), owner_(owner), callerUid_(std::move(callerUid)) {}

  // Unknown codes: kUnknownTransaction. A missing or wrong token, missing,
  // mistyped or surplus arguments: kBadValue. A write by a user other than
  // root and the owner: kPermissionDenied, whatever its arguments.
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override;

 private:
  static uid_t callingUid() { return callingIdentity().uid; }
  bool callerMayWrite() const;

  StatusCode get(ParcelReader& request, Parcel* reply) const;
  StatusCode put(ParcelReader& request);
  StatusCode remove(ParcelReader& request);
  StatusCode list(ParcelReader& request, Parcel* reply) const;

  uid_t owner_;
  CallerUid callerUid_;
  std::map<std::u16string, std::u16string> values_;
  size_t storedUnits_ = 0;  // code units of every key and value held
};

}  // namespace quorvel::services

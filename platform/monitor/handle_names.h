// HandleNames: the names quorvel-monitor has seen behind handles. Every call
// event names the object it reached (its first name, or none), so the monitor
// learns which name a handle stands for as calls go by, and can show it
// beside an object item that carries that handle in another call's parcel.
// Bounded: past kMaxHandleNames handles it starts over. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvel/ipc/parcel.h"

namespace quorvel::monitor {

inline constexpr size_t kMaxHandleNames = 4096;

// Handles with the names seen for them, in the order a parcel carries them.
using NamedHandles = std::vector<std::pair<uint64_t, std::u16string>>;

class HandleNames {
 public:
  // The handle's object is known by name (an empty name forgets it: the
  // object no longer has one).
  void note(uint64_t handle, const std::u16string& name);
  // The handles of the parcel's object items that have a name seen, once each.
  NamedHandles namedIn(const Parcel& parcel) const;

 private:
  std::unordered_map<uint64_t, std::u16string> names_;
};

}  // namespace quorvel::monitor

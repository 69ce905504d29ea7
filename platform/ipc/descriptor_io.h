// The system calls behind a parcel's descriptor and blob items: duplicating
// descriptors, making and reading sealed memory regions, and naming what a
// descriptor is for a dump. Internal to quorvel_ipc. Thread-safe (each call
// works on the descriptors it is given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/unique_fd.h"
#include "quorvel/utils/status.h"

namespace quorvel::descriptor_io {

// A close-on-exec duplicate of fd. kBadValue when fd is not open,
// kLimitReached when the process or system is out of descriptors.
[[nodiscard]] StatusCode duplicate(int fd, UniqueFd* copy);

// A new memory region holding count bytes, sealed so its size and bytes
// never change. kNoMemory when it cannot be made or filled, kLimitReached
// when out of descriptors.
[[nodiscard]] StatusCode makeSealedRegion(const uint8_t* bytes, size_t count, UniqueFd* region);

// The first count bytes of a region made by makeSealedRegion. kBadValue when
// the region is not sealed against writing, shrinking and growing, or is
// shorter than count: its writer could change or truncate it while it is
// read. kNoMemory when it cannot be mapped.
[[nodiscard]] StatusCode copySealedRegion(int region, size_t count, std::vector<uint8_t>* bytes);

// What fd is, for a dump: "pipe", "socket", "file", "memory" (a sealable
// region), "directory", "device" or "other"; null when fd is not open.
const char* kindOf(int fd);

}  // namespace quorvel::descriptor_io

// Status codes returned by every platform operation: a signed 32-bit value,
// kOk (0) for success, a negative errno-like value for each kind of failure.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include "quorvel/utils/export.h"

namespace quorvel {

using StatusCode = int32_t;

inline constexpr StatusCode kOk = 0;
inline constexpr StatusCode kPermissionDenied = -1;     // EPERM
inline constexpr StatusCode kNameNotFound = -2;         // ENOENT
inline constexpr StatusCode kNoMemory = -12;            // ENOMEM
inline constexpr StatusCode kBadValue = -22;            // EINVAL
inline constexpr StatusCode kDeadObject = -32;          // EPIPE
inline constexpr StatusCode kMalformedMessage = -71;    // EPROTO
inline constexpr StatusCode kUnknownTransaction = -74;  // EBADMSG
inline constexpr StatusCode kLimitReached = -87;        // EUSERS: too many connections or names
inline constexpr StatusCode kMessageTooLarge = -90;     // EMSGSIZE
inline constexpr StatusCode kTimedOut = -110;           // ETIMEDOUT

// A short lower-case text for any status, e.g. "dead object"; "ok" for kOk and
// "unknown status" for a value outside the named set. Never null.
QUORVEL_EXPORT const char* statusText(StatusCode status);

// Reads a status written as a signed decimal number ("-32") or as one of the
// names above in lower case with hyphens ("dead-object", "timed-out", "ok").
// Returns false, leaving *status untouched, for anything else.
[[nodiscard]] QUORVEL_EXPORT bool parseStatus(const char* text, StatusCode* status);

}  // namespace quorvel

#include "quorvel/utils/status.h"

#include <cstring>

namespace quorvel {
namespace {

struct NamedStatus {
  StatusCode code;
  const char* text;  // shown to people
  const char* name;  // accepted by parseStatus
};

constexpr NamedStatus kNamedStatuses[] = {
    {kOk, "ok", "ok"},
    {kPermissionDenied, "permission denied", "permission-denied"},
    {kNameNotFound, "no such name", "name-not-found"},
    {kNoMemory, "no memory", "no-memory"},
    {kBadValue, "bad value", "bad-value"},
    {kDeadObject, "dead object", "dead-object"},
    {kMalformedMessage, "malformed message", "malformed-message"},
    {kUnknownTransaction, "unknown transaction", "unknown-transaction"},
    {kLimitReached, "limit reached", "limit-reached"},
    {kMessageTooLarge, "message too large", "message-too-large"},
    {kTimedOut, "timed out", "timed-out"},
};

// Accepts an optional sign and one or more decimal digits, nothing else, and
// only values that fit in 32 bits.
bool parseDecimal(const char* text, StatusCode* status) {
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text == '\0') return false;
  // Accumulate the magnitude in 64 bits; stop as soon as it cannot fit.
  const int64_t limit = negative ? int64_t{1} << 31 : (int64_t{1} << 31) - 1;
  int64_t magnitude = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) return false;
  }
  *status = static_cast<StatusCode>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

const char* statusText(StatusCode status) {
  for (const NamedStatus& named : kNamedStatuses) {
    if (named.code == status) return named.text;
  }
  return "unknown status";
}

bool parseStatus(const char* text, StatusCode* status) {
  if (text == nullptr) return false;
  for (const NamedStatus& named : kNamedStatuses) {
    if (std::strcmp(named.name, text) == 0) {
      *status = named.code;
      return true;
    }
  }
  return parseDecimal(text, status);
}

}  // namespace quorvel

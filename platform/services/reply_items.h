// Reply items written as on the tool's command line: whitespace-separated
// words "i32 N", "i64 N", "s16 TEXT" and "null", turned into the parcel the
// test service answers with. Pure function; thread-safe.
#pragma once

#include <string>

#include "quorvel/ipc/parcel.h"

namespace quorvel::services {

// Appends the items of text to *parcel. On failure returns false and sets
// *error to a one-line reason (the parcel may then hold the earlier items).
[[nodiscard]] bool parseReplyItems(const std::string& text, Parcel* parcel, std::string* error);

}  // namespace quorvel::services

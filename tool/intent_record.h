// The "intent" argument of call: a run of key=value words gathered into one
// fixed group of seven items in the request. The text fields point into the
// command-line words (split in place), which live as long as the process.
// Single-threaded.
#pragma once

#include <cstdint>

#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "tool/argument_cursor.h"

namespace tolvane {

// A text field is null when absent.
struct IntentFields {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  int32_t launchFlags = 0;
  const char* component = nullptr;
};

// Reads key=value words from the cursor (the word after "intent") up to the
// end of the words or up to an empty or all-'=' word, which is left at the
// cursor. Each word is split on '=' with strtok_r, so terminators are written
// into it. Known keys: action, data, type, launchFlags, component (the last
// occurrence wins; a key without a value makes a text field absent and the
// launch flags 0) and categories (accepted, its value ignored); other keys
// are read and ignored.
IntentFields readIntentFields(ArgumentCursor& args);

// Appends action, data, type, launch flags, component, 0 and -1. Returns the
// first write that failed, or kOk.
[[nodiscard]] quorvel::StatusCode writeIntentRecord(const IntentFields& fields,
                                                    quorvel::Parcel* request);

// A present text as a 16-bit string item, an absent one as the integer -1.
[[nodiscard]] quorvel::StatusCode writeNullableString16(quorvel::Parcel* request, const char* text);

}  // namespace tolvane

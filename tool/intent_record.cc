#include "tool/intent_record.h"

#include <cstring>
#include <initializer_list>

#include "quorvel/utils/string16.h"
#include "tool/number_word.h"

namespace tolvane {
namespace {

// Stores value in the field that key names.
void applyKey(const char* key, const char* value, IntentFields* fields) {
  if (std::strcmp(key, "action") == 0) {
    fields->action = value;
  } else if (std::strcmp(key, "data") == 0) {
    fields->data = value;
  } else if (std::strcmp(key, "type") == 0) {
    fields->type = value;
  } else if (std::strcmp(key, "launchFlags") == 0) {
    fields->launchFlags = value != nullptr ? readInt32Word(value) : 0;
  } else if (std::strcmp(key, "component") == 0) {
    fields->component = value;
  }
  // "categories" and unknown keys are consumed without effect: the record
  // has no slot for categories, so its value never reaches the request.
}

quorvel::StatusCode firstFailure(std::initializer_list<quorvel::StatusCode> statuses) {
  for (const quorvel::StatusCode status : statuses) {
    if (status != quorvel::kOk) return status;
  }
  return quorvel::kOk;
}

}  // namespace

IntentFields readIntentFields(ArgumentCursor& args) {
  IntentFields fields;
  while (!args.atEnd()) {
    char* context = nullptr;
    const char* key = strtok_r(args.word(), "=", &context);
    // An empty or all-'=' word ends the group and is left to the caller.
    if (key == nullptr) break;
    const char* value = strtok_r(nullptr, "=", &context);
    applyKey(key, value, &fields);
    args.advance();
  }
  return fields;
}

quorvel::StatusCode writeNullableString16(quorvel::Parcel* request, const char* text) {
  if (text == nullptr) return request->writeInt32(-1);
  return request->writeString16(quorvel::String16(text));
}

quorvel::StatusCode writeIntentRecord(const IntentFields& fields, quorvel::Parcel* request) {
  // A braced list is evaluated left to right, so the items go in this order.
  return firstFailure({
      writeNullableString16(request, fields.action),
      writeNullableString16(request, fields.data),
      writeNullableString16(request, fields.type),
      request->writeInt32(fields.launchFlags),
      writeNullableString16(request, fields.component),
      request->writeInt32(0),
      request->writeInt32(-1),
  });
}

}  // namespace tolvane

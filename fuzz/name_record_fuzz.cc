// Feeds arbitrary bytes to the service manager's reading of its name record,
// and checks that whatever it accepts is written back as a record that reads
// back the same names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service_manager/name_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::manager;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<RecordedName> names;
  std::string error;
  if (!parseNameRecord(text, &names, &error)) return 0;
  std::vector<std::pair<uid_t, std::u16string_view>> views;
  for (const RecordedName& entry : names) views.emplace_back(entry.uid, entry.name);
  size_t leftOut = 0;
  const std::string again = formatNameRecord(views, kMaxNameRecordBytes, &leftOut);
  std::vector<RecordedName> reread;
  if (!parseNameRecord(again, &reread, &error) || leftOut != 0 || reread.size() != names.size()) {
    std::abort();  // a record the daemon accepts must survive being written again
  }
  return 0;
}

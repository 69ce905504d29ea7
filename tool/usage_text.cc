#include "tool/usage_text.h"

namespace tolvane {
namespace {

// "null" and "intent" are accepted by call but deliberately left out here.
constexpr const char* kUsageText =
    "Usage: tolvane [-h|-?]\n"
    "       tolvane list\n"
    "       tolvane check SERVICE\n"
    "       tolvane call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

}  // namespace

void writeUsageText(quorvel::TextOutput& out) { out << kUsageText; }

}  // namespace tolvane

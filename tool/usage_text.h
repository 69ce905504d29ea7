// The usage text the driver prints after -h, -?, an unknown option, a missing
// command word or a command-line error, written once: the tests read it from
// here too. Stateless; single-threaded.
#pragma once

namespace quorvel {
class TextOutput;
}

namespace tolvane {

// "null" and "intent" are accepted by call but deliberately left out here.
inline constexpr const char* kUsageText =
    "Usage: tolvane [-h|-?]\n"
    "       tolvane list\n"
    "       tolvane check SERVICE\n"
    "       tolvane call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

// Writes the whole usage text to out in one write.
void writeUsageText(quorvel::TextOutput& out);

}  // namespace tolvane

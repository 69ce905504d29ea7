// The usage text the driver prints after -h, -?, an unknown option, a missing
// command word or a command-line error. Stateless; single-threaded.
#pragma once

#include "quorvel/ipc/text_output.h"

namespace tolvane {

// Writes the whole usage text to out in one write.
void writeUsageText(quorvel::TextOutput& out);

}  // namespace tolvane

/*
 * Writes the shared usage text to a quorvel text output.
 */
#include "tool/usage_text.h"

#include "quorvel/ipc/text_output.h"

namespace tolvane {

// The header only forward-declares TextOutput, so its operator<< needs this file's include.
void writeUsageText(quorvel::TextOutput& out) { out << kUsageText; }

}  // namespace tolvane

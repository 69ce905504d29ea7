#include "tool/command_outcome.h"

#include "quorvel/ipc/text_output.h"

namespace tolvane {

void reportFailure(CommandOutcome& outcome, std::initializer_list<const char*> pieces) {
  quorvel::TextOutput& err = quorvel::standardError();
  for (const char* piece : pieces) {
    // An empty piece (an empty command-line word) adds no bytes, so no write.
    if (*piece != '\0') err << piece;
  }
  err << "\n";
  outcome.exitStatus = kExitCommandFailed;
}

void reportUsageError(CommandOutcome& outcome, std::initializer_list<const char*> pieces) {
  reportFailure(outcome, pieces);
  outcome.showUsage = true;
}

}  // namespace tolvane

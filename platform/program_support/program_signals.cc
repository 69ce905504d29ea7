/*
 * Maps signal numbers to the action the programs take and to a printable name, with one switch
 * statement each.
 */
#include "program_support/program_signals.h"

namespace quorvel {

SignalAction signalAction(int signalNumber) {
  switch (signalNumber) {
    case SIGHUP:
      return SignalAction::kReopenLog;
    case SIGUSR1:
    case SIGUSR2:
      return SignalAction::kIgnore;
    // SIGTERM, SIGINT, SIGQUIT and any unlisted signal stop the program.
    default:
      return SignalAction::kStop;
  }
}

const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "a signal";
  }
}

}  // namespace quorvel

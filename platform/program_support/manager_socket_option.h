// The --socket option of the programs that connect to the service manager as
// its clients (the monitor and the service programs): declared once, with the
// client library's default. Header-only, for programs that link the client
// library; thread-safe.
#pragma once

#include "program_support/command_line.h"
#include "quorvel/client/service_manager.h"

namespace quorvel {

inline OptionDeclaration managerSocketOption(int id) {
  return {.id = id,
          .name = "socket",
          .value = OptionValue::kPath,
          .valueWord = "PATH",
          .help =
              "the manager's socket (default $QUORVEL_SERVICE_MANAGER,\n"
              "else {default})",
          .defaultText = kDefaultServiceManagerPath};
}

}  // namespace quorvel

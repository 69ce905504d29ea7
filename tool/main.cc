// Entry point of the tolvane command-line tool: wires the process's default
// service manager into the driver.
#include "quorvel/client/service_manager.h"
#include "tool/driver.h"

int main(int argc, char** argv) {
  return tolvane::runTool(argc, argv, quorvel::defaultServiceManager);
}

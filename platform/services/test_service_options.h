// The command line of quorvel-test-service: the names to register and the
// behaviour every one of them shows. Parsing is separate from running so the
// rules can be tested without starting anything. Values point into argv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program_support/command_line.h"
#include "quorvel/ipc/parcel.h"
#include "quorvel/utils/status.h"
#include "services/launch_options.h"

namespace quorvel::services {

inline constexpr const char* kDefaultTestToken = "quorvel.test.ITest";

struct TestBehaviour {
  std::string token = kDefaultTestToken;  // reported by the interface query
  bool failQuery = false;
  StatusCode queryStatus = kOk;  // when failQuery
  uint32_t queryDelayMs = 0;     // before answering the interface query
  bool hangQuery = false;        // never answer the interface query
  bool useReplyItems = false;    // --reply given (and not cancelled by a later --echo)
  Parcel replyItems;
  bool fail = false;
  StatusCode failStatus = kOk;  // when fail
  uint32_t delayMs = 0;
  bool hang = false;
  bool exitOnCall = false;
  bool malformedReply = false;
};

struct TestServiceOptions {
  LaunchOptions launch;
  TestBehaviour behaviour;
  const char* logPath = nullptr;  // null: standard output
  bool replace = false;           // --replace: take the names over from services that hold them
  uint32_t tokenRepeat = 1;       // --token-repeat: behaviour.token is already repeated
  std::vector<std::string> names;
};

// Parses argv (argv[0] is the program). On kUsageError *error holds the
// one-line reason.
ParseOutcome parseTestServiceOptions(int argc, char** argv, TestServiceOptions* options,
                                     std::string* error);

// The program's options and its --help.
const CommandLine& testServiceCommandLine();

}  // namespace quorvel::services

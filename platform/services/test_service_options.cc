/*
 * Turns argv into TestServiceOptions. The command line is declared once, and parseCommandLine
 * hands each option, in argv order, to applyOption, which sets a behaviour field or passes the
 * option on to the launch options. Only after every option has been read does repeatToken expand
 * the token, so --token and --token-repeat work in either order. Last, the operands are checked as
 * service names. Each failure leaves a one-line message in *error and becomes kUsageError.
 */
#include "services/test_service_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "quorvel/utils/string16.h"
#include "services/reply_items.h"
#include "wire/wire_format.h"

namespace quorvel::services {
namespace {

// A day: longer delays are surely a mistake on the command line.
constexpr unsigned long kMaxDelayMs = 24UL * 3600 * 1000;
// The longest token a reply holds: two bytes a code unit, with room left for
// the string's length and the parcel's framing.
constexpr size_t kMaxTokenBytes = kMaxParcelBytes / 2 - 64;

// Ids go to parseCommandLine and come back to applyOption; any id not listed here falls through to
// the launch options.
enum TestOptionId {
  kOptToken,
  kOptTokenRepeat,
  kOptFailQuery,
  kOptQueryDelayMs,
  kOptHangQuery,
  kOptReply,
  kOptEcho,
  kOptFail,
  kOptDelayMs,
  kOptHang,
  kOptExitOnCall,
  kOptMalformedReply,
  kOptLog,
  kOptReplace,
};

// Takes plain decimal digits only. Checking the first character rejects the leading blanks, '+'
// and '-' that strtoul would otherwise accept, as well as an empty string. For example, "12ms"
// fails on the leftover text and 86400001 is over the one-day limit.
bool parseDelay(const char* text, uint32_t* delayMs) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtoul sets errno only on error, so it must be cleared first for ERANGE on a huge number to
  // be seen.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > kMaxDelayMs) return false;
  *delayMs = static_cast<uint32_t>(value);
  return true;
}

// *error names the option without its dashes, which are added here, and quotes the bad text.
bool parseStatusArgument(const char* option, const char* text, StatusCode* status,
                         std::string* error) {
  if (parseStatus(text, status)) return true;
  *error = std::string("--") + option + ": '" + text +
           "' is not a status (a signed decimal number or a name such as dead-object)";
  return false;
}

// Applies one option; false with *error set when its argument is bad.
bool applyOption(int id, const char* argument, TestServiceOptions* options, std::string* error) {
  TestBehaviour& behaviour = options->behaviour;
  switch (id) {
    case kOptToken:
      behaviour.token = argument;
      return true;
    case kOptTokenRepeat:
      // Counted like a delay: digits only, within the same sane range.
      if (parseDelay(argument, &options->tokenRepeat) && options->tokenRepeat > 0) return true;
      *error = std::string("--token-repeat: '") + argument + "' is not a positive count";
      // Reached for non-digits, for a count over the delay limit, and for 0, which parseDelay
      // accepts but a repeat count does not.
      return false;
    case kOptFailQuery:
      behaviour.failQuery = true;
      // failQuery is set before the status is checked; a bad status ends parsing with a usage
      // error anyway.
      return parseStatusArgument("fail-query", argument, &behaviour.queryStatus, error);
    case kOptQueryDelayMs:
      if (parseDelay(argument, &behaviour.queryDelayMs)) return true;
      *error = std::string("--query-delay-ms: '") + argument + "' is not a number of milliseconds";
      return false;
    case kOptHangQuery:
      // Takes no argument, so it cannot fail.
      behaviour.hangQuery = true;
      return true;
    case kOptReply:
      behaviour.useReplyItems = true;
      // Cleared first, so a later --reply replaces an earlier one instead of adding to it.
      behaviour.replyItems = Parcel();
      // On failure, parseReplyItems' own message is kept and given the option's prefix.
      if (parseReplyItems(argument, &behaviour.replyItems, error)) return true;
      *error = "--reply: " + *error;
      return false;
    case kOptEcho:
      // Only the flag changes, so whichever of --reply and --echo comes last decides the answer.
      behaviour.useReplyItems = false;
      return true;
    case kOptFail:
      behaviour.fail = true;
      return parseStatusArgument("fail", argument, &behaviour.failStatus, error);
    case kOptDelayMs:
      if (parseDelay(argument, &behaviour.delayMs)) return true;
      *error = std::string("--delay-ms: '") + argument + "' is not a number of milliseconds";
      return false;
    case kOptHang:
      behaviour.hang = true;
      return true;
    case kOptExitOnCall:
      behaviour.exitOnCall = true;
      return true;
    case kOptMalformedReply:
      behaviour.malformedReply = true;
      return true;
    case kOptLog:
      options->logPath = argument;
      return true;
    case kOptReplace:
      options->replace = true;
      return true;
    default:
      // Launch options write only into options->launch.
      return applyLaunchOption(id, argument, &options->launch);
  }
}

// Stops at the first operand that is not a valid name. Duplicate names are kept as given.
bool collectNames(const std::vector<const char*>& operands, TestServiceOptions* options,
                  std::string* error) {
  for (const char* operand : operands) {
    // Names are checked as UTF-16 code units, the form the wire uses.
    if (!wire::isValidServiceName(String16(operand).units())) {
      *error = std::string("'") + operand + "' is not a valid service name";
      return false;
    }
    options->names.emplace_back(operand);
  }
  // An empty operand list is a usage error, not a service with nothing to register.
  if (!options->names.empty()) return true;
  *error = "no service name given";
  return false;
}

// Applies --token-repeat once every option is read, whatever their order.
bool repeatToken(TestServiceOptions* options, std::string* error) {
  // Repeats in place, so after parsing behaviour.token already holds the final text.
  std::string& token = options->behaviour.token;
  // Divides instead of multiplying, so size times count cannot overflow. A count is accepted only
  // when count × size fits in kMaxTokenBytes. An empty token divides by 1 and stays empty for any
  // count up to that limit.
  if (options->tokenRepeat > kMaxTokenBytes / std::max<size_t>(token.size(), 1)) {
    *error = "--token-repeat: the token would not fit a reply (at most " +
             std::to_string(kMaxTokenBytes) + " bytes)";
    return false;
  }
  std::string repeated;
  // One allocation for the final length, which the check above kept within kMaxTokenBytes.
  repeated.reserve(token.size() * options->tokenRepeat);
  // A count of 1, the default, leaves the token unchanged.
  for (uint32_t i = 0; i < options->tokenRepeat; ++i) repeated += token;
  token = std::move(repeated);
  return true;
}

// The help text for --token-repeat gives its limit as a number written out, while the error
// message computes it from kMaxTokenBytes.
CommandLine declareCommandLine() {
  CommandLine line{
      .program = "quorvel-test-service",
      .synopsis =
          "Usage: quorvel-test-service [OPTIONS] NAME...\n"
          "Registers each NAME with the service manager and answers its transactions\n"
          "as the options say. The interface query (code 1598968902) is shaped by the\n"
          "options naming the query; the other options shape every other transaction.\n",
      .options =
          {
              {.id = kOptToken,
               .name = "token",
               .value = OptionValue::kText,
               .valueWord = "TEXT",
               .help = "interface token to report (default {default};\n"
                       "'' reports an empty token)",
               .defaultText = kDefaultTestToken},
              {.id = kOptTokenRepeat,
               .name = "token-repeat",
               .value = OptionValue::kText,
               .valueWord = "N",
               .help = "report the token repeated N times (at most 524224 bytes\n"
                       "in all), for services with large answers"},
              {.id = kOptFailQuery,
               .name = "fail-query",
               .value = OptionValue::kText,
               .valueWord = "STATUS",
               .help = "fail the interface query with STATUS"},
              {.id = kOptQueryDelayMs,
               .name = "query-delay-ms",
               .value = OptionValue::kText,
               .valueWord = "N",
               .help = "wait N milliseconds before answering the interface query"},
              {.id = kOptHangQuery,
               .name = "hang-query",
               .help = "never answer the interface query"},
              {.id = kOptReply,
               .name = "reply",
               .value = OptionValue::kText,
               .valueWord = "'ITEMS'",
               .help = "answer with ITEMS: words i32 N, i64 N, s16 TEXT, null"},
              {.id = kOptEcho,
               .name = "echo",
               .help = "answer with the request's items after its token (default)"},
              {.id = kOptFail,
               .name = "fail",
               .value = OptionValue::kText,
               .valueWord = "STATUS",
               .help = "fail with STATUS (the reply carries the --reply items)"},
              {.id = kOptDelayMs,
               .name = "delay-ms",
               .value = OptionValue::kText,
               .valueWord = "N",
               .help = "wait N milliseconds before answering"},
              {.id = kOptHang, .name = "hang", .help = "never answer"},
              {.id = kOptExitOnCall,
               .name = "exit-on-call",
               .help = "exit at once, as a crash would, when a transaction arrives"},
              {.id = kOptMalformedReply,
               .name = "malformed-reply",
               .help = "answer with the reply items followed by bytes that are not\n"
                       "a valid parcel"},
              {.id = kOptLog,
               .name = "log",
               .value = OptionValue::kPath,
               .valueWord = "FILE",
               .help = "append one line per transaction received to FILE\n"
                       "(default standard output)"},
              {.id = kOptReplace,
               .name = "replace",
               .help = "take each NAME over from the live service holding it, as\n"
                       "the manager allows (root, or the holder's own user, unless\n"
                       "a policy file says otherwise); that service loses it"},
          },
      .epilogue =
          "STATUS is a signed decimal number or a status name such as dead-object.\n"
          "Runs until killed. SIGTERM, SIGINT and SIGQUIT remove the pid file and end it\n"
          "by that signal, even while a transaction hangs; SIGHUP reopens the log file;\n"
          "SIGUSR1 and SIGUSR2 are logged and ignored. A name another service takes over\n"
          "is logged and given up. When the manager comes back, a name it refuses with\n"
          "\"permission denied\" or \"limit reached\" is logged and tried again until it is\n"
          "taken; one refused for another reason is logged and given up. Exit status: 1\n"
          "when the manager cannot be reached at start, refuses a registration, goes away\n"
          "under --exit-with-manager, or no name is left (every one taken over or given\n"
          "up); 2 for a usage error.\n",
  };
  // Launch options go after the service's own, so --help lists them in that order.
  const std::vector<OptionDeclaration> launch = launchOptionDeclarations({
      .daemon = "run in the background; return once every name is registered",
      .pidFile = "write the process id to PATH once every name is registered\n"
                 "(removed when a signal stops the service)",
      .logFile = "log to PATH, each line timestamped (default: standard\n"
                 "error; with --daemon, the system log)",
      .exitWithManager = "exit when the manager goes away instead of waiting for it\n"
                         "and registering every name again",
  });
  line.options.insert(line.options.end(), launch.begin(), launch.end());
  return line;
}

}  // namespace

// Built on first use, and the static keeps the returned reference valid for the rest of the
// program.
const CommandLine& testServiceCommandLine() {
  static const CommandLine line = declareCommandLine();
  return line;
}

// Options are applied into *options as they are read, so after an error it may hold part of the
// command line.
ParseOutcome parseTestServiceOptions(int argc, char** argv, TestServiceOptions* options,
                                     std::string* error) {
  std::vector<const char*> operands;
  const ParseOutcome outcome = parseCommandLine(
      testServiceCommandLine(), argc, argv,
      [&](int id, const char* value, std::string* message) {
        return applyOption(id, value, options, message);
      },
      &operands, error);
  // Any outcome other than kRun, such as a usage error or a request for help, is returned before
  // the token and names are looked at.
  if (outcome != ParseOutcome::kRun) return outcome;
  // The token is checked before the names, so an oversized token is reported even when names are
  // also missing.
  if (!repeatToken(options, error)) return ParseOutcome::kUsageError;
  return collectNames(operands, options, error) ? ParseOutcome::kRun : ParseOutcome::kUsageError;
}

}  // namespace quorvel::services

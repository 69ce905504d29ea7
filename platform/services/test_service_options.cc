#include "services/test_service_options.h"

#include <getopt.h>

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

enum OptionId {
  kOptToken = kFirstProgramOption,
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

const std::vector<option>& longOptions() {
  static const std::vector<option> table = withLaunchOptions({
      {"token", required_argument, nullptr, kOptToken},
      {"token-repeat", required_argument, nullptr, kOptTokenRepeat},
      {"fail-query", required_argument, nullptr, kOptFailQuery},
      {"query-delay-ms", required_argument, nullptr, kOptQueryDelayMs},
      {"hang-query", no_argument, nullptr, kOptHangQuery},
      {"reply", required_argument, nullptr, kOptReply},
      {"echo", no_argument, nullptr, kOptEcho},
      {"fail", required_argument, nullptr, kOptFail},
      {"delay-ms", required_argument, nullptr, kOptDelayMs},
      {"hang", no_argument, nullptr, kOptHang},
      {"exit-on-call", no_argument, nullptr, kOptExitOnCall},
      {"malformed-reply", no_argument, nullptr, kOptMalformedReply},
      {"log", required_argument, nullptr, kOptLog},
      {"replace", no_argument, nullptr, kOptReplace},
  });
  return table;
}

bool parseDelay(const char* text, uint32_t* delayMs) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > kMaxDelayMs) return false;
  *delayMs = static_cast<uint32_t>(value);
  return true;
}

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
      return false;
    case kOptFailQuery:
      behaviour.failQuery = true;
      return parseStatusArgument("fail-query", argument, &behaviour.queryStatus, error);
    case kOptQueryDelayMs:
      if (parseDelay(argument, &behaviour.queryDelayMs)) return true;
      *error = std::string("--query-delay-ms: '") + argument + "' is not a number of milliseconds";
      return false;
    case kOptHangQuery:
      behaviour.hangQuery = true;
      return true;
    case kOptReply:
      behaviour.useReplyItems = true;
      behaviour.replyItems = Parcel();
      if (parseReplyItems(argument, &behaviour.replyItems, error)) return true;
      *error = "--reply: " + *error;
      return false;
    case kOptEcho:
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
      return applyLaunchOption(id, argument, &options->launch);
  }
}

bool collectNames(int argc, char** argv, TestServiceOptions* options, std::string* error) {
  for (int i = optind; i < argc; ++i) {
    if (!wire::isValidServiceName(String16(argv[i]).units())) {
      *error = std::string("'") + argv[i] + "' is not a valid service name";
      return false;
    }
    options->names.emplace_back(argv[i]);
  }
  if (!options->names.empty()) return true;
  *error = "no service name given";
  return false;
}

// Applies --token-repeat once every option is read, whatever their order.
bool repeatToken(TestServiceOptions* options, std::string* error) {
  std::string& token = options->behaviour.token;
  if (options->tokenRepeat > kMaxTokenBytes / std::max<size_t>(token.size(), 1)) {
    *error = "--token-repeat: the token would not fit a reply (at most " +
             std::to_string(kMaxTokenBytes) + " bytes)";
    return false;
  }
  std::string repeated;
  repeated.reserve(token.size() * options->tokenRepeat);
  for (uint32_t i = 0; i < options->tokenRepeat; ++i) repeated += token;
  token = std::move(repeated);
  return true;
}

}  // namespace

ParseOutcome parseTestServiceOptions(int argc, char** argv, TestServiceOptions* options,
                                     std::string* error) {
  optind = 0;  // a full restart of getopt, so the parser may run more than once
  opterr = 0;
  for (;;) {
    const int id = getopt_long(argc, argv, ":", longOptions().data(), nullptr);
    if (id == -1) break;
    if (id == kOptHelp) return ParseOutcome::kHelp;
    if (id == kOptVersion) return ParseOutcome::kVersion;
    if (id == ':' || id == '?') {
      *error = badOptionMessage(id, argv);
      return ParseOutcome::kUsageError;
    }
    if (!applyOption(id, optarg, options, error)) return ParseOutcome::kUsageError;
  }
  if (!repeatToken(options, error)) return ParseOutcome::kUsageError;
  return collectNames(argc, argv, options, error) ? ParseOutcome::kRun : ParseOutcome::kUsageError;
}

const char* testServiceUsage() {
  return "Usage: quorvel-test-service [OPTIONS] NAME...\n"
         "Registers each NAME with the service manager and answers its transactions\n"
         "as the options say. The interface query (code 1598968902) is shaped by the\n"
         "options naming the query; the other options shape every other transaction.\n"
         "\n"
         "  --token TEXT         interface token to report (default quorvel.test.ITest;\n"
         "                       '' reports an empty token)\n"
         "  --token-repeat N     report the token repeated N times (at most 524224 bytes\n"
         "                       in all), for services with large answers\n"
         "  --fail-query STATUS  fail the interface query with STATUS\n"
         "  --query-delay-ms N   wait N milliseconds before answering the interface query\n"
         "  --hang-query         never answer the interface query\n"
         "  --reply 'ITEMS'      answer with ITEMS: words i32 N, i64 N, s16 TEXT, null\n"
         "  --echo               answer with the request's items after its token (default)\n"
         "  --fail STATUS        fail with STATUS (the reply carries the --reply items)\n"
         "  --delay-ms N         wait N milliseconds before answering\n"
         "  --hang               never answer\n"
         "  --exit-on-call       exit at once, as a crash would, when a transaction arrives\n"
         "  --malformed-reply    answer with the reply items followed by bytes that are not\n"
         "                       a valid parcel\n"
         "  --log FILE           append one line per transaction received to FILE\n"
         "                       (default standard output)\n"
         "  --replace            take each NAME over from the live service holding it, as\n"
         "                       the manager allows (root, or the holder's own user, unless\n"
         "                       a policy file says otherwise); that service loses it\n"
         "  --socket PATH        the manager's socket (default $QUORVEL_SERVICE_MANAGER,\n"
         "                       else /run/quorvel/service-manager.sock)\n"
         "  --daemon             run in the background; return once every name is registered\n"
         "  --pid-file PATH      write the process id to PATH once every name is registered\n"
         "                       (removed when a signal stops the service)\n"
         "  --log-file PATH      log to PATH, each line timestamped (default: standard\n"
         "                       error; with --daemon, the system log)\n"
         "  --exit-with-manager  exit when the manager goes away instead of waiting for it\n"
         "                       and registering every name again\n"
         "  --help               show this text\n"
         "  --version            show the version\n"
         "\n"
         "STATUS is a signed decimal number or a status name such as dead-object.\n"
         "Runs until killed. SIGTERM, SIGINT and SIGQUIT remove the pid file and end it\n"
         "by that signal, even while a transaction hangs; SIGHUP reopens the log file;\n"
         "SIGUSR1 and SIGUSR2 are logged and ignored. A name another service takes over\n"
         "is logged and given up. Exit status: 1 when the manager cannot be reached at\n"
         "start, refuses a registration, goes away under --exit-with-manager, or no name\n"
         "is left (every one taken over, or refused after the manager came back); 2 for\n"
         "a usage error.\n";
}

}  // namespace quorvel::services

/*
 * Declares the daemon's command line once, with the fixed options written by hand and the counted
 * limits taken from a table, and turns each parsed option into a field of DaemonOptions.
 * parseCommandLine calls back applyOption for every option it meets. Fixed options set their field
 * directly, while counted ones are read by readCount and stored through a member pointer kept in
 * the table. The socket path is collected apart so that, after parsing, it can be chosen among the
 * option, the environment and the built-in default. Each counted option's defaultText comes from a
 * default-constructed DaemonOptions, so it reads the same initializer the daemon starts from.
 */
#include "service_manager/daemon_options.h"

#include <iterator>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "service_manager/daemon_log.h"
#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

// Ids handed to parseCommandLine and back to applyOption: the fixed options take the values below
// kFirstCount, and each counted option's id is kFirstCount plus its index in kCountOptions, so
// reordering the table renumbers those ids without further edits.
enum DaemonOptionId {
  kSocket,
  kDaemon,
  kPidFile,
  kLogFile,
  kPolicy,
  kNameRecord,
  kCheckPolicy,
  kVerbose,
  kFirstCount,  // the counted options follow, in the order of kCountOptions
};

// A counted option goes straight into one field.
using CountField = std::variant<size_t DaemonOptions::*, uint32_t DaemonOptions::*>;

// name has no leading dashes, since the error message adds them. maximum is the inclusive upper
// bound readCount enforces. field points at a size_t or uint32_t member, and the visit picks the
// matching width.
struct CountOption {
  const char* name;
  uint64_t maximum;
  CountField field;
  const char* help;  // "{default}": the field's initial value
};

// The table order is also the order in which counted options are appended to the declared line.
// The largest literal maximum, 1ULL << 36 = 68719476736, has 11 digits, within readCount's
// 12-digit limit.
constexpr CountOption kCountOptions[] = {
    {"name-hold-ms", wire::kMaxCallTimeoutMs, &DaemonOptions::nameHoldMs,
     "after a start, keep each recorded name for its\n"
     "former owner for N ms (default {default})"},
    {"call-timeout-ms", wire::kMaxCallTimeoutMs, &DaemonOptions::callTimeoutMs,
     "answer a call with timed-out after N ms (default {default})"},
    {"max-connections", 1000000, &DaemonOptions::maxConnections,
     "refuse connections beyond N (default {default};\n"
     "the last sixteenth is kept for root)"},
    {"max-connections-per-uid", 1000000, &DaemonOptions::maxConnectionsPerUid,
     "refuse a user's connections beyond N, root's\n"
     "excepted (default a quarter of --max-connections)"},
    {"max-connections-in-hello", 1000000, &DaemonOptions::maxConnectionsInHello,
     "keep at most N connections waiting for their\n"
     "hello; the oldest makes room (default {default})"},
    {"max-names-per-connection", 100000000, &DaemonOptions::maxNamesPerConnection,
     "refuse registrations beyond N per connection\n"
     "(default {default})"},
    {"max-names-per-uid", 100000000, &DaemonOptions::maxNamesPerUid,
     "refuse a user's registrations beyond N, root's\n"
     "excepted (default {default})"},
    {"max-names", 100000000, &DaemonOptions::maxNames,
     "refuse registrations beyond N names in all; the\n"
     "last sixteenth is kept for root (default {default})"},
    {"max-calls-per-uid", 100000000, &DaemonOptions::maxCallsPerUid,
     "refuse a user's calls beyond N in flight, root's\n"
     "excepted (default {default})"},
    {"max-one-way-per-object", 100000000, &DaemonOptions::maxOneWayPerObject,
     "refuse one-way calls to an object beyond N not\n"
     "yet answered by its service (default {default})"},
    {"max-one-way-per-uid", 100000000, &DaemonOptions::maxOneWayPerUid,
     "refuse a user's one-way calls beyond N not yet\n"
     "answered, root's excepted (default {default})"},
    {"max-descriptors-per-uid", kMaxDescriptorsHeld, &DaemonOptions::maxDescriptorsPerUid,
     "refuse a user's calls and replies whose\n"
     "descriptors would have more than N passing\n"
     "through, root's excepted (default {default})"},
    {"max-references-per-uid", 100000000, &DaemonOptions::maxReferencesPerUid,
     "refuse to deliver a user's connections object\n"
     "references beyond N, root's excepted (default {default})"},
    {"max-death-links-per-uid", 100000000, &DaemonOptions::maxDeathLinksPerUid,
     "refuse a user's death links beyond N, root's\n"
     "excepted (default {default})"},
    {"max-queued-bytes-per-uid", 1ULL << 36, &DaemonOptions::maxQueuedBytesPerUid,
     "drop a user's connections that hold bytes while\n"
     "it has more than N bytes queued, root's excepted\n"
     "(default {default})"},
    {"hello-timeout-ms", wire::kMaxCallTimeoutMs, &DaemonOptions::helloTimeoutMs,
     "drop a connection without a hello after N ms\n"
     "(default {default})"},
    {"frame-timeout-ms", wire::kMaxCallTimeoutMs, &DaemonOptions::frameTimeoutMs,
     "drop a connection whose frame is incomplete\n"
     "after N ms (default {default})"},
    {"idle-timeout-ms", wire::kMaxCallTimeoutMs, &DaemonOptions::idleTimeoutMs,
     "drop a connection without names, handles or calls\n"
     "after N ms of silence (default {default})"},
};

// Reads the member from a fresh DaemonOptions; for example, max-connections-in-hello gives "128".
// maxConnectionsPerUid starts at 0, and its help names its default in words rather than through
// {default}.
std::string defaultOf(const CountField& field) {
  const DaemonOptions defaults;
  return std::visit([&](auto member) { return std::to_string(defaults.*member); }, field);
}

CommandLine declareCommandLine() {
  CommandLine line{
      .program = kProgramName.data(),  // a literal: ends in a NUL
      .synopsis =
          "Usage: quorvel-service-manager [options]\n"
          "       quorvel-service-manager --check-policy PATH\n"
          "Keeps the registry of quorvel services and carries calls to them, on a\n"
          "Unix-domain socket.\n",
      .options =
          {
              {.id = kSocket,
               .name = "socket",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "listen on PATH (default: $QUORVEL_SERVICE_MANAGER,\n"
                       "else {default})",
               .defaultText = kDefaultSocketPath},
              {.id = kDaemon,
               .name = "daemon",
               .help = "detach; return once the socket accepts connections"},
              {.id = kPidFile,
               .name = "pid-file",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "write the daemon's pid to PATH (removed on a clean stop)"},
              {.id = kLogFile,
               .name = "log-file",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "log to PATH, each line timestamped (default: standard\n"
                       "error; with --daemon, the system log, or without one\n"
                       "{default}); SIGUSR1 reopens it",
               .defaultText = kFallbackLogPath},
              {.id = kPolicy,
               .name = "policy",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "read who may register, call and monitor which\n"
                       "names from PATH (default, when it exists:\n"
                       "{default};\n"
                       "without a policy every user may register and\n"
                       "call every name); SIGHUP reloads it",
               .defaultText = kDefaultPolicyPath},
              {.id = kNameRecord,
               .name = "name-record",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "record which user holds which name in PATH, to\n"
                       "keep the names for them after a restart (default:\n"
                       "beside the socket, its name ending in .names)"},
              {.id = kCheckPolicy,
               .name = "check-policy",
               .value = OptionValue::kPath,
               .valueWord = "PATH",
               .help = "read the access policy file PATH as SIGHUP would, say\n"
                       "what it holds or what is wrong with it, and exit\n"
                       "(status 0 or 1) without serving"},
          },
      .epilogue =
          "SIGTERM, SIGINT and SIGQUIT stop it, removing its socket and pid file; SIGHUP\n"
          "reopens the log file and reloads the access policy; SIGUSR1 reopens the log\n"
          "file only; SIGUSR2 is logged and ignored. A commented example policy: "
          "share/doc/tolvane/examples/\n"
          "policy.toml under the install prefix.\n",
  };
  // The id is derived from the index here, and applyOption undoes the same offset to find the
  // entry again.
  for (size_t i = 0; i < std::size(kCountOptions); ++i) {
    const CountOption& count = kCountOptions[i];
    line.options.push_back({.id = kFirstCount + static_cast<int>(i),
                            .name = count.name,
                            .value = OptionValue::kText,
                            .valueWord = "N",
                            .help = count.help,
                            .defaultText = defaultOf(count.field)});
  }
  // Appended last, -v has only a letter and takes no value.
  line.options.push_back({.id = kVerbose, .letter = 'v', .help = "log one line per request"});
  return line;
}

// A whole decimal number within [1, maximum]; no sign, spaces or suffix.
std::optional<uint64_t> readCount(std::string_view text, uint64_t maximum) {
  // Capping the text at 12 digits keeps value at most 999999999999, so value * 10 + digit cannot
  // overflow uint64_t.
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  // Zero is refused, so every counted limit is at least 1. Leading zeros are not refused: "007"
  // reads as 7, while "0" and "00" are refused.
  if (value == 0 || value > maximum) return std::nullopt;
  return value;
}

bool readCountOption(const CountOption& option, const char* text, DaemonOptions* options,
                     std::string* error) {
  const std::optional<uint64_t> value = readCount(text, option.maximum);
  // For example: --max-names: 'x' is not a whole number from 1 to 100000000.
  if (!value) {
    *error = std::string("--") + option.name + ": '" + text + "' is not a whole number from 1 to " +
             std::to_string(option.maximum);
    return false;
  }
  // The value was already bounded by the option's maximum before this cast to the field's own
  // width.
  std::visit(
      [&](auto member) {
        using Number = std::remove_reference_t<decltype(options->*member)>;
        options->*member = static_cast<Number>(*value);
      },
      option.field);
  return true;
}

// Returns false only through readCountOption; every fixed option stores its value and succeeds.
bool applyOption(int id, const char* value, DaemonOptions* options, std::string* socketPath,
                 std::string* error) {
  switch (id) {
    // Kept out of options so parseDaemonOptions can weigh it against the environment once parsing
    // ends.
    case kSocket:
      *socketPath = value;
      return true;
    case kDaemon:
      options->detach = true;
      return true;
    case kPidFile:
      options->pidFile = value;
      return true;
    case kLogFile:
      options->logFile = value;
      return true;
    case kPolicy:
      options->policyFile = value;
      // Marks that the path came from the user; the default path assigned later leaves this false.
      options->policyFileGiven = true;
      return true;
    case kNameRecord:
      options->nameRecord = value;
      return true;
    case kCheckPolicy:
      options->checkPolicyFile = value;
      return true;
    case kVerbose:
      options->verbose = true;
      return true;
    default:
      // Any id from kFirstCount on maps back to its table entry by subtracting the offset
      // declareCommandLine added.
      return readCountOption(kCountOptions[id - kFirstCount], value, options, error);
  }
}

}  // namespace

// Built on the first call; every later call returns the same object, which lives until the program
// exits.
const CommandLine& daemonCommandLine() {
  static const CommandLine line = declareCommandLine();
  return line;
}

ParseOutcome parseDaemonOptions(int argc, char** argv, const char* environmentSocket,
                                DaemonOptions* options, std::string* error) {
  std::string socketPath;
  // The lambda forwards each option with the local socketPath, which it captures by reference.
  const ParseOutcome outcome = parseCommandLine(
      daemonCommandLine(), argc, argv,
      [&](int id, const char* value, std::string* message) {
        return applyOption(id, value, options, &socketPath, message);
      },
      nullptr, error);
  // On any outcome but kRun, this returns before the defaults below are filled in, so options may
  // be only partly set.
  if (outcome != ParseOutcome::kRun) return outcome;
  // Only here does the default policy path apply; an explicit --policy, even the same path, keeps
  // policyFileGiven true.
  if (!options->policyFileGiven) options->policyFile = kDefaultPolicyPath;
  // Order of precedence: --socket, then a non-empty environment value, then kDefaultSocketPath.
  if (!socketPath.empty()) {
    options->socketPath = socketPath;
  } else if (environmentSocket != nullptr && *environmentSocket != '\0') {
    options->socketPath = environmentSocket;
  } else {
    options->socketPath = kDefaultSocketPath;
  }
  return ParseOutcome::kRun;
}

// Only an exact ".sock" ending is removed: "/x/a.sock" gives "/x/a.names", "/x/a" gives
// "/x/a.names", and "/x/a.socket" gives "/x/a.socket.names".
std::string nameRecordBeside(const std::string& socketPath) {
  constexpr std::string_view kSocketSuffix = ".sock";
  std::string_view stem = socketPath;
  if (stem.ends_with(kSocketSuffix)) stem.remove_suffix(kSocketSuffix.size());
  return std::string(stem) + ".names";
}

}  // namespace quorvel::manager

#include "service_manager/daemon_options.h"

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "wire/wire_format.h"

namespace quorvel::manager {
namespace {

constexpr const char* kUsage =
    "Usage: quorvel-service-manager [options]\n"
    "Keeps the registry of quorvel services and carries calls to them, on a\n"
    "Unix-domain socket.\n"
    "\n"
    "  --socket PATH                 listen on PATH (default: $QUORVEL_SERVICE_MANAGER,\n"
    "                                else /run/quorvel/service-manager.sock)\n"
    "  --daemon                      detach; return once the socket accepts connections\n"
    "  --pid-file PATH               write the daemon's pid to PATH (removed on a clean stop)\n"
    "  --log-file PATH               log to PATH, each line timestamped (default: standard\n"
    "                                error; with --daemon, the system log); SIGUSR1 reopens it\n"
    "  --policy PATH                 read who may register, call and monitor which\n"
    "                                names from PATH (default, when it exists:\n"
    "                                " QUORVEL_DEFAULT_POLICY_FILE
    ";\n"
    "                                without a policy every user may register and\n"
    "                                call every name); SIGHUP reloads it\n"
    "  --name-record PATH            record which user holds which name in PATH, to\n"
    "                                keep the names for them after a restart (default:\n"
    "                                beside the socket, its name ending in .names)\n"
    "  --name-hold-ms N              after a start, keep each recorded name for its\n"
    "                                former owner for N ms (default 5000)\n"
    "  --call-timeout-ms N           answer a call with timed-out after N ms (default 25000)\n"
    "  --max-connections N           refuse connections beyond N (default 1024;\n"
    "                                the last sixteenth is kept for root)\n"
    "  --max-connections-per-uid N   refuse a user's connections beyond N, root's\n"
    "                                excepted (default a quarter of --max-connections)\n"
    "  --max-connections-in-hello N  keep at most N connections waiting for their\n"
    "                                hello; the oldest makes room (default 128)\n"
    "  --max-names-per-connection N  refuse registrations beyond N per connection\n"
    "                                (default 16384)\n"
    "  --max-names-per-uid N         refuse a user's registrations beyond N, root's\n"
    "                                excepted (default 16384)\n"
    "  --max-names N                 refuse registrations beyond N names in all; the\n"
    "                                last sixteenth is kept for root (default 100000)\n"
    "  --max-calls-per-uid N         refuse a user's calls beyond N in flight, root's\n"
    "                                excepted (default 1024)\n"
    "  --max-queued-bytes-per-uid N  drop a user's connections that hold bytes while\n"
    "                                it has more than N bytes queued, root's excepted\n"
    "                                (default 16777216)\n"
    "  --hello-timeout-ms N          drop a connection without a hello after N ms\n"
    "                                (default 3000)\n"
    "  --frame-timeout-ms N          drop a connection whose frame is incomplete\n"
    "                                after N ms (default 10000)\n"
    "  --idle-timeout-ms N           drop a connection without names, handles or calls\n"
    "                                after N ms of silence (default 300000)\n"
    "  -v                            log one line per request\n"
    "  --help                        show this text\n"
    "  --version                     show the version\n"
    "\n"
    "SIGTERM, SIGINT and SIGQUIT stop it, removing its socket and pid file; SIGHUP\n"
    "reopens the log file and reloads the access policy; SIGUSR1 reopens the log\n"
    "file only; SIGUSR2 is logged and ignored. A commented example policy: share/doc/tolvane/examples/\n"
    "policy.toml under the install prefix.\n";

// A whole decimal number within [1, maximum]; no sign, spaces or suffix.
std::optional<uint64_t> readCount(std::string_view text, uint64_t maximum) {
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(digit - '0');
  }
  if (value == 0 || value > maximum) return std::nullopt;
  return value;
}

class OptionScanner {
 public:
  OptionScanner(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  bool done() const { return next_ >= argc_; }
  // The next word, split at '=' for "--name=value".
  std::string_view takeName() {
    std::string_view word = argv_[next_++];
    const size_t equals = word.find('=');
    if (word.starts_with("--") && equals != std::string_view::npos) {
      inlineValue_ = word.substr(equals + 1);
      return word.substr(0, equals);
    }
    inlineValue_.reset();
    return word;
  }
  bool hasInlineValue() const { return inlineValue_.has_value(); }
  std::optional<std::string_view> takeValue() {
    if (inlineValue_) return std::exchange(inlineValue_, std::nullopt);
    if (next_ >= argc_) return std::nullopt;
    return std::string_view(argv_[next_++]);
  }

 private:
  int argc_;
  const char* const* argv_;
  int next_ = 1;
  std::optional<std::string_view> inlineValue_;
};

struct CountOption {
  const char* name;
  uint64_t maximum;
};

constexpr CountOption kCallTimeout{"--call-timeout-ms", wire::kMaxCallTimeoutMs};
constexpr CountOption kMaxConnections{"--max-connections", 1000000};
constexpr CountOption kMaxNamesPerConnection{"--max-names-per-connection", 100000000};
constexpr CountOption kMaxNames{"--max-names", 100000000};
constexpr CountOption kMaxConnectionsPerUid{"--max-connections-per-uid", 1000000};
constexpr CountOption kMaxConnectionsInHello{"--max-connections-in-hello", 1000000};
constexpr CountOption kMaxNamesPerUid{"--max-names-per-uid", 100000000};
constexpr CountOption kMaxCallsPerUid{"--max-calls-per-uid", 100000000};
constexpr CountOption kMaxQueuedBytesPerUid{"--max-queued-bytes-per-uid", 1ULL << 36};
constexpr CountOption kHelloTimeout{"--hello-timeout-ms", wire::kMaxCallTimeoutMs};
constexpr CountOption kFrameTimeout{"--frame-timeout-ms", wire::kMaxCallTimeoutMs};
constexpr CountOption kIdleTimeout{"--idle-timeout-ms", wire::kMaxCallTimeoutMs};
constexpr CountOption kNameHold{"--name-hold-ms", wire::kMaxCallTimeoutMs};

// The counted options that go straight into one field each.
template <typename Number>
struct CountField {
  const CountOption& option;
  Number DaemonOptions::*field;
};
constexpr CountField<size_t> kSizeFields[] = {
    {kMaxConnections, &DaemonOptions::maxConnections},
    {kMaxConnectionsPerUid, &DaemonOptions::maxConnectionsPerUid},
    {kMaxConnectionsInHello, &DaemonOptions::maxConnectionsInHello},
    {kMaxNamesPerConnection, &DaemonOptions::maxNamesPerConnection},
    {kMaxNamesPerUid, &DaemonOptions::maxNamesPerUid},
    {kMaxNames, &DaemonOptions::maxNames},
    {kMaxCallsPerUid, &DaemonOptions::maxCallsPerUid},
    {kMaxQueuedBytesPerUid, &DaemonOptions::maxQueuedBytesPerUid},
};
constexpr CountField<uint32_t> kMillisecondFields[] = {
    {kCallTimeout, &DaemonOptions::callTimeoutMs},
    {kHelloTimeout, &DaemonOptions::helloTimeoutMs},
    {kFrameTimeout, &DaemonOptions::frameTimeoutMs},
    {kIdleTimeout, &DaemonOptions::idleTimeoutMs},
    {kNameHold, &DaemonOptions::nameHoldMs},
};

// Reads the value of a counted option into *target; false with *error set.
template <typename Number>
bool readCountOption(OptionScanner& scanner, const CountOption& option, Number* target,
                     std::string* error) {
  const std::optional<std::string_view> text = scanner.takeValue();
  if (!text) {
    *error = std::string(option.name) + " needs a value";
    return false;
  }
  const std::optional<uint64_t> value = readCount(*text, option.maximum);
  if (!value) {
    *error = std::string(option.name) + ": '" + std::string(*text) +
             "' is not a whole number from 1 to " + std::to_string(option.maximum);
    return false;
  }
  *target = static_cast<Number>(*value);
  return true;
}

// Reads the option into its field when it is one of the counted ones; false
// (with *handled set) when its value was bad.
bool readAnyCountOption(OptionScanner& scanner, std::string_view name, DaemonOptions* options,
                        bool* handled, std::string* error) {
  *handled = true;
  for (const CountField<size_t>& entry : kSizeFields) {
    if (name == entry.option.name) {
      return readCountOption(scanner, entry.option, &(options->*entry.field), error);
    }
  }
  for (const CountField<uint32_t>& entry : kMillisecondFields) {
    if (name == entry.option.name) {
      return readCountOption(scanner, entry.option, &(options->*entry.field), error);
    }
  }
  *handled = false;
  return true;
}

bool readPathOption(OptionScanner& scanner, std::string_view name, std::string* target,
                    std::string* error) {
  const std::optional<std::string_view> text = scanner.takeValue();
  if (!text || text->empty()) {
    *error = std::string(name) + " needs a path";
    return false;
  }
  *target = std::string(*text);
  return true;
}

}  // namespace

OptionsVerdict parseDaemonOptions(int argc, const char* const* argv, const char* environmentSocket,
                                  DaemonOptions* options, std::string* error) {
  OptionScanner scanner(argc, argv);
  std::string socketPath;
  while (!scanner.done()) {
    const std::string_view name = scanner.takeName();
    bool ok = true;
    bool counted = false;
    if (name == "--help" || name == "-h") {
      return OptionsVerdict::kShowHelp;
    } else if ((name == "--daemon" || name == "-v" || name == "--version") &&
               scanner.hasInlineValue()) {
      *error = std::string(name) + " takes no value";
      ok = false;
    } else if (name == "--version") {
      return OptionsVerdict::kShowVersion;
    } else if (name == "--daemon" || name == "-v") {
      (name == "-v" ? options->verbose : options->detach) = true;
    } else if (name == "--socket") {
      ok = readPathOption(scanner, name, &socketPath, error);
    } else if (name == "--pid-file") {
      ok = readPathOption(scanner, name, &options->pidFile, error);
    } else if (name == "--log-file") {
      ok = readPathOption(scanner, name, &options->logFile, error);
    } else if (name == "--name-record") {
      ok = readPathOption(scanner, name, &options->nameRecord, error);
    } else if (name == "--policy") {
      ok = readPathOption(scanner, name, &options->policyFile, error);
      options->policyFileGiven = true;
    } else if (ok = readAnyCountOption(scanner, name, options, &counted, error); counted) {
      // read, or refused with *error set
    } else {
      *error = "unknown option '" + std::string(name) + "'";
      ok = false;
    }
    if (!ok) return OptionsVerdict::kBadUsage;
  }
  if (!options->policyFileGiven) options->policyFile = kDefaultPolicyPath;
  if (!socketPath.empty()) {
    options->socketPath = socketPath;
  } else if (environmentSocket != nullptr && *environmentSocket != '\0') {
    options->socketPath = environmentSocket;
  } else {
    options->socketPath = kDefaultSocketPath;
  }
  return OptionsVerdict::kRun;
}

std::string nameRecordBeside(const std::string& socketPath) {
  constexpr std::string_view kSocketSuffix = ".sock";
  std::string_view stem = socketPath;
  if (stem.ends_with(kSocketSuffix)) stem.remove_suffix(kSocketSuffix.size());
  return std::string(stem) + ".names";
}

const char* daemonUsage() { return kUsage; }

}  // namespace quorvel::manager

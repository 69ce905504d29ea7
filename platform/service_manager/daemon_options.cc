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
    "                                error; with --daemon, the system log); SIGHUP reopens it\n"
    "  --call-timeout-ms N           answer a call with timed-out after N ms (default 25000)\n"
    "  --max-connections N           refuse connections beyond N (default 1024)\n"
    "  --max-names-per-connection N  refuse registrations beyond N per connection\n"
    "                                (default 16384)\n"
    "  --max-names N                 refuse registrations beyond N names in all\n"
    "                                (default 100000)\n"
    "  -v                            log one line per request\n"
    "  --help                        show this text\n"
    "  --version                     show the version\n"
    "\n"
    "SIGTERM, SIGINT and SIGQUIT stop it, removing its socket and pid file; SIGHUP\n"
    "reopens the log file; SIGUSR1 and SIGUSR2 are logged and ignored.\n";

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
    } else if (name == kCallTimeout.name) {
      ok = readCountOption(scanner, kCallTimeout, &options->callTimeoutMs, error);
    } else if (name == kMaxConnections.name) {
      ok = readCountOption(scanner, kMaxConnections, &options->maxConnections, error);
    } else if (name == kMaxNamesPerConnection.name) {
      ok = readCountOption(scanner, kMaxNamesPerConnection, &options->maxNamesPerConnection, error);
    } else if (name == kMaxNames.name) {
      ok = readCountOption(scanner, kMaxNames, &options->maxNames, error);
    } else {
      *error = "unknown option '" + std::string(name) + "'";
      ok = false;
    }
    if (!ok) return OptionsVerdict::kBadUsage;
  }
  if (!socketPath.empty()) {
    options->socketPath = socketPath;
  } else if (environmentSocket != nullptr && *environmentSocket != '\0') {
    options->socketPath = environmentSocket;
  } else {
    options->socketPath = kDefaultSocketPath;
  }
  return OptionsVerdict::kRun;
}

const char* daemonUsage() { return kUsage; }

}  // namespace quorvel::manager

// quorvel_dbus_compare: the project's runtime beside D-Bus. Starts a private
// quorvel-service-manager with bench/echo_service's object, a private
// dbus-daemon and a private dbus-broker each with an sd-bus echo service,
// measures them round by round (each measurement of a round: project,
// dbus-daemon, dbus-broker), prints a markdown table of medians and paired ratios, and
// stops everything it started.
//
//   quorvel_dbus_compare [--quick] [--rounds N]
//
// Exit status: 0 when every measurement succeeded, 1 otherwise, 77 when a
// peer cannot run on this machine (not root, or not installed).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/dbus_compare/measurements.h"
#include "bench/dbus_compare/private_bus.h"
#include "bench/dbus_compare/quorvel_echo_client.h"
#include "bench/dbus_compare/round_table.h"
#include "bench/dbus_compare/sdbus_echo_client.h"
#include "bench/dbus_compare/sdbus_echo_service.h"
#include "bench/echo_service.h"
#include "bench/forked_child.h"
#include "tests/support/process_harness.h"

namespace quorvel::bench {
namespace {

constexpr int kExitSkipped = 77;
constexpr size_t kSystems = 3;
volatile std::sig_atomic_t stopRequested = 0;
pid_t comparisonPid = 0;

// The comparison itself stops between measurements, so that everything is
// stopped and removed; a forked helper, which inherits this handler, ends
// at once, as it would without it.
void requestStop(int /*signal*/) {
  if (::getpid() != comparisonPid) _exit(1);
  stopRequested = 1;
}

void stopBetweenMeasurementsOnSignals() {
  comparisonPid = ::getpid();
  struct sigaction stop = {};
  stop.sa_handler = requestStop;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
}

struct Options {
  bool quick = false;
  size_t rounds = 7;
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      options.quick = true;
      options.rounds = 1;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      options.rounds = std::strtoul(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  return options.rounds > 0;
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The table's rows, empty: one per row of each measurement.
std::vector<MeasuredRow> emptyRows(const std::vector<Measurement>& measurements) {
  std::vector<MeasuredRow> rows;
  for (const Measurement& measurement : measurements) {
    for (const std::string& label : measurement.rowLabels) {
      rows.push_back(
          {label, measurement.unit, std::vector<std::vector<std::optional<double>>>(kSystems)});
    }
  }
  return rows;
}

bool everyValuePresent(const std::vector<MeasuredRow>& rows) {
  for (const MeasuredRow& row : rows) {
    for (const auto& system : row.values) {
      for (const auto& value : system) {
        if (!value) return false;
      }
    }
  }
  return true;
}

int compare(const Options& options) {
  for (const std::string& reason : {dbusDaemonUnavailable(), dbusBrokerUnavailable()}) {
    if (!reason.empty()) {
      std::printf("quorvel_dbus_compare: skipped: %s\n", reason.c_str());
      return kExitSkipped;
    }
  }
  stopBetweenMeasurementsOnSignals();
  std::printf("load average before: %s\n", loadAverage().c_str());
  // Every helper is forked here, before any measurement, while the program
  // is single-threaded.
  tolvane::testing::PrivateServiceManager manager;
  ForkedChild quorvelEcho([&manager](int readyFd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return manager.started() ? runEchoService(manager.socketPath(), readyFd) : 1;
  });
  DbusDaemonBus daemonBus;
  ForkedChild daemonEcho(
      [&daemonBus](int readyFd) { return runSdbusEchoService(daemonBus.address(), readyFd); });
  DbusBrokerBus brokerBus;
  ForkedChild brokerEcho(
      [&brokerBus](int readyFd) { return runSdbusEchoService(brokerBus.address(), readyFd); });
  if (!quorvelEcho.ready()) {
    std::fprintf(stderr, "the project's echo service did not start\n%s", manager.log().c_str());
    return 1;
  }
  if (!daemonEcho.ready()) {
    std::fprintf(stderr, "dbus-daemon or its echo service did not start\n%s",
                 daemonBus.log().c_str());
    return 1;
  }
  if (!brokerEcho.ready()) {
    std::fprintf(stderr, "dbus-broker or its echo service did not start\n%s",
                 brokerBus.log().c_str());
    return 1;
  }
  const std::string socketPath = manager.socketPath();
  const std::string daemonAddress = daemonBus.address();
  const std::string brokerAddress = brokerBus.address();
  const ClientFactory clients[kSystems] = {
      [socketPath] { return connectQuorvelEcho(socketPath); },
      [daemonAddress] { return connectSdbusEcho(daemonAddress); },
      [brokerAddress] { return connectSdbusEcho(brokerAddress); },
  };
  const std::vector<Measurement> measurements =
      allMeasurements(defaultWorkload(options.quick, largestQuorvelByteArray()));
  std::vector<MeasuredRow> rows = emptyRows(measurements);
  // Each measurement is taken of every system in turn before the next one,
  // so that the systems meet the same moment's load.
  for (size_t round = 0; round < options.rounds && stopRequested == 0; ++round) {
    size_t firstRow = 0;
    for (const Measurement& measurement : measurements) {
      for (size_t system = 0; system < kSystems && stopRequested == 0; ++system) {
        const std::vector<std::optional<double>> values = measurement.take(clients[system]);
        for (size_t i = 0; i < values.size(); ++i)
          rows[firstRow + i].values[system].push_back(values[i]);
      }
      firstRow += measurement.rowLabels.size();
    }
    std::fprintf(stderr, "round %zu of %zu done\n", round + 1, options.rounds);
  }
  std::printf("\n%s\n", formatTable({"project", "dbus-daemon", "dbus-broker"}, rows).c_str());
  std::printf("rounds: %zu; load average after: %s\n", options.rounds, loadAverage().c_str());
  if (stopRequested != 0) return 1;
  if (!everyValuePresent(rows)) {
    std::fprintf(stderr, "some measurements failed (shown as —)\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace quorvel::bench

int main(int argc, char** argv) {
  quorvel::bench::Options options;
  if (!quorvel::bench::parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: quorvel_dbus_compare [--quick] [--rounds N]\n");
    return 2;
  }
  // A peer that vanishes must show up as a failed call, not end the program.
  ::signal(SIGPIPE, SIG_IGN);
  return quorvel::bench::compare(options);
}

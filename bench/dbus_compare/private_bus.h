// The two peer buses, each private to the comparison: a dbus-daemon and a
// dbus-broker on sockets in a temporary directory of their own, where every
// connection may own any name and send anything. Each object owns the
// processes it started and stops them, by pid, and removes its directory on
// destruction. Construct before any thread is started (they fork).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel::bench {

// The bus configuration both peers read: one listening socket at
// socketPath, everything allowed.
std::string privateBusConfig(const std::string& socketPath);

// Why a bus cannot be started here (not root, a program missing), or empty.
std::string dbusDaemonUnavailable();
std::string dbusBrokerUnavailable();

class PrivateBus {
 public:
  virtual ~PrivateBus() = default;
  // The address clients connect to; empty when the bus did not start.
  const std::string& address() const { return address_; }
  // What the bus wrote to its log so far, for a failure report.
  virtual std::string log() const = 0;

 protected:
  std::string address_;
};

// dbus-daemon --nofork, ready once it has printed its address.
class DbusDaemonBus : public PrivateBus {
 public:
  DbusDaemonBus();
  ~DbusDaemonBus() override;
  std::string log() const override;

 private:
  quorvel::testing::TempDir dir_;
  pid_t pid_ = -1;
};

// dbus-broker through dbus-broker-launch, in a private mount namespace where
// a tmpfs over /run/systemd holds a journal socket that a sink of ours
// drains (the launcher will not start without one), and with the listening
// socket handed over as systemd would (LISTEN_FDS). The launcher also
// connects to its own bus as the user bus, so DBUS_SESSION_BUS_ADDRESS
// names it. Needs root for the namespace and the mount.
class DbusBrokerBus : public PrivateBus {
 public:
  DbusBrokerBus();
  ~DbusBrokerBus() override;
  std::string log() const override;

 private:
  quorvel::testing::TempDir dir_;
  pid_t launcherPid_ = -1;
  pid_t sinkPid_ = -1;
};

}  // namespace quorvel::bench

#include "bench/call_check_benchmarks.h"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "service_manager/dispatcher.h"
#include "wire/wire_format.h"

namespace quorvel::bench {
namespace {

using manager::AccessPolicy;
using manager::Clock;
using manager::ConnectionId;
using manager::PolicyAction;
using manager::PolicyRule;
using manager::PolicyRules;

constexpr ConnectionId kService = 1;
constexpr ConnectionId kCaller = 2;
constexpr uid_t kServiceUid = 1000;
constexpr uid_t kCallerUid = 1001;
constexpr size_t kCallRules = 30;
constexpr size_t kObjectNames = 16384;  // the daemon's per-user cap

// Replies go nowhere: only the daemon's own work is measured.
class DiscardingTransport : public manager::PeerTransport {
 public:
  void sendFrame(ConnectionId, std::vector<uint8_t>) override {}
  void sendFrameWithDescriptors(ConnectionId, std::vector<uint8_t>,
                                manager::HeldDescriptors) override {}
  void closePeer(ConnectionId) override {}
  bool isClosing(ConnectionId) const override { return false; }
  size_t queuedBytes(ConnectionId) const override { return 0; }
};

std::u16string utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Thirty call rules of the shape an administrator writes: each lets a
// service's clients reach it by exact name or by prefix. With forEveryone
// they name no users, so only their names keep the caller out; otherwise
// each is for a user of its own and none is the caller.
AccessPolicy callRules(bool forEveryone) {
  PolicyRules rules;
  PolicyRule registers;
  registers.allow = true;
  registers.actions[static_cast<size_t>(PolicyAction::kRegister)] = true;
  rules.rules.push_back(registers);
  for (size_t index = 0; index < kCallRules; ++index) {
    PolicyRule rule;
    rule.allow = index % 3 != 0;
    rule.actions[static_cast<size_t>(PolicyAction::kCall)] = true;
    rule.names.everyName = false;
    const std::string stem = "org.example.service" + std::to_string(index);
    rule.names.patterns.push_back({utf16(stem), false});
    rule.names.patterns.push_back({utf16(stem + "."), true});
    if (!forEveryone) rule.users = {static_cast<uid_t>(2000 + index)};
    rules.rules.push_back(std::move(rule));
  }
  return AccessPolicy(std::move(rules));
}

std::vector<uint8_t> frameOf(wire::FrameWriter& writer) {
  std::vector<uint8_t> frame;
  (void)writer.finish(&frame);
  return frame;
}

void send(manager::Dispatcher& dispatcher, ConnectionId connection,
          const std::vector<uint8_t>& frame) {
  dispatcher.bytesReceived(connection, frame.data(), frame.size(), Clock::time_point());
}

void greet(manager::Dispatcher& dispatcher, ConnectionId connection, uid_t uid) {
  dispatcher.peerConnected(connection, {static_cast<pid_t>(connection), uid, uid, {}},
                           Clock::time_point());
  wire::FrameWriter hello(wire::FrameKind::kHello, 1);
  hello.u32(wire::kProtocolVersion);
  send(dispatcher, connection, frameOf(hello));
}

// A dispatcher whose service holds `names` names for one object.
struct CrowdedObject {
  CrowdedObject(bool forEveryone, size_t names) {
    dispatcher.setPolicy(callRules(forEveryone));
    greet(dispatcher, kService, kServiceUid);
    greet(dispatcher, kCaller, kCallerUid);
    for (size_t index = 0; index < names; ++index) {
      wire::FrameWriter request(wire::FrameKind::kRegister, static_cast<uint32_t>(index + 2));
      request.u64(7).string(utf16("org.crowd.name" + std::to_string(index)));
      send(dispatcher, kService, frameOf(request));
      // A turn's worth of requests is handled at a time.
      while (dispatcher.hasPendingInput(kService)) {
        dispatcher.continueInput(kService, Clock::time_point());
      }
    }
    handle = dispatcher.registry().lookup(u"org.crowd.name0");
  }

  DiscardingTransport transport;
  manager::DaemonLog log{false, nullptr};
  manager::Dispatcher dispatcher{manager::DispatcherLimits{}, transport, log};
  uint64_t handle = 0;
};

void refusedCall(benchmark::State& state) {
  const size_t names = static_cast<size_t>(state.range(1));
  CrowdedObject object(state.range(0) != 0, names);
  if (object.dispatcher.registry().nameCount() != names) {
    state.SkipWithError("the names were not all registered");
    return;
  }
  wire::FrameWriter invoke(wire::FrameKind::kInvoke, 1);
  invoke.u64(object.handle).u32(5).u32(0);
  const std::vector<uint8_t> frame = frameOf(invoke);
  for (auto _ : state) send(object.dispatcher, kCaller, frame);
  state.SetLabel(state.range(0) != 0 ? "rules for everyone" : "rules for other users");
}

void policyReload(benchmark::State& state) {
  CrowdedObject object(true, kObjectNames);
  for (auto _ : state) object.dispatcher.setPolicy(callRules(true));
}

}  // namespace

void registerCallCheckBenchmarks() {
  // Arguments: rules for everyone (1) or for other users (0), then the
  // object's names; the figure should not grow with the names.
  benchmark::RegisterBenchmark("CallCheck/refused_call", refusedCall)
      ->ArgNames({"everyone", "names"})
      ->ArgsProduct({{1, 0}, {1, static_cast<int64_t>(kObjectNames)}});
  benchmark::RegisterBenchmark("CallCheck/policy_reload_16384_names", policyReload)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace quorvel::bench

// What registered names cost quorvel-service-manager in resident memory,
// judged from outside: raw peers register thousands of names, the daemon's
// growth per name is bounded, and closing the peers gives it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/utils/status.h"
#include "tests/e2e/raw_wire_peer.h"
#include "tests/support/process_harness.h"
#include "tests/support/resident_memory.h"

namespace tolvane::testing {
namespace {

// Two connections of 8,000 names: under the per-connection and per-user caps
// (16,384), so the test means the same run as root or as anyone else.
constexpr size_t kConnections = 2;
constexpr size_t kNamesPerConnection = 8000;
constexpr size_t kNames = kConnections * kNamesPerConnection;

// A name of 19 units, the length of a typical service name.
std::u16string nameOf(size_t connection, size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "memory.c%zu.n%08zu", connection, index);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The daemon's size once it has given back what it freed, which it does at
// most once a second, when woken: the least of a few looks, so a loaded
// machine that delays the trim does not skew it.
int64_t settledResidentKiB(const PrivateServiceManager& manager, RawWirePeer& prober) {
  int64_t least = -1;
  for (int look = 0; look < 3; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(prober.lookup(u"memory.anchor"), 0u);  // wakes the daemon
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t now = residentKiB(manager.pid());
    if (least < 0 || now < least) least = now;
  }
  return least;
}

struct NamesRound {
  int64_t heldKiB = -1;
  int64_t afterKiB = -1;
};

// Registers kNames names over fresh connections, measures, closes them and
// measures again once the last name is gone.
NamesRound holdAndDrop(const PrivateServiceManager& manager, RawWirePeer& prober) {
  NamesRound round;
  {
    std::vector<std::unique_ptr<RawWirePeer>> owners;
    for (size_t c = 0; c < kConnections; ++c) {
      owners.push_back(std::make_unique<RawWirePeer>(manager.socketPath()));
      for (size_t i = 0; i < kNamesPerConnection; ++i) {
        if (owners.back()->registerName(nameOf(c, i), 1) != quorvel::kOk) return round;
      }
    }
    round.heldKiB = settledResidentKiB(manager, prober);
  }
  const std::u16string last = nameOf(kConnections - 1, kNamesPerConnection - 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (prober.lookup(last) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return round;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  round.afterKiB = settledResidentKiB(manager, prober);
  return round;
}

TEST(ServiceManagerNameMemory, AsManyNamesAsAUserMayHoldCostUnder200BytesEachAndAreGivenBack) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  RawWirePeer prober(manager.socketPath());
  // A first round warms the daemon's buffers and tables up.
  const NamesRound warmUp = holdAndDrop(manager, prober);
  ASSERT_GE(warmUp.afterKiB, 0) << manager.log();
  const NamesRound measured = holdAndDrop(manager, prober);
  ASSERT_GE(measured.afterKiB, 0) << manager.log();
  const int64_t idleKiB = std::min(warmUp.afterKiB, measured.afterKiB);
  const double perName = static_cast<double>(measured.heldKiB - idleKiB) * 1024.0 / kNames;
  std::printf(
      "daemon memory per registered name: %.0f bytes; idle %lld KiB, holding %lld KiB, "
      "after %lld KiB\n",
      perName, static_cast<long long>(idleKiB), static_cast<long long>(measured.heldKiB),
      static_cast<long long>(measured.afterKiB));
  if (!kMemoryIsMeasurable) return;
  // About 127 bytes when measured; three copies of each name, one per
  // index, cost about 490.
  EXPECT_LE(perName, 200.0);
  // Back within 2 MiB of idle after the churn.
  EXPECT_LE(measured.afterKiB - idleKiB, 2048);
}

}  // namespace
}  // namespace tolvane::testing

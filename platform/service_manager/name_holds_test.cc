/*
 * Tests NameHolds against a record file in a temporary directory and a log captured into a string.
 * The fixture writes the record text, then starts the holds at one fixed instant, so every later
 * call passes that instant plus an offset. The tests check who a name is held for and until when,
 * how registrations and the end of the grace period shrink the holds and the record, the
 * throttling of writes, and the freed-byte count.
 */
#include "service_manager/name_holds.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::manager {
namespace {

using Clock = NameHolds::Clock;
using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using std::chrono::milliseconds;

constexpr milliseconds kHold{5000};
constexpr uid_t kOwner = 1000;
constexpr uid_t kStranger = 65534;

class NameHoldsTest : public ::testing::Test {
 protected:
  // The record must be on disk before start(), which reads it once; the holds then last until
  // start_ + kHold.
  void startWith(const std::string& record) {
    std::ofstream(path_) << record;
    holds_.start({path_, kHold}, start_);
  }

  TempDir dir_;
  std::string path_ = dir_.file("manager.names");
  std::string log_;
  DaemonLog daemonLog_{false, &log_};
  NameHolds holds_{daemonLog_};
  Registry registry_{NameLimits{}};
  // Taken once, so that start_ + kHold here is exactly the end that start() was given.
  const Clock::time_point start_ = Clock::now();
};

TEST_F(NameHoldsTest, KeepsARecordedNameForItsOwnerAndRootUntilTheGracePeriodEnds) {
  startWith("quorvel-name-record 1\n1000\tweather\n0\tsettings\nend\n");
  EXPECT_EQ(log_,
            "quorvel-service-manager: holding 2 names for the users that held them before the "
            "restart, for 5000 ms (name record " +
                path_ + ")\n");
  // Each row gives a name, the uid asking to register it, the time since the start, and the uid it
  // is held for (nothing when that uid may take it). One millisecond before kHold a stranger is
  // still refused, and at kHold it is not. The settings name was recorded for root, so uid 1000 is
  // refused with 0.
  const struct {
    const char16_t* name;
    uid_t registrant;
    milliseconds after;
    std::optional<uid_t> heldFor;
  } cases[] = {
      {u"weather", kStranger, milliseconds(0), kOwner},
      {u"weather", kStranger, kHold - milliseconds(1), kOwner},
      {u"weather", kStranger, kHold, std::nullopt},
      {u"weather", kOwner, milliseconds(0), std::nullopt},
      {u"weather", 0, milliseconds(0), std::nullopt},
      {u"settings", kOwner, milliseconds(10), 0},
      {u"unrecorded", kStranger, milliseconds(0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.registrant) + " after " +
                 std::to_string(c.after.count()));
    EXPECT_EQ(holds_.heldFor(c.name, c.registrant, start_ + c.after), c.heldFor);
  }
  // No change is pending yet, so the only thing left for tick() is releasing the holds when the
  // grace period ends.
  EXPECT_EQ(holds_.nextDeadline(), start_ + kHold);
}

TEST_F(NameHoldsTest, ARegistrationEndsItsHoldAndTheRestIsReleasedAtTheEnd) {
  startWith("quorvel-name-record 1\n1000\tweather\n1000\ttides\nend\n");
  ASSERT_EQ(registry_.registerName(u"weather", 1, kOwner, 1).status, kOk);
  holds_.registered(u"weather");
  EXPECT_EQ(holds_.heldFor(u"weather", kStranger, start_), std::nullopt);
  EXPECT_EQ(holds_.heldFor(u"tides", kStranger, start_), kOwner);
  // The change is written at once; the held name stays in the record.
  holds_.tick(start_, registry_);
  // The record is built from the registry plus what is still held: weather is registered, and
  // tides is only held.
  EXPECT_EQ(readFile(path_), "quorvel-name-record 1\n1000\tweather\n1000\ttides\nend\n");
  log_.clear();
  holds_.tick(start_ + kHold, registry_);
  EXPECT_EQ(log_,
            "quorvel-service-manager: released the hold on 1 name(s) not registered again in "
            "time: \"tides\"\n");
  EXPECT_EQ(holds_.heldCount(), 0u);
  EXPECT_EQ(holds_.heldFor(u"tides", kStranger, start_ + kHold), std::nullopt);
  // The release changed the record, and one interval later it has been rewritten without tides.
  holds_.tick(start_ + kHold + NameHolds::kRecordInterval, registry_);
  EXPECT_EQ(readFile(path_), "quorvel-name-record 1\n1000\tweather\nend\n");
}

TEST_F(NameHoldsTest, WritesAChurnOfNamesAtMostOncePerInterval) {
  startWith("");  // no record to hold: ignored and replaced at once
  EXPECT_NE(log_.find("ignoring the name record " + path_ + ": not a name record"),
            std::string::npos)
      << log_;
  // The first change after a quiet spell is written at once: the ignored record is replaced by an
  // empty one.
  holds_.tick(start_, registry_);
  EXPECT_EQ(readFile(path_), "quorvel-name-record 1\nend\n");
  Clock::time_point now = start_;
  // There are 100 register-and-unregister rounds, 1 ms apart, all inside the interval after that
  // write. Each round leaves the deadline at start_ + kRecordInterval and the file as it was.
  for (int i = 0; i < 100; ++i) {
    now += milliseconds(1);
    ASSERT_EQ(
        registry_.registerName(u"n" + std::u16string(1, u'0' + i % 10), 1, kStranger, 1).status,
        kOk);
    holds_.registered(u"n");
    EXPECT_EQ(holds_.nextDeadline(), start_ + NameHolds::kRecordInterval);
    holds_.tick(now, registry_);
    EXPECT_EQ(readFile(path_), "quorvel-name-record 1\nend\n") << "written after " << i;
    (void)registry_.removeOwner(1);
    holds_.unregistered();
  }
  ASSERT_EQ(registry_.registerName(u"last", 1, kStranger, 1).status, kOk);
  holds_.registered(u"last");
  // At the interval's end the record is written from the registry as it is now, so it holds only
  // last. With nothing pending and no holds, nextDeadline() has nothing to report.
  holds_.tick(start_ + NameHolds::kRecordInterval, registry_);
  EXPECT_EQ(readFile(path_), "quorvel-name-record 1\n65534\tlast\nend\n");
  EXPECT_EQ(holds_.nextDeadline(), std::nullopt);
}

TEST_F(NameHoldsTest, ReportsWhatAWriteAllocatedAndFreedOnce) {
  startWith("");  // ignored: the first tick writes
  EXPECT_EQ(holds_.takeFreedBytes(), 0u);
  for (int i = 0; i < 1000; ++i) {
    const std::string digits = std::to_string(10000 + i);
    ASSERT_EQ(
        registry_
            .registerName(u"name." + std::u16string(digits.begin(), digits.end()), 1, kStranger, 1)
            .status,
        kOk);
  }
  holds_.registered(u"name.10000");
  holds_.tick(start_, registry_);
  // At least the text it wrote, which was built whole before it was written.
  EXPECT_GE(holds_.takeFreedBytes(), readFile(path_).size());
  // The count is handed over once and reset to zero.
  EXPECT_EQ(holds_.takeFreedBytes(), 0u);
}

}  // namespace
}  // namespace quorvel::manager

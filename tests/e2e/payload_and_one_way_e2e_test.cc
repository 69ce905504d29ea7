// Large parcels and one-way calls across processes: the client library, the
// real service manager and the sample and test services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::IBinder;
using quorvel::Parcel;
using quorvel::sp;
using quorvel::String16;
using tolvane::testing::DaemonizedProcess;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;
using Clock = std::chrono::steady_clock;

// The i / 509 term adds one every 509 bytes, so the bytes do not simply repeat every 256 positions
// as i * 13 alone would; the seed makes each size and round start differently, e.g. seed 5 gives
// 5, 18, 31 for the first three bytes.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / 509);
  return bytes;
}

// Each size goes through the echo service's code 1 and must come back unchanged, and a small call
// follows it to show the connection still carries ordinary messages after a large one.
TEST(LargePayloads, EchoByteForByteAtEverySizeUpToTheLimitWithSmallCallsBetween) {
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  DaemonizedProcess samples(manager, tolvane::testing::sampleServicesPath(), {});
  ASSERT_EQ(samples.launchStatus(), 0) << samples.launchError();
  const sp<quorvel::ServiceManager> services =
      quorvel::connectServiceManager(manager.socketPath().c_str());
  ASSERT_NE(services, nullptr);
  const sp<IBinder> echo = services->lookupService(String16("echo"));
  ASSERT_NE(echo, nullptr);
  // Around the sizes where buffers are pooled, frames read straight into
  // their buffer and parcels passed on in the buffer they came in; the last
  // is the largest array a parcel holds (its item header takes 5 bytes).
  const size_t sizes[] = {16 * 1024 - 1, 16 * 1024,  64 * 1024 - 64, 64 * 1024,
                          64 * 1024 + 1, 300 * 1000, 1000000,        quorvel::kMaxParcelBytes - 5};
  for (int round = 0; round < 2; ++round) {
    for (const size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + " bytes, round " + std::to_string(round));
      // The seed is size + round cut to 8 bits, so the second round sends different bytes at the
      // same sizes.
      const std::vector<uint8_t> bytes = pattern(size, static_cast<uint8_t>(size + round));
      Parcel request;
      ASSERT_EQ(request.writeByteArray(bytes.data(), bytes.size()), quorvel::kOk);
      Parcel reply;
      ASSERT_EQ(echo->invoke(1, request, &reply, 0), quorvel::kOk);
      std::vector<uint8_t> echoed;
      ASSERT_EQ(reply.readByteArray(&echoed), quorvel::kOk);
      // Compared as one boolean, so a mismatch does not print two arrays of up to a megabyte and
      // more.
      EXPECT_TRUE(echoed == bytes);
      Parcel small;
      ASSERT_EQ(small.writeInt32(static_cast<int32_t>(size)), quorvel::kOk);
      ASSERT_EQ(echo->invoke(1, small, &reply, 0), quorvel::kOk);
      EXPECT_EQ(reply.toString(), "Parcel(i32 " + std::to_string(size) + ")");
    }
  }
  // The array is one byte longer than the largest in the list: with its 5 header bytes it comes to
  // kMaxParcelBytes + 1, and writeByteArray refuses it before any call is made.
  Parcel tooLarge;
  const std::vector<uint8_t> limit(quorvel::kMaxParcelBytes - 4);
  EXPECT_EQ(tooLarge.writeByteArray(limit.data(), limit.size()), quorvel::kMessageTooLarge);
}

// Each test calls start() first; until then every member is null, and the one service it registers
// is named "slow".
class OneWayCalls : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& managerOptions,
             const std::vector<std::string>& serviceOptions) {
    manager_ = std::make_unique<PrivateServiceManager>(managerOptions);
    ASSERT_TRUE(manager_->started()) << manager_->log();
    service_ =
        std::make_unique<TestService>(*manager_, std::vector<std::string>{"slow"}, serviceOptions);
    ASSERT_TRUE(service_->started());
    services_ = quorvel::connectServiceManager(manager_->socketPath().c_str());
    ASSERT_NE(services_, nullptr);
    slow_ = services_->lookupService(String16("slow"));
    ASSERT_NE(slow_, nullptr);
  }

  std::unique_ptr<PrivateServiceManager> manager_;
  std::unique_ptr<TestService> service_;
  sp<quorvel::ServiceManager> services_;
  sp<IBinder> slow_;
};

TEST_F(OneWayCalls, ReturnWithoutWaitingForTheServiceAndArriveInOrder) {
  // Every call takes the test service 300 ms and is answered with the string "dropped".
  start({}, {"--delay-ms", "300", "--reply", "s16 dropped"});
  const Clock::time_point before = Clock::now();
  for (uint32_t code = 1; code <= 3; ++code) {
    Parcel request;
    ASSERT_EQ(request.writeInt32(static_cast<int32_t>(code)), quorvel::kOk);
    Parcel reply;
    // The reply is filled beforehand, so the check below shows that a one-way invoke leaves it
    // empty.
    ASSERT_EQ(reply.writeInt32(99), quorvel::kOk);
    EXPECT_EQ(slow_->invoke(code, request, &reply, quorvel::kOneWayCall), quorvel::kOk);
    EXPECT_EQ(reply.toString(), "Parcel()");  // the service's reply never comes back
  }
  // Three calls of a service that takes 300 ms each.
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(250));
  ASSERT_TRUE(waitUntil([&] { return service_->transactions().size() == 3; }));
  // flags=1 is the one-way flag as the service logs it, and the log keeps the order the calls were
  // sent in.
  EXPECT_EQ(service_->transactions(),
            (std::vector<std::string>{"slow code=1 flags=1 Parcel(i32 1)",
                                      "slow code=2 flags=1 Parcel(i32 2)",
                                      "slow code=3 flags=1 Parcel(i32 3)"}));
  // A call that is waited for still gets its reply.
  Parcel reply;
  // Sent after the three one-way calls, it is answered only once the service has handled them, and
  // it carries the configured reply.
  EXPECT_EQ(slow_->invoke(4, Parcel(), &reply, 0), quorvel::kOk);
  EXPECT_EQ(reply.toString(), "Parcel(s16 \"dropped\")");
}

TEST_F(OneWayCalls, AreRefusedAtOnceWhileTooManyWaitForTheirObject) {
  // The manager allows 8 waiting one-way calls per object, and the service never answers, so none
  // of them leaves its place.
  start({"--max-one-way-per-object", "8"}, {"--hang"});
  // Root may fill the object's places; any other user a quarter of them.
  const uint32_t places = ::getuid() == 0 ? 8 : 2;
  for (uint32_t code = 1; code <= places; ++code) {
    EXPECT_EQ(slow_->invoke(code, Parcel(), nullptr, quorvel::kOneWayCall), quorvel::kOk);
  }
  const Clock::time_point before = Clock::now();
  // Refused by the limit within a second, even though the service is hung.
  EXPECT_EQ(slow_->invoke(99, Parcel(), nullptr, quorvel::kOneWayCall), quorvel::kLimitReached);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
}

}  // namespace

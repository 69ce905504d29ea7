// CallBatch against the real service manager: calls of two batches on one
// connection go beyond the manager's cap of calls in flight per connection,
// and the refused ones are sent again until every call has its own answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel/client/call_batch.h"
#include "quorvel/client/service_manager.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::CallBatch;
using quorvel::Parcel;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;

constexpr int kCallsPerBatch = 200;  // two batches: 400, beyond the cap of 256
constexpr uint32_t kEchoedCode = 5;

Parcel numbered(int32_t number) {
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(quorvel::String16("quorvel.test.ITest")), quorvel::kOk);
  EXPECT_EQ(request.writeInt32(number), quorvel::kOk);
  return request;
}

TEST(CallBatchE2e, SendsCallsTheManagerRefusedAtItsCapAgainUntilEachIsAnswered) {
  PrivateServiceManager manager({"-v"});  // logs each call with its outcome
  ASSERT_TRUE(manager.started()) << manager.log();
  // Slow enough that the first batch's calls are still in flight when the
  // second batch's reach the manager.
  TestService echo(manager, {"echo"}, {"--delay-ms", "2"});
  ASSERT_TRUE(echo.started());
  const auto services = quorvel::connectServiceManager(manager.socketPath().c_str());
  ASSERT_NE(services, nullptr);
  const quorvel::sp<quorvel::IBinder> object = services->lookupService(quorvel::String16("echo"));
  ASSERT_NE(object, nullptr);

  CallBatch first;
  CallBatch second;
  for (int i = 0; i < kCallsPerBatch; ++i) {
    (void)first.add(object, kEchoedCode, numbered(i), 0);
    (void)second.add(object, kEchoedCode, numbered(kCallsPerBatch + i), 0);
  }
  // The first reply opens the first batch's window: 256 calls out, the
  // manager's cap for the connection.
  ASSERT_EQ(first.wait(0, nullptr), quorvel::kOk);
  (void)first.done(1);
  (void)second.done(0);  // refused until the first batch's calls come back
  for (int i = kCallsPerBatch - 1; i >= 0; --i) {
    for (CallBatch* batch : {&second, &first}) {
      Parcel reply;
      ASSERT_EQ(batch->wait(static_cast<size_t>(i), &reply), quorvel::kOk) << i;
      const int32_t expected = batch == &first ? i : kCallsPerBatch + i;
      EXPECT_EQ(reply.toString(), "Parcel(i32 " + std::to_string(expected) + ")");
    }
  }
  // The cap was reached: the manager refused some calls before answering them all.
  EXPECT_NE(manager.log().find("-> -87 (limit reached)"), std::string::npos);
}

}  // namespace

// CallBatch against the real service manager: calls of two batches on one
// connection go beyond the manager's cap of calls in flight per connection,
// and the refused ones are sent again until every call has its own answer.
#include <signal.h>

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
using tolvane::testing::waitUntil;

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
  TestService echo(manager, {"echo"});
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
  // A stopped service answers nothing, so each batch soon takes it for slow
  // and sends its whole window: together more than the manager's cap of
  // calls in flight for the connection.
  ASSERT_EQ(::kill(echo.pid(), SIGSTOP), 0);
  const bool refused = waitUntil([&] {
    (void)first.done(0);
    (void)second.done(0);
    return manager.log().find("-> -87 (limit reached)") != std::string::npos;
  });
  ASSERT_EQ(::kill(echo.pid(), SIGCONT), 0);
  EXPECT_TRUE(refused) << manager.log();
  for (int i = kCallsPerBatch - 1; i >= 0; --i) {
    for (CallBatch* batch : {&second, &first}) {
      Parcel reply;
      ASSERT_EQ(batch->wait(static_cast<size_t>(i), &reply), quorvel::kOk) << i;
      const int32_t expected = batch == &first ? i : kCallsPerBatch + i;
      EXPECT_EQ(reply.toString(), "Parcel(i32 " + std::to_string(expected) + ")");
    }
  }
}

}  // namespace

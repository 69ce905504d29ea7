// Objects across processes: objects handed out in replies and passed in
// requests, calls back into a caller during its call, the owner told when the
// last holder lets go, and death notices, with the real manager and
// quorvel-test-service in other processes and the client library here.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/ipc/parcel_reader.h"
#include "quorvel/service/service_host.h"
#include "services/test_service_object.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::DeathReason;
using quorvel::IBinder;
using quorvel::Parcel;
using quorvel::sp;
using quorvel::StatusCode;
using quorvel::String16;
using quorvel::services::kCallBackCode;
using quorvel::services::kDropObjectsCode;
using quorvel::services::kHoldObjectsCode;
using quorvel::services::kMakeObjectCode;
using tolvane::testing::milliseconds;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;

// Answers code 3 with the i32 it was sent plus one, and remembers its caller.
class Listener : public quorvel::ServiceObject {
 public:
  Listener() : ServiceObject(String16("test.IListener")) {}
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t /*flags*/) override {
    quorvel::ParcelReader in(request);
    int32_t value = 0;
    if (code != 3 || in.readInt32(&value) != quorvel::kOk) return quorvel::kBadValue;
    callerPid = callingIdentity().pid;
    return reply->writeInt32(value + 1);
  }
  void remoteReferencesGone() override { ++referencesGone; }
  pid_t callerPid = 0;
  int referencesGone = 0;
};

class DeathLog : public quorvel::DeathWatcher {
 public:
  void objectDied(const sp<IBinder>& /*object*/, DeathReason reason) override {
    reasons.push_back(reason);
    at = std::chrono::steady_clock::now();
  }
  std::vector<DeathReason> reasons;
  std::chrono::steady_clock::time_point at;
};

class ObjectsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started()) << manager_.log();
    ASSERT_TRUE(service_.started());
    client_ = quorvel::connectServiceManager(manager_.socketPath().c_str());
    ASSERT_NE(client_, nullptr);
    svc_ = client_->lookupService(String16("svc"));
    ASSERT_NE(svc_, nullptr);
  }

  // A new object of the test service's, as its reply hands it out.
  sp<IBinder> makeObject() {
    Parcel reply;
    EXPECT_EQ(svc_->invoke(kMakeObjectCode, Parcel(), &reply, 0), quorvel::kOk);
    sp<IBinder> object;
    EXPECT_EQ(reply.readStrongBinder(&object), quorvel::kOk);
    return object;
  }

  bool logged(const std::string& line) {
    return waitUntil([&] {
      for (const std::string& entry : service_.transactions()) {
        if (entry == line) return true;
      }
      return false;
    });
  }

  // Serves the client's connection, as an event loop would, until done() or the bound.
  bool serveUntil(const std::function<bool()>& done, milliseconds bound = milliseconds(5000)) {
    const auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready = {client_->eventDescriptor(), POLLIN, 0};
      if (ready.fd < 0 || ::poll(&ready, 1, static_cast<int>(left.count())) < 0) return false;
      (void)client_->handleEvents();
    }
    return true;
  }

  PrivateServiceManager manager_;
  TestService service_{manager_, {"svc"}};
  sp<quorvel::ServiceManager> client_;
  sp<IBinder> svc_;
};

TEST_F(ObjectsE2e, AnObjectHandedOutAnswersItsHolderAndComesBackToItsOwnerAsItself) {
  const sp<IBinder> made = makeObject();
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->handle(), 0u);
  Parcel request;
  ASSERT_EQ(request.writeInt32(7), quorvel::kOk);
  Parcel reply;
  EXPECT_EQ(made->invoke(5, request, &reply, 0), quorvel::kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 7)");
  EXPECT_TRUE(logged("svc#1 code=5 flags=0 Parcel(i32 7)"));

  // Passed back to the test service, its own object is called in place.
  Parcel callBack;
  ASSERT_EQ(callBack.writeStrongBinder(made), quorvel::kOk);
  ASSERT_EQ(callBack.writeInt32(6), quorvel::kOk);
  ASSERT_EQ(callBack.writeInt32(8), quorvel::kOk);
  EXPECT_EQ(svc_->invoke(kCallBackCode, callBack, &reply, 0), quorvel::kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 0, i32 8)");
  EXPECT_TRUE(logged("svc#1 code=6 flags=0 Parcel(i32 8)"));

  // This process's own object, echoed back, is the object itself.
  const auto listener = quorvel::makeStrong<Listener>();
  Parcel echo;
  ASSERT_EQ(echo.writeStrongBinder(listener), quorvel::kOk);
  ASSERT_EQ(svc_->invoke(4, echo, &reply, 0), quorvel::kOk);
  sp<IBinder> back;
  ASSERT_EQ(reply.readStrongBinder(&back), quorvel::kOk);
  EXPECT_EQ(back, sp<IBinder>(listener));
}

TEST_F(ObjectsE2e, AServiceCallsBackTheCallersObjectDuringTheCall) {
  const auto listener = quorvel::makeStrong<Listener>();
  Parcel request;
  ASSERT_EQ(request.writeStrongBinder(listener), quorvel::kOk);
  ASSERT_EQ(request.writeInt32(3), quorvel::kOk);
  ASSERT_EQ(request.writeInt32(41), quorvel::kOk);
  Parcel reply;
  ASSERT_EQ(svc_->invoke(kCallBackCode, request, &reply, 0), quorvel::kOk);
  EXPECT_EQ(reply.toString(), "Parcel(i32 0, i32 42)");
  EXPECT_EQ(listener->callerPid, service_.pid());
}

TEST_F(ObjectsE2e, TheOwnerHearsWhenTheLastHolderLetsGoOrDies) {
  sp<IBinder> made = makeObject();
  sp<IBinder> again = made;
  again = nullptr;
  made = nullptr;  // the last reference in this process: given back
  EXPECT_TRUE(logged("svc#1: no references left"));

  // A holder that is killed gives its references back as its connection ends.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const sp<quorvel::ServiceManager> other =
        quorvel::connectServiceManager(manager_.socketPath().c_str());
    Parcel reply;
    if (other == nullptr ||
        other->lookupService(String16("svc"))->invoke(kMakeObjectCode, Parcel(), &reply, 0) !=
            quorvel::kOk) {
      ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }
  // Made for the holder: the log has its call after this process's two lines.
  EXPECT_TRUE(waitUntil([&] { return service_.transactions().size() >= 3; }));
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(logged("svc#2: no references left"));
}

TEST_F(ObjectsE2e, AHolderHearsOfItsOwnersDeathWithoutACall) {
  const sp<IBinder> made = makeObject();
  const auto deaths = quorvel::makeStrong<DeathLog>();
  ASSERT_EQ(made->watchDeath(deaths), quorvel::kOk);
  ASSERT_EQ(svc_->watchDeath(deaths), quorvel::kOk);
  const auto killedAt = std::chrono::steady_clock::now();
  service_.kill(SIGKILL);
  ASSERT_TRUE(serveUntil([&] { return deaths->reasons.size() == 2; }));
  EXPECT_EQ(deaths->reasons,
            (std::vector<DeathReason>{DeathReason::kOwnerGone, DeathReason::kOwnerGone}));
  EXPECT_LT(deaths->at - killedAt, milliseconds(500));
  Parcel reply;
  EXPECT_EQ(made->invoke(1, Parcel(), &reply, 0), quorvel::kDeadObject);
}

TEST_F(ObjectsE2e, ACallersObjectHeldByAServiceIsLetGoWhenTheServiceDropsIt) {
  const auto listener = quorvel::makeStrong<Listener>();
  Parcel hold;
  ASSERT_EQ(hold.writeStrongBinder(listener), quorvel::kOk);
  ASSERT_EQ(svc_->invoke(kHoldObjectsCode, hold, nullptr, 0), quorvel::kOk);
  hold = Parcel();
  EXPECT_EQ(listener->referencesGone, 0);
  ASSERT_EQ(svc_->invoke(kDropObjectsCode, Parcel(), nullptr, 0), quorvel::kOk);
  EXPECT_TRUE(serveUntil([&] { return listener->referencesGone == 1; }));
}

}  // namespace

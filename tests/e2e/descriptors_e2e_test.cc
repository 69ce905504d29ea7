// Descriptors and blobs across processes: the client library passes them to
// the test service through the real service manager and gets them back, and
// the manager keeps none once the calls are done.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/client/call_batch.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::IBinder;
using quorvel::kOk;
using quorvel::Parcel;
using quorvel::sp;
using quorvel::String16;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;

// The codes of quorvel-test-service that deal in descriptors.
constexpr uint32_t kPipeCode = 0x46445001;
constexpr uint32_t kReadDescriptorCode = 0x46445002;
constexpr uint32_t kBlobCode = 0x46445003;
constexpr uint32_t kEchoCode = 1;

size_t openDescriptorsOf(pid_t pid) {
  size_t count = 0;
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (directory == nullptr) return 0;
  while (const dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count;
}

// The read end of a pipe that holds text and whose write end is closed; -1
// when the pipe cannot be made.
int pipeHolding(const std::string& text) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const bool written =
      ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(ends[1]);
  if (written) return ends[0];
  ::close(ends[0]);
  return -1;
}

class DescriptorCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager_.started()) << manager_.log();
    ASSERT_TRUE(service_.started());
    services_ = quorvel::connectServiceManager(manager_.socketPath().c_str());
    ASSERT_NE(services_, nullptr);
    target_ = services_->lookupService(String16("pipes"));
    ASSERT_NE(target_, nullptr);
    managerDescriptors_ = openDescriptorsOf(manager_.pid());
  }

  // The manager holds no descriptor a call passed once the calls are done.
  void TearDown() override {
    if (services_ == nullptr) return;
    EXPECT_TRUE(waitUntil([&] { return openDescriptorsOf(manager_.pid()) <= managerDescriptors_; }))
        << openDescriptorsOf(manager_.pid()) << " open, " << managerDescriptors_ << " before";
  }

  PrivateServiceManager manager_;
  TestService service_{manager_, {"pipes"}, {}};
  sp<quorvel::ServiceManager> services_;
  sp<IBinder> target_;
  size_t managerDescriptors_ = 0;
};

TEST_F(DescriptorCalls, AServiceAnswersWithAPipeTheCallerReads) {
  Parcel request;
  ASSERT_EQ(request.writeString16(String16("through a pipe")), kOk);
  Parcel reply;
  ASSERT_EQ(target_->invoke(kPipeCode, request, &reply, 0), kOk);
  EXPECT_EQ(reply.toString(), "Parcel(fd pipe)");
  int fd = -1;
  ASSERT_EQ(reply.readFileDescriptor(&fd), kOk);
  EXPECT_EQ(tolvane::testing::readDescriptor(fd), "through a pipe");
}

TEST_F(DescriptorCalls, ACallerPassesADescriptorTheServiceReads) {
  const int passed = pipeHolding("from the caller");
  ASSERT_GE(passed, 0);
  Parcel request;
  ASSERT_EQ(request.writeOwnedFileDescriptor(passed), kOk);
  Parcel reply;
  ASSERT_EQ(target_->invoke(kReadDescriptorCode, request, &reply, 0), kOk);
  EXPECT_EQ(reply.toString(), "Parcel(s16 \"from the caller\")");
  EXPECT_EQ(service_.transactions().back(), "pipes code=1178882050 flags=0 Parcel(fd pipe)");
}

TEST_F(DescriptorCalls, DescriptorsAndBlobsComeBackFromAnEchoBesideOtherItems) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::vector<uint8_t> large(16 * 1024 * 1024);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + i / 4093);
  Parcel request;
  ASSERT_EQ(request.writeInterfaceToken(String16("quorvel.test.ITest")), kOk);
  ASSERT_EQ(request.writeInt32(1), kOk);
  ASSERT_EQ(request.writeFileDescriptor(ends[1]), kOk);
  ASSERT_EQ(request.writeBlob(large.data(), large.size()), kOk);
  ASSERT_EQ(request.writeString16(String16("after")), kOk);
  Parcel reply;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(target_->invoke(kEchoCode, request, &reply, 0), kOk);
  std::vector<uint8_t> echoed;
  ASSERT_EQ(reply.toString(), "Parcel(i32 1, fd pipe, blob[16777216], s16 \"after\")");
  int32_t first = 0;
  int writeEnd = -1;
  ASSERT_EQ(reply.readInt32(&first), kOk);
  ASSERT_EQ(reply.readFileDescriptor(&writeEnd), kOk);
  ASSERT_EQ(reply.readBlob(&echoed), kOk);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(echoed == large);
  // The descriptor that came back is the caller's pipe: what is written to
  // it comes out of the end the caller kept.
  ASSERT_EQ(::write(writeEnd, "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  ::close(ends[0]);
  ::close(ends[1]);
  RecordProperty("echo_16mib_blob_ms",
                 std::to_string(std::chrono::duration<double, std::milli>(took).count()));
}

// A batch keeps a plain reply as its bytes and one with descriptors as a
// whole parcel: either is read the same however often it is waited for, and
// handed over once when taken.
TEST_F(DescriptorCalls, ABatchKeepsEachReplyWholeUntilItIsTaken) {
  const int passed = pipeHolding("passed in");
  ASSERT_GE(passed, 0);
  Parcel pipeRequest;
  ASSERT_EQ(pipeRequest.writeString16(String16("from the batch")), kOk);
  Parcel echoRequest;
  ASSERT_EQ(echoRequest.writeInt32(7), kOk);
  ASSERT_EQ(echoRequest.writeString16(String16("plain")), kOk);
  Parcel readRequest;
  ASSERT_EQ(readRequest.writeOwnedFileDescriptor(passed), kOk);
  quorvel::CallBatch batch;
  const size_t pipe = batch.add(target_, kPipeCode, pipeRequest, 0);
  const size_t echo = batch.add(target_, kEchoCode, echoRequest, 0);
  const size_t read = batch.add(target_, kReadDescriptorCode, readRequest, 0);
  // What was added is sent, whatever becomes of the caller's parcels.
  echoRequest = Parcel();
  readRequest = Parcel();

  const std::pair<size_t, std::string> expected[] = {
      {pipe, "Parcel(fd pipe)"},
      {echo, "Parcel(i32 7, s16 \"plain\")"},
      {read, "Parcel(s16 \"passed in\")"},
  };
  for (const auto& [call, text] : expected) {
    for (int round = 0; round < 2; ++round) {
      Parcel reply;
      ASSERT_EQ(batch.wait(call, &reply), kOk) << text;
      EXPECT_EQ(reply.toString(), text) << "wait " << round;
    }
  }
  Parcel first;
  Parcel second;
  ASSERT_EQ(batch.wait(pipe, &first), kOk);
  ASSERT_EQ(batch.wait(pipe, &second), kOk);
  int fromFirst = -1;
  int fromSecond = -1;
  ASSERT_EQ(first.readFileDescriptor(&fromFirst), kOk);
  ASSERT_EQ(second.readFileDescriptor(&fromSecond), kOk);
  EXPECT_EQ(fromFirst, fromSecond);  // copies of one reply share its descriptor

  Parcel taken;
  ASSERT_EQ(batch.take(pipe, &taken), kOk);
  int fd = -1;
  ASSERT_EQ(taken.readFileDescriptor(&fd), kOk);
  EXPECT_EQ(tolvane::testing::readDescriptor(fd), "from the batch");
  ASSERT_EQ(batch.take(echo, &taken), kOk);
  EXPECT_EQ(taken.toString(), "Parcel(i32 7, s16 \"plain\")");
  Parcel after;
  ASSERT_EQ(batch.wait(echo, &after), kOk);
  EXPECT_EQ(after.toString(), "Parcel()");
}

// A large parcel goes on in the buffer it arrived in, behind a head the
// manager writes for it: its descriptor must still go with that frame, both
// ways, at sizes on either side of where the parcel stops being copied.
TEST_F(DescriptorCalls, ADescriptorBesideALargeArrayGoesWithItsFrameBothWays) {
  for (const size_t size : {size_t{16 * 1024 - 64}, size_t{16 * 1024 + 100}, size_t{300 * 1024},
                            size_t{1024 * 1024 - 64}}) {
    SCOPED_TRACE(size);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::vector<uint8_t> array(size);
    for (size_t i = 0; i < size; ++i) array[i] = static_cast<uint8_t>(i * 13 + i / 251);
    Parcel request;
    ASSERT_EQ(request.writeFileDescriptor(ends[1]), kOk);
    ASSERT_EQ(request.writeByteArray(array.data(), array.size()), kOk);
    Parcel reply;
    ASSERT_EQ(target_->invoke(kEchoCode, request, &reply, 0), kOk);
    int writeEnd = -1;
    std::vector<uint8_t> echoed;
    ASSERT_EQ(reply.readFileDescriptor(&writeEnd), kOk);
    ASSERT_EQ(reply.readByteArray(&echoed), kOk);
    EXPECT_TRUE(echoed == array);
    const ssize_t wrote = ::write(writeEnd, "y", 1);
    char byte = 0;
    const ssize_t got = wrote == 1 ? ::read(ends[0], &byte, 1) : -1;
    // The reply's descriptor belongs to the reply: closed with it.
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_EQ(wrote, 1);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(byte, 'y');
  }
  // And a small call after them finds every frame where it belongs.
  Parcel request;
  ASSERT_EQ(request.writeString16(String16("after")), kOk);
  Parcel reply;
  ASSERT_EQ(target_->invoke(kEchoCode, request, &reply, 0), kOk);
  EXPECT_EQ(reply.toString(), "Parcel(s16 \"after\")");
}

TEST_F(DescriptorCalls, AServiceReturnsABlobBeyondWhatAParcelHoldsAsBytes) {
  Parcel request;
  ASSERT_EQ(request.writeInt32(3 * 1024 * 1024 + 7), kOk);
  Parcel reply;
  ASSERT_EQ(target_->invoke(kBlobCode, request, &reply, 0), kOk);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(reply.readBlob(&bytes), kOk);
  ASSERT_EQ(bytes.size(), 3u * 1024 * 1024 + 7);
  bool patterned = true;
  for (size_t i = 0; i < bytes.size(); ++i) patterned = patterned && bytes[i] == i % 251;
  EXPECT_TRUE(patterned);
}

// A frame carries at most 64 descriptors: a request with one more is refused
// before anything is sent, and one at the limit goes through whole.
TEST_F(DescriptorCalls, ARequestWithMoreDescriptorsThanAFrameCarriesIsNeverSent) {
  const int passed = pipeHolding("");
  ASSERT_GE(passed, 0);
  const size_t logged = service_.transactions().size();
  Parcel tooMany;
  for (int i = 0; i < 65; ++i) ASSERT_EQ(tooMany.writeFileDescriptor(passed), kOk);
  Parcel reply;
  EXPECT_EQ(target_->invoke(kEchoCode, tooMany, &reply, 0), quorvel::kMessageTooLarge);
  EXPECT_EQ(reply.encodedSize(), 0u);

  Parcel atTheLimit;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(atTheLimit.writeFileDescriptor(passed), kOk);
  ASSERT_EQ(target_->invoke(kEchoCode, atTheLimit, &reply, 0), kOk);
  EXPECT_EQ(reply.encodedSize(), atTheLimit.encodedSize());
  // Calls to one service arrive in order, so the refused one never did.
  const std::vector<std::string> log = service_.transactions();
  ASSERT_EQ(log.size(), logged + 1);
  size_t pipes = 0;
  for (size_t at = log.back().find("fd pipe"); at != std::string::npos;
       at = log.back().find("fd pipe", at + 1)) {
    ++pipes;
  }
  EXPECT_EQ(pipes, 64u);
  ::close(passed);
}

TEST_F(DescriptorCalls, ManyCallsWithDescriptorsLeaveNothingOpenAnywhere) {
  const size_t serviceBefore = openDescriptorsOf(service_.pid());
  for (int call = 0; call < 200; ++call) {
    Parcel request;
    ASSERT_EQ(request.writeString16(String16(std::to_string(call).c_str())), kOk);
    Parcel reply;
    ASSERT_EQ(target_->invoke(kPipeCode, request, &reply, 0), kOk);
    int fd = -1;
    ASSERT_EQ(reply.readFileDescriptor(&fd), kOk);
    ASSERT_EQ(tolvane::testing::readDescriptor(fd), std::to_string(call));
  }
  // The service lets go of its last reply's pipe just after sending it.
  EXPECT_TRUE(waitUntil([&] { return openDescriptorsOf(service_.pid()) <= serviceBefore; }))
      << openDescriptorsOf(service_.pid()) << " open, " << serviceBefore << " before";
}

}  // namespace

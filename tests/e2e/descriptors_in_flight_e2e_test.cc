// A user may have only as many descriptors in flight (sent, not yet received)
// as its open-file limit; past it the kernel refuses to pass more. A caller or
// a service refused that way gets kLimitReached for the one frame and keeps
// its connection: once the descriptors in flight are taken, the next call and
// the next reply go through. Each test runs its side as a user of its own
// (which needs root): the count is the whole user's, across its processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/client/call_batch.h"
#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/service/service_host.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::CallBatch;
using quorvel::kLimitReached;
using quorvel::kOk;
using quorvel::Parcel;
using quorvel::String16;
using tolvane::testing::PrivateServiceManager;

constexpr uint32_t kEchoCode = 1;
constexpr uint32_t kPipeCode = 0x46445001;
constexpr uint32_t kReadDescriptorCode = 0x46445002;
// Descriptors in flight are counted per user, across all its processes: no
// other test runs as these.
constexpr uid_t kCallerUser = 64990;
constexpr uid_t kServiceUser = 64991;
constexpr rlim_t kOpenLimit = 64;
constexpr auto kChildBound = std::chrono::seconds(20);

// Becomes uid, a user the limit applies to, with a low open-file limit.
bool becomeLimitedUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    return false;
  }
  const rlimit limit{kOpenLimit, kOpenLimit};
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Passes copies of fd over the socket pair's first end, which nobody reads,
// until the kernel refuses more: the user is then past its limit until the
// pair is closed. False when it never refused.
bool fillInFlight(const int pair[2], int fd) {
  for (int batch = 0; batch < 4 * static_cast<int>(kOpenLimit); ++batch) {
    char byte = 0;
    iovec piece{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(4 * sizeof(int));
    const int copies[4] = {fd, fd, fd, fd};
    std::memcpy(CMSG_DATA(header), copies, sizeof(copies));
    if (::sendmsg(pair[0], &message, MSG_DONTWAIT) < 0) return errno == ETOOMANYREFS;
  }
  return false;
}

// A pipe's read end with text in it and its write end closed.
int pipeHolding(const std::string& text) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  const bool written =
      ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(ends[1]);
  if (!written) {
    ::close(ends[0]);
    return -1;
  }
  return ends[0];
}

// What a child writes to fd until it closes it or writes `enough` bytes;
// cut short, and marked so, once kChildBound has passed.
std::string readReport(int fd, size_t enough) {
  std::string report;
  const auto giveUp = std::chrono::steady_clock::now() + kChildBound;
  for (char buffer[256]; report.size() < enough;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        giveUp - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      return report + "(no report in time)";
    }
    const ssize_t got = ::read(fd, buffer, std::min(sizeof(buffer), enough - report.size()));
    if (got <= 0) break;
    report.append(buffer, static_cast<size_t>(got));
  }
  return report;
}

// Runs body in a child and returns what it returned (bounded), or what went
// wrong.
template <typename Body>
std::string inChild(Body body) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    const std::string line = body();
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  const std::string line = readReport(report[0], SIZE_MAX);
  ::close(report[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return line;
}

// A process of uid past its limit until released (or destroyed).
class InFlightHolder {
 public:
  explicit InFlightHolder(uid_t uid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int pair[2];
      const bool held = becomeLimitedUser(uid) &&
                        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
                        fillInFlight(pair, report[1]);
      (void)!::write(report[1], held ? "y" : "n", 1);
      for (;;) ::pause();
    }
    ::close(report[1]);
    holding_ = pid_ > 0 && readReport(report[0], 1) == "y";
    ::close(report[0]);
  }
  ~InFlightHolder() { release(); }
  InFlightHolder(const InFlightHolder&) = delete;
  InFlightHolder& operator=(const InFlightHolder&) = delete;

  bool holding() const { return holding_; }
  // Ends the process; its socket pair, and what it held in flight, go with it.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

// An object of the caller's own, only ever passed around.
class Token : public quorvel::ServiceObject {
 public:
  Token() : ServiceObject(String16("test.IToken")) {}
  quorvel::StatusCode handleInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    return quorvel::kBadValue;
  }
};

Parcel readDescriptorRequest(int fd) {
  Parcel request;
  (void)request.writeFileDescriptor(fd);
  return request;
}

Parcel echoRequest(const char* text) {
  Parcel request;
  (void)request.writeString16(String16(text));
  return request;
}

TEST(DescriptorsInFlight, ACallerPastItsLimitIsRefusedThatCallAndKeepsItsConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as a user of its own";
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  tolvane::testing::TestService service{manager, {"pipes"}, {}};
  ASSERT_TRUE(service.started());

  const std::string report = inChild([&]() -> std::string {
    if (!becomeLimitedUser(kCallerUser)) return "cannot become the limited user";
    const auto services = quorvel::connectServiceManager(manager.socketPath().c_str());
    if (services == nullptr) return "no manager";
    const auto target = services->lookupService(String16("pipes"));
    if (target == nullptr) return "no service";
    const int text = pipeHolding("kept");
    int hold[2];
    if (text < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) {
      return "no pipe";
    }
    if (!fillInFlight(hold, text)) return "the kernel never refused";

    Parcel reply;
    std::string out = "invoke=" + std::to_string(target->invoke(
                                      kReadDescriptorCode, readDescriptorRequest(text), &reply, 0));
    CallBatch batch;
    const size_t calls[3] = {batch.add(target, kEchoCode, echoRequest("a"), 0),
                             batch.add(target, kReadDescriptorCode, readDescriptorRequest(text), 0),
                             batch.add(target, kEchoCode, echoRequest("b"), 0)};
    out += " batch=";
    for (const size_t call : calls) out += std::to_string(batch.wait(call, nullptr)) + ",";

    // Closing the pair takes what it held out of flight.
    ::close(hold[0]);
    ::close(hold[1]);
    const quorvel::StatusCode after =
        target->invoke(kReadDescriptorCode, readDescriptorRequest(text), &reply, 0);
    out += " after=" + std::to_string(after) + " " + reply.toString();
    return out;
  });

  EXPECT_EQ(report, "invoke=" + std::to_string(kLimitReached) + " batch=0," +
                        std::to_string(kLimitReached) + ",0, after=0 Parcel(s16 \"kept\")");
  // The refused calls never reached the service.
  EXPECT_EQ(service.transactions(),
            (std::vector<std::string>{"pipes code=1 flags=0 Parcel(s16 \"a\")",
                                      "pipes code=1 flags=0 Parcel(s16 \"b\")",
                                      "pipes code=1178882050 flags=0 Parcel(fd pipe)"}));
}

TEST(DescriptorsInFlight, AServicePastItsLimitAnswersLimitReachedAndServesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  PrivateServiceManager manager;
  ASSERT_TRUE(manager.started()) << manager.log();
  tolvane::testing::ServiceAsUser service(
      manager, kServiceUser, {"pipes"},
      {"/usr/bin/prlimit",
       "--nofile=" + std::to_string(kOpenLimit) + ":" + std::to_string(kOpenLimit), "--"});
  ASSERT_EQ(service.launch().exitCode, 0) << service.launch().err;
  const auto services = quorvel::connectServiceManager(manager.socketPath().c_str());
  ASSERT_NE(services, nullptr);
  const auto target = services->lookupService(String16("pipes"));
  ASSERT_NE(target, nullptr);

  // An echo of this process's own object beside a descriptor: the reply
  // hands the object back as well.
  const auto own = quorvel::makeStrong<Token>();
  const int text = pipeHolding("kept");
  ASSERT_GE(text, 0);
  Parcel objectAndDescriptor;
  ASSERT_EQ(objectAndDescriptor.writeStrongBinder(own), kOk);
  ASSERT_EQ(objectAndDescriptor.writeFileDescriptor(text), kOk);
  ::close(text);

  InFlightHolder holder(kServiceUser);
  ASSERT_TRUE(holder.holding());
  Parcel reply;
  EXPECT_EQ(target->invoke(kPipeCode, echoRequest("first"), &reply, 0), kLimitReached);
  EXPECT_EQ(reply.toString(), "Parcel()");
  EXPECT_EQ(target->invoke(kEchoCode, objectAndDescriptor, &reply, 0), kLimitReached);

  holder.release();
  ASSERT_EQ(target->invoke(kPipeCode, echoRequest("second"), &reply, 0), kOk);
  int fd = -1;
  ASSERT_EQ(reply.readFileDescriptor(&fd), kOk);
  EXPECT_EQ(tolvane::testing::readDescriptor(fd), "second");
  ASSERT_EQ(target->invoke(kEchoCode, objectAndDescriptor, &reply, 0), kOk);
  quorvel::sp<quorvel::IBinder> back;
  ASSERT_EQ(reply.readStrongBinder(&back), kOk);
  EXPECT_EQ(back, quorvel::sp<quorvel::IBinder>(own));
  ASSERT_EQ(reply.readFileDescriptor(&fd), kOk);
  EXPECT_EQ(tolvane::testing::readDescriptor(fd), "kept");
  EXPECT_EQ(service.transactions().size(), 4u);
}

}  // namespace

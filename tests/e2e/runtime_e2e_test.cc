// The runtime across processes: the real service manager, the sample and test
// services, reached through the client library from this process.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvel/client/service_manager.h"
#include "quorvel/ipc/ibinder.h"
#include "tests/support/process_harness.h"

namespace {

using quorvel::IBinder;
using quorvel::Parcel;
using quorvel::sp;
using quorvel::StatusCode;
using quorvel::String16;
using tolvane::testing::DaemonizedProcess;
using tolvane::testing::milliseconds;
using tolvane::testing::PrivateServiceManager;
using tolvane::testing::TestService;
using tolvane::testing::waitUntil;

// Interface token the test service checks; tokenAndInt() puts it in front of each request to that
// service.
constexpr const char* kTestToken = "quorvel.test.ITest";

// One call's result in comparable form: the status and the reply parcel's toString() text, so a
// table of expectations can hold both.
struct Outcome {
  StatusCode status = quorvel::kOk;
  std::string reply;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Lets gtest print an Outcome when an EXPECT_EQ on it fails.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << outcome.status << " " << outcome.reply;
}

sp<quorvel::ServiceManager> connectTo(const PrivateServiceManager& manager) {
  return quorvel::connectServiceManager(manager.socketPath().c_str());
}

Outcome invoke(const sp<IBinder>& object, uint32_t code, const Parcel& request) {
  Parcel reply;
  // Flags are always 0 here.
  const StatusCode status = object->invoke(code, request, &reply, 0);
  return {status, reply.toString()};
}

Parcel withToken(const char* token) {
  Parcel request;
  // Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // value. A failure is recorded and the parcel is still returned.
  EXPECT_EQ(request.writeInterfaceToken(String16(token)), quorvel::kOk);
  return request;
}

Parcel tokenAndInt(int32_t value) {
  Parcel request = withToken(kTestToken);
  EXPECT_EQ(request.writeInt32(value), quorvel::kOk);
  return request;
}

bool isRegistered(quorvel::ServiceManager& services, const char* name) {
  return services.lookupService(String16(name)) != nullptr;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Each test gets its own PrivateServiceManager through the fixture, so names registered by one
  // test never reach the next.
  void SetUp() override {
    ASSERT_TRUE(manager_.started()) << manager_.log();
    services_ = connectTo(manager_);
    ASSERT_NE(services_, nullptr);
  }
  sp<IBinder> lookup(const char* name) { return services_->lookupService(String16(name)); }

  PrivateServiceManager manager_;
  sp<quorvel::ServiceManager> services_;
};

TEST_F(RuntimeTest, EchoReturnsEveryItemTypeUnchanged) {
  DaemonizedProcess samples(manager_, tolvane::testing::sampleServicesPath(), {});
  ASSERT_EQ(samples.launchStatus(), 0) << samples.launchError();
  const sp<IBinder> echo = lookup("echo");
  ASSERT_NE(echo, nullptr);
  // The interface query, sent with an empty parcel, answers with the echo service's own token.
  EXPECT_EQ(invoke(echo, quorvel::kQueryInterfaceCode, Parcel()),
            (Outcome{quorvel::kOk, "Parcel(s16 \"quorvel.sample.IEcho\")"}));
  Parcel request = withToken("quorvel.sample.IEcho");
  const uint8_t bytes[] = {0x01, 0xFF, 0x00};
  ASSERT_EQ(request.writeInt32(-7), quorvel::kOk);
  ASSERT_EQ(request.writeInt64(-5000000000LL), quorvel::kOk);
  ASSERT_EQ(request.writeString16(String16("h\xC3\xA9llo \xF0\x9F\x98\x80")), quorvel::kOk);
  ASSERT_EQ(request.writeString16(String16("")), quorvel::kOk);
  ASSERT_EQ(request.writeStrongBinder(nullptr), quorvel::kOk);
  ASSERT_EQ(request.writeByteArray(bytes, sizeof(bytes)), quorvel::kOk);
  ASSERT_EQ(request.writeInterfaceToken(String16("inner")), quorvel::kOk);
  // The expected reply is the request minus its leading interface token. A copy reads past the
  // token, and every remaining item, including the inner token item, is appended to an empty
  // parcel.
  Parcel expected;
  Parcel afterToken = request;
  String16 token;
  ASSERT_EQ(afterToken.readInterfaceToken(&token), quorvel::kOk);
  ASSERT_EQ(expected.appendRemainingItems(afterToken), quorvel::kOk);
  // Codes 1, 0 and the largest u32 are all echoed the same way.
  for (uint32_t code : {1u, 0u, 0xFFFFFFFFu}) {
    Parcel reply;
    EXPECT_EQ(echo->invoke(code, request, &reply, 0), quorvel::kOk);
    EXPECT_EQ(reply.encoded(), expected.encoded()) << reply.toString();
  }
}

TEST_F(RuntimeTest, SettingsStoresListsAndRemovesValuesAndReportsErrors) {
  DaemonizedProcess samples(manager_, tolvane::testing::sampleServicesPath(), {});
  ASSERT_EQ(samples.launchStatus(), 0) << samples.launchError();
  const sp<IBinder> settings = lookup("settings");
  ASSERT_NE(settings, nullptr);
  const auto request = [](std::vector<const char*> strings) {
    Parcel parcel = withToken("quorvel.sample.ISettings");
    for (const char* text : strings) EXPECT_EQ(parcel.writeString16(String16(text)), quorvel::kOk);
    return parcel;
  };
  struct Step {
    uint32_t code;
    Parcel request;
    Outcome expected;
  };
  // Steps run in order against one service, so each depends on what the earlier ones stored. As
  // the expectations show, code 1 reads a key, 2 stores a key and value, 3 removes a key and 4
  // lists a count followed by the keys, with alpha ahead of colour although it was stored later.
  // Code 9, a store without a value, the wrong token and no token each fail without changing what
  // is stored.
  const Step steps[] = {
      {1, request({"colour"}), {quorvel::kNameNotFound, "Parcel()"}},
      {2, request({"colour", "blue"}), {quorvel::kOk, "Parcel()"}},
      {2, request({"alpha", "1"}), {quorvel::kOk, "Parcel()"}},
      {1, request({"colour"}), {quorvel::kOk, "Parcel(s16 \"blue\")"}},
      {4, request({}), {quorvel::kOk, "Parcel(i32 2, s16 \"alpha\", s16 \"colour\")"}},
      {3, request({"colour"}), {quorvel::kOk, "Parcel()"}},
      {3, request({"colour"}), {quorvel::kNameNotFound, "Parcel()"}},
      {4, request({}), {quorvel::kOk, "Parcel(i32 1, s16 \"alpha\")"}},
      {9, request({}), {quorvel::kUnknownTransaction, "Parcel()"}},
      {2, request({"only-key"}), {quorvel::kBadValue, "Parcel()"}},
      {1, withToken("quorvel.sample.IEcho"), {quorvel::kBadValue, "Parcel()"}},
      {4, Parcel(), {quorvel::kBadValue, "Parcel()"}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(invoke(settings, step.code, step.request), step.expected)
        << "code " << step.code << " " << step.request.toString();
  }
}

TEST_F(RuntimeTest, TestServiceOptionsShapeWhatCallersSee) {
  struct Case {
    std::vector<std::string> options;
    uint32_t code;
    Outcome expected;
  };
  // Each case starts a fresh test service with its options, and code 3 with the integer 7 gets 7
  // back unless an option changes the reply. 4294967297 is 2^32 + 1, so written as i32 it keeps
  // only its low 32 bits and reads back as 1. A --fail-query status affects only the interface
  // query, so code 3 still succeeds in that case.
  const Case cases[] = {
      {{}, quorvel::kQueryInterfaceCode, {quorvel::kOk, "Parcel(s16 \"quorvel.test.ITest\")"}},
      {{"--token", "demo.IOther"},
       quorvel::kQueryInterfaceCode,
       {quorvel::kOk, "Parcel(s16 \"demo.IOther\")"}},
      {{"--token", ""}, quorvel::kQueryInterfaceCode, {quorvel::kOk, "Parcel(s16 \"\")"}},
      {{"--fail-query", "permission-denied"},
       quorvel::kQueryInterfaceCode,
       {quorvel::kPermissionDenied, "Parcel()"}},
      {{"--fail-query", "-5"}, 3, {quorvel::kOk, "Parcel(i32 7)"}},
      {{}, 3, {quorvel::kOk, "Parcel(i32 7)"}},
      {{"--reply", "i32 4294967297 s16 hi null i64 -1"},
       3,
       {quorvel::kOk, "Parcel(i32 1, s16 \"hi\", null, i64 -1)"}},
      {{"--fail", "-1000"}, 3, {-1000, "Parcel()"}},
      {{"--fail", "name-not-found", "--reply", "s16 why"},
       3,
       {quorvel::kNameNotFound, "Parcel(s16 \"why\")"}},
      {{"--delay-ms", "50"}, 3, {quorvel::kOk, "Parcel(i32 7)"}},
      {{"--reply", "i32 9", "--malformed-reply"},
       3,
       {quorvel::kMalformedMessage, "Parcel(i32 9, <malformed at byte 5>)"}},
  };
  for (const Case& c : cases) {
    std::string described;
    for (const std::string& option : c.options) described += "'" + option + "' ";
    SCOPED_TRACE(described);
    // Registers as alpha. The case ends by killing the service and waiting until the name is gone,
    // so the next case can register alpha again.
    TestService service(manager_, {"alpha"}, c.options);
    ASSERT_TRUE(service.started());
    const sp<IBinder> alpha = lookup("alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(
        invoke(alpha, c.code, c.code == quorvel::kQueryInterfaceCode ? Parcel() : tokenAndInt(7)),
        c.expected);
    service.kill();
    EXPECT_TRUE(waitUntil([&] { return !isRegistered(*services_, "alpha"); }));
  }
}

TEST(RuntimeTimeouts, AServiceThatHangsIsReportedAsTimedOut) {
  // A 300 ms call timeout keeps the test short against a service that never answers.
  PrivateServiceManager manager({"--call-timeout-ms", "300"});
  ASSERT_TRUE(manager.started()) << manager.log();
  TestService service(manager, {"slow"}, {"--hang"});
  ASSERT_TRUE(service.started());
  const sp<quorvel::ServiceManager> services = connectTo(manager);
  ASSERT_NE(services, nullptr);
  const sp<IBinder> slow = services->lookupService(String16("slow"));
  ASSERT_NE(slow, nullptr);
  EXPECT_EQ(invoke(slow, 1, tokenAndInt(1)), (Outcome{quorvel::kTimedOut, "Parcel()"}));
  // The connection is still in step: the next request gets its own answer.
  EXPECT_EQ(invoke(slow, quorvel::kQueryInterfaceCode, Parcel()).status, quorvel::kTimedOut);
  // A timed-out call does not unregister the hanging service.
  EXPECT_NE(services->lookupService(String16("slow")), nullptr);
}

TEST_F(RuntimeTest, AServiceThatDiesDuringACallIsADeadObjectAndItsNameGoes) {
  // One process holds both names, so its exit must remove both.
  TestService service(manager_, {"fragile", "sibling"}, {"--exit-on-call"});
  ASSERT_TRUE(service.started());
  const sp<IBinder> fragile = lookup("fragile");
  ASSERT_NE(fragile, nullptr);
  EXPECT_EQ(invoke(fragile, 1, tokenAndInt(1)).status, quorvel::kDeadObject);
  EXPECT_TRUE(waitUntil([&] {
    return !isRegistered(*services_, "fragile") && !isRegistered(*services_, "sibling");
  }));
  // The binder obtained before the exit stays dead afterwards.
  EXPECT_EQ(invoke(fragile, 1, tokenAndInt(1)).status, quorvel::kDeadObject);
}

TEST_F(RuntimeTest, KilledServicesAreUnregistered) {
  TestService doomed(manager_, {"doomed-a", "doomed-b"});
  TestService survivor(manager_, {"survivor"});
  ASSERT_TRUE(doomed.started() && survivor.started());
  const auto names = [&] {
    std::vector<std::u16string> units;
    for (const String16& name : services_->listServiceNames()) units.push_back(name.units());
    return units;
  };
  // Before the kill, the list holds the doomed process's two names and the survivor's, in this
  // order.
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"doomed-a", u"doomed-b", u"survivor"}));
  // SIGKILL gives the service no chance to unregister, so the names have to go because the manager
  // notices the process has gone.
  doomed.kill(SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return names() == std::vector<std::u16string>{u"survivor"}; }));
}

TEST_F(RuntimeTest, TheTestServiceLogsEachTransactionInTheDocumentedFormat) {
  TestService service(manager_, {"alpha", "beta"});
  ASSERT_TRUE(service.started());
  const sp<IBinder> alpha = lookup("alpha");
  const sp<IBinder> beta = lookup("beta");
  ASSERT_TRUE(alpha != nullptr && beta != nullptr);
  Parcel withString = withToken(kTestToken);
  ASSERT_EQ(withString.writeString16(String16("a \"quoted\"\nline")), quorvel::kOk);
  EXPECT_EQ(invoke(alpha, quorvel::kQueryInterfaceCode, Parcel()).status, quorvel::kOk);
  EXPECT_EQ(invoke(alpha, 3, tokenAndInt(7)).status, quorvel::kOk);
  EXPECT_EQ(invoke(beta, 0x80000001u, withString).status, quorvel::kOk);
  EXPECT_EQ(invoke(alpha, 0, Parcel()).status, quorvel::kOk);
  // The log shows codes in decimal (0x80000001 appears as 2147483649), flags as 0, and string
  // items with quotes and newline escaped. Calls appear in call order across both names the
  // service holds.
  EXPECT_EQ(service.transactions(),
            (std::vector<std::string>{
                "alpha code=1598968902 flags=0 Parcel()",
                "alpha code=3 flags=0 Parcel(token \"quorvel.test.ITest\", i32 7)",
                "beta code=2147483649 flags=0 Parcel(token \"quorvel.test.ITest\", s16 \"a "
                "\\\"quoted\\\"\\nline\")",
                "alpha code=0 flags=0 Parcel()",
            }));
}

TEST_F(RuntimeTest, TheTestServiceRejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    std::string firstLine;
  };
  const std::string program = tolvane::testing::testServicePath();
  // Each bad command line must exit with status 2, print nothing to stdout and put exactly the
  // error line plus the help hint on stderr.
  const Case cases[] = {
      {{program}, "quorvel-test-service: no service name given"},
      {{program, "--reply", "i32", "alpha"},
       "quorvel-test-service: --reply: reply item 'i32' needs a value"},
      {{program, "--fail", "bogus", "alpha"},
       "quorvel-test-service: --fail: 'bogus' is not a status (a signed decimal number or a name "
       "such as dead-object)"},
      {{program, "--frobnicate", "alpha"}, "quorvel-test-service: unknown option: --frobnicate"},
  };
  for (const Case& c : cases) {
    const auto result = tolvane::testing::runCommand(c.arguments, manager_.env());
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              c.firstLine + "\nTry 'quorvel-test-service --help' for more information.\n");
  }
  // --help exits 0, and its text mentions --exit-on-call.
  const auto help = tolvane::testing::runCommand({program, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--exit-on-call"), std::string::npos);
}

TEST_F(RuntimeTest, SampleServicesExitCleanlyOnSigtermAndReportAVanishedManager) {
  const std::string program = tolvane::testing::sampleServicesPath();
  tolvane::testing::TempDir dir;
  {
    tolvane::testing::ChildProcess samples({program, "--socket", manager_.socketPath()}, {},
                                           dir.file("out"));
    // Waits until settings is registered, so SIGTERM arrives after the samples have started
    // serving.
    ASSERT_TRUE(waitUntil([&] { return isRegistered(*services_, "settings"); }));
    samples.signal(SIGTERM);
    const int status = samples.wait();
    // Passes only on a normal exit with status 0, not on death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // A socket path with nothing behind it must fail with exit code 1 and this one line on stderr.
  const auto unreachable =
      tolvane::testing::runCommand({program, "--socket", dir.file("no-manager.sock")});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_EQ(unreachable.err,
            "quorvel-sample-services: error: cannot reach the service manager: "
            "no socket at " +
                dir.file("no-manager.sock") + "\n");
}

// Starts quorvel-test-service as another user, outside the harness (which
// cannot change users), with stderr going to errorFile.
pid_t startAsUser(uid_t uid, const std::vector<std::string>& arguments,
                  const std::string& errorFile) {
  // argv points into the strings of arguments, which stay alive until execv() in the child.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The parent opens the file so the child inherits it. The dup2() copy onto stderr does not carry
  // O_CLOEXEC, so it survives execv().
  const int errors = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(errors, STDERR_FILENO);
    // stdin and stdout go to /dev/null, so only stderr is captured.
    const int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    // Supplementary groups and the group id are changed before the user id, since after setuid() a
    // non-root process could no longer change them; the uid number is reused as the gid. Exit 126
    // marks a failed identity change, 127 a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(errors);
  return child;
}

TEST_F(RuntimeTest, ANameHeldByAnotherUsersLiveServiceCannotBeTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a service as another user";
  constexpr uid_t kOtherUser = 65534;
  // Let the other user reach the manager's socket.
  ASSERT_EQ(::chmod(manager_.dir().path().c_str(), 0755), 0);
  TestService owner(manager_, {"held"});
  ASSERT_TRUE(owner.started());
  tolvane::testing::TempDir dir;
  // The directory holding the error file must also be reachable by the other user.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const pid_t intruder = startAsUser(
      kOtherUser, {tolvane::testing::testServicePath(), "--socket", manager_.socketPath(), "held"},
      dir.file("err"));
  ASSERT_GT(intruder, 0);
  int status = 0;
  // The intruder is expected to exit by itself once its registration is refused.
  const bool ended = waitUntil([&] { return ::waitpid(intruder, &status, WNOHANG) == intruder; });
  // If it did not exit, it is killed and reaped so no process outlives the test.
  if (!ended) {
    ::kill(intruder, SIGKILL);
    ::waitpid(intruder, &status, 0);
  }
  ASSERT_TRUE(ended) << "the intruding service was not refused";
  // Exit code 1 with exactly this line is how the test service reports the refused registration.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(tolvane::testing::readFile(dir.file("err")),
            "quorvel-test-service: error: cannot register 'held': permission denied\n");
  // The name still reaches the original owner's service, which answers normally.
  const sp<IBinder> held = lookup("held");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(invoke(held, 3, tokenAndInt(7)), (Outcome{quorvel::kOk, "Parcel(i32 7)"}));
}

}  // namespace

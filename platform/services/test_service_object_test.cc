/*
 * Tests TestServiceObject by driving its two entry points directly and checking the status, the
 * reply's text form and the transaction log. A table test covers each behaviour switch against
 * both the interface query and an ordinary call, and shows that query-only switches leave calls
 * alone and the reverse. Each case builds a fresh LogFile and object, so no state carries from one
 * case to the next. Further tests check that a malformed reply still decodes its first item, that
 * log lines appear in call order with the caller fields empty, and that exit-on-call logs its line
 * before the process exits.
 */
#include "services/test_service_object.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "quorvel/ipc/ibinder.h"

namespace quorvel::services {
namespace {

// A log file in a fresh temporary directory, read back whole.
class LogFile {
 public:
  // mkdtemp rewrites the XXXXXX in the writable array with the name it made, so pattern then holds
  // the new directory; when it fails the log goes straight into /tmp.
  LogFile() {
    char pattern[] = "/tmp/quorvel-test-service-XXXXXX";
    directory_ = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    path_ = directory_ + "/transactions.log";
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(TransactionLog::open(path_.c_str(), &log_), kOk);
  }
  // The file goes first, since removing a directory only succeeds once it is empty.
  ~LogFile() {
    std::remove(path_.c_str());
    std::remove(directory_.c_str());
  }
  TransactionLog& log() { return *log_; }
  // Reads the whole file again on every call, so it shows every line record() has written so far,
  // including lines written by a death-test child.
  std::string contents() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string directory_;
  std::string path_;
  std::unique_ptr<TransactionLog> log_;
};

// The token matches the default behaviour, and the 7 after it is what an echoing object sends
// back, as "Parcel(i32 7)".
Parcel requestWithToken() {
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16(kDefaultTestToken)), kOk);
  EXPECT_EQ(request.writeInt32(7), kOk);
  return request;
}

struct Outcome {
  StatusCode status;
  std::string reply;
};

// Routes kQueryInterfaceCode to answerInterfaceQuery and every other code to handleInvoke, always
// with flags 0, and turns the reply into text so cases can compare it as a string.
Outcome call(TestServiceObject& object, uint32_t code, const Parcel& request) {
  Parcel reply;
  const StatusCode status = code == kQueryInterfaceCode
                                ? object.answerInterfaceQuery(request, &reply, 0)
                                : object.handleInvoke(code, request, &reply, 0);
  return {status, reply.toString()};
}

// Each case names a behaviour change, a code and the status and reply text that code must produce.
TEST(TestServiceObject, AnswersAsItsBehaviourSays) {
  struct Case {
    const char* what;
    std::function<void(TestBehaviour&)> configure;
    uint32_t code;
    StatusCode status;
    const char* reply;
  };
  // Several cases pair a switch with the wrong kind of transaction, such as a query failure on
  // code 3 or a 60000 ms query delay on a call, to check that the switch is ignored there; a delay
  // that leaked into calls would stall this test for a minute.
  const Case cases[] = {
      {"default query", [](TestBehaviour&) {}, kQueryInterfaceCode, kOk,
       "Parcel(s16 \"quorvel.test.ITest\")"},
      {"own token", [](TestBehaviour& b) { b.token = "demo.IOther"; }, kQueryInterfaceCode, kOk,
       "Parcel(s16 \"demo.IOther\")"},
      {"empty token", [](TestBehaviour& b) { b.token = ""; }, kQueryInterfaceCode, kOk,
       "Parcel(s16 \"\")"},
      {"failed query",
       [](TestBehaviour& b) {
         // A failed query sends back an empty reply, not the token.
         b.failQuery = true;
         b.queryStatus = kPermissionDenied;
       },
       kQueryInterfaceCode, kPermissionDenied, "Parcel()"},
      {"failed query leaves calls alone",
       [](TestBehaviour& b) {
         b.failQuery = true;
         b.queryStatus = kPermissionDenied;
       },
       3, kOk, "Parcel(i32 7)"},
      {"echo", [](TestBehaviour&) {}, 3, kOk, "Parcel(i32 7)"},
      {"reply items",
       [](TestBehaviour& b) {
         // Reply items replace the echo, so the request's 7 is missing from the reply.
         b.useReplyItems = true;
         EXPECT_EQ(b.replyItems.writeString16(String16("fixed")), kOk);
       },
       3, kOk, "Parcel(s16 \"fixed\")"},
      {"failure without items",
       [](TestBehaviour& b) {
         // A failing status is passed through as given, even a bare negative number that has no
         // name.
         b.fail = true;
         b.failStatus = -5;
       },
       3, -5, "Parcel()"},
      {"failure with items",
       [](TestBehaviour& b) {
         // A failure still carries the reply items, as --fail's help says.
         b.fail = true;
         b.failStatus = kNameNotFound;
         b.useReplyItems = true;
         EXPECT_EQ(b.replyItems.writeInt64(9), kOk);
       },
       3, kNameNotFound, "Parcel(i64 9)"},
      {"fail does not touch the query",
       [](TestBehaviour& b) {
         b.fail = true;
         b.failStatus = kBadValue;
       },
       kQueryInterfaceCode, kOk, "Parcel(s16 \"quorvel.test.ITest\")"},
      {"delay", [](TestBehaviour& b) { b.delayMs = 1; }, 3, kOk, "Parcel(i32 7)"},
      {"query delay", [](TestBehaviour& b) { b.queryDelayMs = 1; }, kQueryInterfaceCode, kOk,
       "Parcel(s16 \"quorvel.test.ITest\")"},
      {"query delay before a failed query",
       [](TestBehaviour& b) {
         b.queryDelayMs = 1;
         b.failQuery = true;
         b.queryStatus = kBadValue;
       },
       kQueryInterfaceCode, kBadValue, "Parcel()"},
      {"query delay leaves calls alone", [](TestBehaviour& b) { b.queryDelayMs = 60000; }, 3, kOk,
       "Parcel(i32 7)"},
      {"hung query leaves calls alone", [](TestBehaviour& b) { b.hangQuery = true; }, 3, kOk,
       "Parcel(i32 7)"},
  };
  // Each case gets its own log file and object, so a hang or a failure set by one case cannot
  // reach the next.
  for (const Case& c : cases) {
    // Tags any failure below with the case's name.
    SCOPED_TRACE(c.what);
    LogFile log;
    TestBehaviour behaviour;
    // The behaviour is fully configured before the object is built from it.
    c.configure(behaviour);
    TestServiceObject object("alpha", behaviour, log.log());
    const Outcome outcome = call(object, c.code, requestWithToken());
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.reply, c.reply);
  }
}

// The damage must come after the normal items: decoding fails as a whole, yet the echoed 7 was
// read before the bad bytes.
TEST(TestServiceObject, DamagesItsReplyAfterTheNormalItemsWhenAsked) {
  LogFile log;
  TestBehaviour behaviour;
  behaviour.malformedReply = true;
  TestServiceObject object("alpha", behaviour, log.log());
  Parcel reply;
  EXPECT_EQ(object.handleInvoke(3, requestWithToken(), &reply, 0), kOk);
  Parcel decoded;
  // decode reports kMalformedMessage but keeps the one item it read before the damage.
  EXPECT_EQ(decoded.decode(reply.encoded().data(), reply.encoded().size()), kMalformedMessage);
  EXPECT_EQ(decoded.itemCount(), 1u);
  int32_t value = 0;
  EXPECT_EQ(decoded.readInt32(&value), kOk);
  EXPECT_EQ(value, 7);
}

// Two objects share one log, so their lines must appear in call order with each object's name. The
// direct calls name no caller, which gives uid=4294967295 pid=0. A code of 0xFFFFFFFF prints as
// 4294967295 because it is unsigned, and the request dump shows the token that the echoed reply
// leaves out.
TEST(TestServiceObject, LogsEveryTransactionOnItsOwnLineBeforeAnswering) {
  LogFile log;
  TestBehaviour behaviour;
  TestServiceObject alpha("alpha", behaviour, log.log());
  TestServiceObject beta("beta", behaviour, log.log());
  Parcel reply;
  // A query with no token in the request is still answered and logged.
  EXPECT_EQ(alpha.answerInterfaceQuery(Parcel(), &reply, 0), kOk);
  EXPECT_EQ(alpha.handleInvoke(3, requestWithToken(), &reply, 0), kOk);
  EXPECT_EQ(beta.handleInvoke(0xFFFFFFFF, Parcel(), &reply, 17), kOk);
  EXPECT_EQ(
      log.contents(),
      "alpha code=1598968902 flags=0 uid=4294967295 pid=0 Parcel()\n"
      "alpha code=3 flags=0 uid=4294967295 pid=0 Parcel(token \"quorvel.test.ITest\", i32 7)\n"
      "beta code=4294967295 flags=17 uid=4294967295 pid=0 Parcel()\n");
}

// EXPECT_EXIT runs the call in a child process. The child's line reaches the shared file before it
// exits with status 1, so the parent's read still shows it.
TEST(TestServiceObjectDeathTest, ExitsAtOnceAfterLoggingWhenToldToExitOnCall) {
  LogFile log;
  TestBehaviour behaviour;
  behaviour.exitOnCall = true;
  TestServiceObject object("alpha", behaviour, log.log());
  Parcel reply;
  // exitOnCall leaves the interface query alone.
  EXPECT_EQ(object.answerInterfaceQuery(Parcel(), &reply, 0), kOk);  // queries are answered
  // The empty pattern accepts any standard error output from the child.
  EXPECT_EXIT((void)object.handleInvoke(3, Parcel(), &reply, 0), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(log.contents(),
            "alpha code=1598968902 flags=0 uid=4294967295 pid=0 Parcel()\n"
            "alpha code=3 flags=0 uid=4294967295 pid=0 Parcel()\n");
}

}  // namespace
}  // namespace quorvel::services

// How a connection answers a kTransaction for one of the process's objects.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "client/manager_connection.h"
#include "ipc/parcel_access.h"
#include "quorvel/ipc/ibinder.h"
#include "quorvel/service/service_host.h"
#include "testing/fake_manager.h"

namespace quorvel {
namespace {

// Records what it was asked and answers "i32 code" with a chosen status.
class RecordingObject : public ServiceObject {
 public:
  // The token given here is what an interface query gets back, so the first case in the routing
  // test expects it as a string in the reply.
  RecordingObject() : ServiceObject(String16("quorvel.test.IRecord")) {}
  // Runs for every code except kQueryInterfaceCode, because ServiceObject answers that code
  // itself. Each call is recorded as "code/flags uid gid pid request", so a test can check what
  // reached the object and who it saw as the caller.
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override {
    // Reads the identity that the surrounding scope set for this thread. Calls through a
    // connection see the identity written into the transaction frame: 65534, 65533 and 4242 in
    // these tests.
    const CallerIdentity caller = callingIdentity();
    calls.push_back(std::to_string(code) + "/" + std::to_string(flags) + " uid " +
                    std::to_string(caller.uid) + " gid " + std::to_string(caller.gid) + " pid " +
                    std::to_string(caller.pid) + " " + request.toString());
    // Code 99 writes kMaxParcelBytes + 1 bytes without validation, so the reply is over the size
    // limit. The routing test expects kMessageTooLarge with an empty reply.
    if (code == 99) {
      const std::vector<uint8_t> filler(kMaxParcelBytes + 1, 0);
      appendUnvalidatedBytes(*reply, filler.data(), filler.size());
      return kOk;
    }
    // The reply holds only the code, which shows which call produced it. Code 5 still writes its
    // reply before it returns kBadValue, so a test can check that a failing status does not erase
    // the reply.
    EXPECT_EQ(reply->writeInt32(static_cast<int32_t>(code)), kOk);
    return code == 5 ? kBadValue : kOk;
  }
  std::vector<std::string> calls;
};

// Builds a complete frame and then splits it into a decoded header and the bytes after the header.
// This matches what answerTransaction expects to receive.
Frame transactionFrame(uint32_t serial, uint64_t objectId, uint32_t code, uint32_t flags,
                       const Parcel& request) {
  Frame frame;
  const std::vector<uint8_t> bytes =
      testing::makeFrame(wire::FrameKind::kTransaction, serial, [&](wire::FrameWriter& w) {
        wire::writeTransactionFields(w, {objectId, code, flags, {65534, 65533, 4242}},
                                     wire::kProtocolVersion);
        w.parcel(request);
      });
  EXPECT_EQ(wire::decodeFrameHeader(bytes.data(), &frame.header), kOk);
  frame.payload.assign(bytes.begin() + wire::kFrameHeaderSize, bytes.end());
  return frame;
}

// Holds the parts of a kTransactionReply frame: the serial it answers, the status, and the reply
// parcel printed as text.
struct Answer {
  uint32_t serial = 0;
  StatusCode status = 0;
  std::string reply;
};

// A connection over one end of a socket pair, as to a manager that carries objects.
sp<ManagerConnection> pairedConnection(UniqueFd* otherEnd) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The second socket plays the manager. A test can write calls to it and read replies from it.
  otherEnd->reset(fds[1]);
  ManagerGreeting greeting;
  greeting.callTimeoutMs = 1000;
  greeting.features = wire::kFeatureObjects;
  return ManagerConnection::adopt(std::make_unique<FrameChannel>(UniqueFd(fds[0])), greeting,
                                  wire::kProtocolVersion, 2);
}

// The answer comes as header bytes plus a separately held reply parcel. The two are joined here so
// the result can be decoded as one frame.
Answer readAnswer(const TransactionAnswer& sent) {
  std::vector<uint8_t> bytes = sent.head;
  bytes.insert(bytes.end(), sent.reply.encoded().begin(), sent.reply.encoded().end());
  Answer answer;
  wire::FrameHeader header;
  EXPECT_EQ(wire::decodeFrameHeader(bytes.data(), &header), kOk);
  EXPECT_EQ(header.kind, wire::FrameKind::kTransactionReply);
  // The size in the header must cover the reply parcel that sits outside head. If the header
  // counted only its own fields, this check would fail.
  EXPECT_EQ(header.payloadSize, bytes.size() - wire::kFrameHeaderSize);
  answer.serial = header.serial;
  wire::PayloadReader reader(bytes.data() + wire::kFrameHeaderSize, header.payloadSize);
  Parcel reply;
  EXPECT_TRUE(reader.i32(&answer.status) && reader.parcel(&reply));
  answer.reply = reply.toString();
  return answer;
}

// A call on an object of the caller's own process, with one parcel passed as
// both request and reply: the object sees the request, the parcel ends as
// the reply.
TEST(AnswerTransaction, ALocalCallGetsItsRequestWhenOneParcelIsBothRequestAndReply) {
  const auto recorder = makeStrong<RecordingObject>();
  Parcel both;
  ASSERT_EQ(both.writeString16(String16("x")), kOk);
  // The handler receives a copy of the request ("x"), while the shared parcel is emptied and then
  // filled with the reply.
  EXPECT_EQ(recorder->invoke(7, both, &both, 0), kOk);
  ASSERT_EQ(recorder->calls.size(), 1u);
  EXPECT_TRUE(recorder->calls[0].ends_with(" Parcel(s16 \"x\")")) << recorder->calls[0];
  // The request string is gone, because the reply parcel is cleared before the handler writes i32
  // 7.
  EXPECT_EQ(both.toString(), "Parcel(i32 7)");
}

TEST(AnswerTransaction, RoutesByObjectIdAndCodeAndCarriesStatusAndReplyBack) {
  const auto recorder = makeStrong<RecordingObject>();
  UniqueFd otherEnd;
  const sp<ManagerConnection> connection = pairedConnection(&otherEnd);
  // Registers the recorder with this connection, so transactions that carry its id are delivered
  // to it.
  connection->book().pin(recorder);
  const uint64_t id = recorder->localObjectId();
  Parcel request;
  ASSERT_EQ(request.writeString16(String16("x")), kOk);
  const Parcel empty;
  Parcel damaged;
  const uint8_t noItem[] = {0xFF};
  // This byte is appended without validation, so the request cannot be read as a valid parcel. The
  // case expects kMalformedMessage.
  appendUnvalidatedBytes(damaged, noItem, 1);
  struct Case {
    const char* what;
    uint64_t objectId;
    uint32_t code;
    const Parcel& request;
    StatusCode status;
    std::string reply;
  };
  const Case cases[] = {
      {"interface query", id, kQueryInterfaceCode, empty, kOk,
       "Parcel(s16 \"quorvel.test.IRecord\")"},
      {"ordinary call", id, 3, request, kOk, "Parcel(i32 3)"},
      {"failing call keeps its reply", id, 5, request, kBadValue, "Parcel(i32 5)"},
      {"reply over the limit", id, 99, request, kMessageTooLarge, "Parcel()"},
      {"unknown object", id + 1000, 3, request, kDeadObject, "Parcel()"},
      {"damaged request", id, 3, damaged, kMalformedMessage, "Parcel()"},
  };
  // Each serial is incremented before use, so the first case sends 101. Every answer must echo the
  // serial of its own call.
  uint32_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<sp<IBinder>> carried;
    Frame transaction = transactionFrame(++serial, c.objectId, c.code, 2, c.request);
    const Answer answer = readAnswer(connection->answerTransaction(transaction, &carried));
    EXPECT_EQ(answer.serial, serial);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reply, c.reply);
  }
  // Only codes 3, 5 and 99 reach the handler. The interface query is answered by ServiceObject,
  // and the unknown id and the damaged request never get that far.
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"3/2 uid 65534 gid 65533 pid 4242 Parcel(s16 \"x\")",
                                      "5/2 uid 65534 gid 65533 pid 4242 Parcel(s16 \"x\")",
                                      "99/2 uid 65534 gid 65533 pid 4242 Parcel(s16 \"x\")"}));
  // Outside a handler nobody is calling.
  EXPECT_FALSE(ServiceObject::callingIdentity().known());
  // The unknown caller has uid -1.
  EXPECT_EQ(ServiceObject::callingIdentity().uid, static_cast<uid_t>(-1));
}

TEST(AnswerTransaction, AnswersATruncatedTransactionAsMalformed) {
  Frame frame;
  frame.header.kind = wire::FrameKind::kTransaction;
  frame.header.serial = 9;
  // Four payload bytes are too few for the transaction fields. The answer must still carry serial
  // 9 so the caller can match it to its call.
  frame.payload = {1, 0, 0, 0};
  UniqueFd otherEnd;
  std::vector<sp<IBinder>> carried;
  const Answer answer = readAnswer(pairedConnection(&otherEnd)->answerTransaction(frame, &carried));
  EXPECT_EQ(answer.serial, 9u);
  EXPECT_EQ(answer.status, kMalformedMessage);
}

// The bytes the other end of the connection can read now, within a second.
std::vector<uint8_t> readAvailable(int fd) {
  // Waits up to 1000 ms for the socket to become readable. A single non-blocking recv then takes
  // whatever is buffered, up to 64 KiB, and an error leaves an empty result.
  std::vector<uint8_t> bytes(64 * 1024);
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 1000) != 1) return {};
  const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

// Notes, as each call runs, whether the manager's end could read anything yet.
class ProbingObject : public RecordingObject {
 public:
  // Keeps a reference to the descriptor, so the UniqueFd must outlive this object. The test
  // declares otherEnd before the probe for this reason.
  explicit ProbingObject(const UniqueFd& managerEnd) : managerEnd_(managerEnd) {}
  StatusCode handleInvoke(uint32_t code, const Parcel& request, Parcel* reply,
                          uint32_t flags) override {
    pollfd ready{managerEnd_.get(), POLLIN, 0};
    // A zero timeout makes poll only check the current state. It returns true if a reply had
    // already been written before this handler ran.
    repliesOutBefore.push_back(::poll(&ready, 1, 0) == 1);
    return RecordingObject::handleInvoke(code, request, reply, flags);
  }
  std::vector<bool> repliesOutBefore;

 private:
  const UniqueFd& managerEnd_;
};

TEST(AnswerTransaction, SendsTheRepliesToCallsThatArrivedTogetherInOneWrite) {
  UniqueFd otherEnd;
  const sp<ManagerConnection> connection = pairedConnection(&otherEnd);
  const auto recorder = makeStrong<ProbingObject>(otherEnd);
  connection->book().pin(recorder);
  std::vector<uint8_t> calls;
  // This sends serials 1 to 3 with codes 11 to 13, and serial 2 is one-way.
  for (uint32_t serial = 1; serial <= 3; ++serial) {
    const Frame call = transactionFrame(serial, recorder->localObjectId(), 10 + serial,
                                        serial == 2 ? kOneWayCall : 0, Parcel());
    std::vector<uint8_t> whole;
    // Re-encodes header and payload into one buffer, so the three frames can be joined and sent
    // with a single send.
    ASSERT_EQ(wire::FrameWriter(call.header.kind, serial)
                  .bytes(call.payload.data(), call.payload.size())
                  .finish(&whole),
              kOk);
    calls.insert(calls.end(), whole.begin(), whole.end());
  }
  ASSERT_EQ(::send(otherEnd.get(), calls.data(), calls.size(), 0),
            static_cast<ssize_t>(calls.size()));
  // One pass handles all three buffered calls.
  ASSERT_EQ(connection->handleEvents(), kOk);
  // One read brings all three replies: they went out in one write.
  const std::vector<uint8_t> replies = readAvailable(otherEnd.get());
  std::vector<std::string> seen;
  size_t at = 0;
  // Walks the replies frame by frame: each header gives the size of its payload, and that size
  // decides where the next frame starts.
  while (at + wire::kFrameHeaderSize <= replies.size()) {
    wire::FrameHeader header;
    ASSERT_EQ(wire::decodeFrameHeader(replies.data() + at, &header), kOk);
    Parcel reply;
    wire::PayloadReader reader(replies.data() + at + wire::kFrameHeaderSize, header.payloadSize);
    int32_t status = 0;
    ASSERT_TRUE(reader.i32(&status) && reader.parcel(&reply));
    seen.push_back(std::to_string(header.serial) + " " + reply.toString());
    at += wire::kFrameHeaderSize + header.payloadSize;
  }
  // If at equals the total size, the bytes ended on a frame boundary and no partial frame was
  // left.
  EXPECT_EQ(at, replies.size());
  // No reply went out while the calls that came with it were still being answered.
  EXPECT_EQ(recorder->repliesOutBefore, (std::vector<bool>{false, false, false}));
  // A one-way call's reply is its status alone: nobody reads the rest.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 Parcel(i32 11)", "2 Parcel()", "3 Parcel(i32 13)"}));
}

}  // namespace
}  // namespace quorvel

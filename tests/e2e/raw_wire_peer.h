// RawWirePeer: a test's own end of the service manager's socket, speaking
// frames directly (ipc/wire_format.h) instead of through the client library,
// so a test controls every byte it sends and sees every frame it gets. The
// request helpers greet the daemon first when nothing has (the daemon serves
// nothing before a hello); sendBytes() sends only what it is given.
// Every wait is bounded. Owns its socket; not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorvel/utils/status.h"
#include "wire/wire_format.h"

namespace tolvane::testing {

// What invoke() returns when no kInvokeReply came at all; no real status.
inline constexpr int32_t kNoAnswer = -100000;

struct WireFrame {
  quorvel::wire::FrameHeader header;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> wireFrame(quorvel::wire::FrameKind kind, uint32_t serial,
                               const std::function<void(quorvel::wire::FrameWriter&)>& fill = {});

class RawWirePeer {
 public:
  // Connects at once; connected() says whether that worked. With asUid (the
  // test must be root), the daemon sees the connection as that user's.
  explicit RawWirePeer(const std::string& socketPath, uid_t asUid = static_cast<uid_t>(-1));
  ~RawWirePeer();
  RawWirePeer(const RawWirePeer&) = delete;
  RawWirePeer& operator=(const RawWirePeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool sendBytes(const std::vector<uint8_t>& bytes);
  // The next whole frame; false on end of stream, error or timeout.
  bool receive(WireFrame* frame, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the daemon closed the stream (after any frames still unread).
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void close();

  // Requests that wait for their reply and return its status (or a failure
  // status when no well-formed reply came; hello() gives a goodbye's status).
  int32_t hello(uint32_t* callTimeoutMs = nullptr) {
    return helloWithVersion(quorvel::wire::kProtocolVersion, callTimeoutMs);
  }
  // The same greeting as an older (or newer) peer; *features from the reply.
  int32_t helloWithVersion(uint32_t version, uint32_t* callTimeoutMs = nullptr,
                           uint32_t* features = nullptr);
  // Sends the hello unless one was answered already; false when it failed.
  bool greet() { return greeted_ || hello() == quorvel::kOk; }
  // With replacing, as kRegisterReplacing (a takeover of a held name).
  int32_t registerName(const std::u16string& name, uint64_t objectId, bool replacing = false);
  uint64_t lookup(const std::u16string& name, int32_t* status = nullptr);
  // Every page, in order; false when a reply was missing or malformed.
  bool listAll(std::vector<std::u16string>* names);
  // Sends kInvoke and waits for kInvokeReply; *reply gets its parcel bytes.
  int32_t invoke(uint64_t handle, uint32_t code, const std::vector<uint8_t>& parcel,
                 std::vector<uint8_t>* reply = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The two halves of invoke(), for a test that serves the call in between:
  // sendInvoke() gives the serial (0 when sending failed), awaitInvokeReply()
  // waits for its answer (kNoAnswer when none came).
  uint32_t sendInvoke(uint64_t handle, uint32_t code, const std::vector<uint8_t>& parcel);
  int32_t awaitInvokeReply(uint32_t serial, std::vector<uint8_t>* reply = nullptr,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends one frame of this kind with the next serial; returns the serial (0: not sent).
  uint32_t sendFrame(quorvel::wire::FrameKind kind,
                     const std::function<void(quorvel::wire::FrameWriter&)>& fill = {});
  // The next frame of this kind, skipping others; false when none came in time.
  bool receiveKind(quorvel::wire::FrameKind kind, WireFrame* frame,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Sends a request and waits for the frame answering its serial.
  bool request(const std::vector<uint8_t>& frame, uint32_t serial, WireFrame* reply,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  int fd_ = -1;
  bool greeted_ = false;
  uint32_t nextSerial_ = 1;
  std::vector<uint8_t> inbox_;
};

}  // namespace tolvane::testing

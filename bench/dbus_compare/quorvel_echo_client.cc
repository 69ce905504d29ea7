/*
 * Adapts the project's client library to the comparison's EchoClient. connectQuorvelEcho finds the
 * echo object through the manager, and each call sends a parcel with code 1 and checks the reply
 * against what was sent. The small request is encoded once, at construction, and reused by both
 * the single and the pipelined calls. The byte call builds a fresh request for each payload. The
 * manager pointer is held next to the echo handle for as long as the client lives.
 */
#include "bench/dbus_compare/quorvel_echo_client.h"

#include "bench/echo_service.h"
#include "quorvel/client/call_batch.h"
#include "quorvel/client/service_manager.h"

namespace quorvel::bench {
namespace {

// Any code but the interface query reaches the echo object's handler.
constexpr uint32_t kEchoCode = 1;

// True only when the reply holds the int32 and then the string of the small request, in that
// order, with equal values; a short reply fails at its first read.
bool echoesSmallRequest(Parcel& reply) {
  int32_t number = 0;
  String16 text;
  return reply.readInt32(&number) == kOk && number == kSmallCallNumber &&
         reply.readString16(&text) == kOk && text == String16(kSmallCallText);
}

class QuorvelEchoClient : public EchoClient {
 public:
  QuorvelEchoClient(sp<ServiceManager> manager, sp<IBinder> echo)
      : manager_(std::move(manager)), echo_(std::move(echo)) {
    (void)smallRequest_.writeInt32(kSmallCallNumber);
    (void)smallRequest_.writeString16(String16(kSmallCallText));
  }

  bool callSmall() override {
    Parcel reply;
    return echo_->invoke(kEchoCode, smallRequest_, &reply, 0) == kOk && echoesSmallRequest(reply);
  }

  bool callBytes(const std::vector<uint8_t>& payload) override {
    Parcel request;
    if (request.writeByteArray(payload.data(), payload.size()) != kOk) return false;
    Parcel reply;
    std::vector<uint8_t> echoed;
    // Only the echoed array's length is compared, not its bytes.
    return echo_->invoke(kEchoCode, request, &reply, 0) == kOk &&
           reply.readByteArray(&echoed) == kOk && echoed.size() == payload.size();
  }

  // Replies are taken by index in the order the calls were added; the first missing or mismatched
  // reply ends the run with false.
  bool callPipelined(size_t count, size_t window) override {
    CallBatch batch(window);
    for (size_t call = 0; call < count; ++call) (void)batch.add(echo_, kEchoCode, smallRequest_, 0);
    for (size_t call = 0; call < count; ++call) {
      Parcel reply;
      if (batch.take(call, &reply) != kOk || !echoesSmallRequest(reply)) return false;
    }
    return true;
  }

 private:
  sp<ServiceManager> manager_;  // keeps the connection the echo object uses
  sp<IBinder> echo_;
  Parcel smallRequest_;
};

}  // namespace

std::unique_ptr<EchoClient> connectQuorvelEcho(const std::string& socketPath) {
  sp<ServiceManager> manager = connectServiceManager(socketPath.c_str());
  if (!manager) return nullptr;
  sp<IBinder> echo = manager->lookupService(String16(kEchoServiceName));
  if (!echo) return nullptr;
  return std::make_unique<QuorvelEchoClient>(std::move(manager), std::move(echo));
}

// The parcel cap minus what an empty array encodes to, which is the per-array overhead; if that
// came to 8 bytes, the result would be kMaxParcelBytes − 8.
size_t largestQuorvelByteArray() {
  Parcel emptyArray;
  (void)emptyArray.writeByteArray(nullptr, 0);
  return kMaxParcelBytes - emptyArray.encodedSize();
}

}  // namespace quorvel::bench

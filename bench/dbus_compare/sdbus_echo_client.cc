/*
 * Implements the comparison's EchoClient over sd-bus. Single calls block in sd_bus_call_method or
 * sd_bus_call, while pipelined calls are driven by asynchronous replies on the same connection. A
 * call counts as a success only after its reply has been checked against what was sent. MessageRef
 * releases call and reply messages on every return path. A Pipeline lives on the stack of
 * callPipelined and is passed as userdata to each asynchronous call, so its counters are updated
 * from the reply callback inside that method's processing loop.
 */
#include "bench/dbus_compare/sdbus_echo_client.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "bench/dbus_compare/sdbus_connection.h"
#include "bench/dbus_compare/sdbus_names.h"

namespace quorvel::bench {
namespace {

// Releases a message reference when it goes out of scope.
struct MessageRef {
  sd_bus_message* message = nullptr;
  // sd_bus_message_unref accepts null, so a MessageRef that never received a message is harmless
  // on an early return.
  ~MessageRef() { sd_bus_message_unref(message); }
};

// Reads in signature order; text points into the reply message and is valid only while that
// message is referenced.
bool echoesSmallCall(sd_bus_message* reply) {
  int32_t number = 0;
  const char* text = nullptr;
  return sd_bus_message_read(reply, "is", &number, &text) >= 0 && number == kSmallCallNumber &&
         std::strcmp(text, kSmallCallText) == 0;
}

// The state of one pipelined run: each reply sends the next call, so that
// `window` stay in flight until `count` have been sent.
struct Pipeline {
  sd_bus* bus;
  size_t count;
  size_t sent = 0;
  size_t answered = 0;
  bool failed = false;
};

int onPipelinedReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/);

bool sendPipelined(Pipeline& pipeline) {
  // The call is counted as sent before it is issued, so sent includes a call whose send failed.
  // The null slot leaves the pending call owned by the bus.
  ++pipeline.sent;
  return sd_bus_call_method_async(pipeline.bus, nullptr, kSdbusEchoName, kSdbusEchoPath,
                                  kSdbusEchoInterface, kSdbusEchoMethod, onPipelinedReply,
                                  &pipeline, "is", kSmallCallNumber, kSmallCallText) >= 0;
}

// Every reply, error or not, counts as answered, and only a good reply sends the next call. With
// count 5 and window 2, two calls go out first, the first three replies each send one more and the
// last two send none. Failures are reported through pipeline.failed, not through the return value.
int onPipelinedReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto& pipeline = *static_cast<Pipeline*>(userdata);
  ++pipeline.answered;
  if (sd_bus_message_is_method_error(reply, nullptr) || !echoesSmallCall(reply)) {
    pipeline.failed = true;
  } else if (pipeline.sent < pipeline.count && !sendPipelined(pipeline)) {
    pipeline.failed = true;
  }
  return 0;
}

class SdbusEchoClient : public EchoClient {
 public:
  explicit SdbusEchoClient(const std::string& address) : connection_(address) {}
  bool connected() const { return connection_.ok(); }

  bool callSmall() override {
    MessageRef reply;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // This call uses sd-bus's default timeout, unlike callBytes, which passes
    // kSdbusCallTimeoutMicros.
    const int status = sd_bus_call_method(connection_.get(), kSdbusEchoName, kSdbusEchoPath,
                                          kSdbusEchoInterface, kSdbusEchoMethod, &error,
                                          &reply.message, "is", kSmallCallNumber, kSmallCallText);
    sd_bus_error_free(&error);
    return status >= 0 && echoesSmallCall(reply.message);
  }

  bool callBytes(const std::vector<uint8_t>& payload) override {
    MessageRef call;
    // The payload is appended as one 'y' array in a single step, not byte by byte.
    if (sd_bus_message_new_method_call(connection_.get(), &call.message, kSdbusEchoName,
                                       kSdbusEchoPath, kSdbusEchoInterface,
                                       kSdbusEchoBytesMethod) < 0 ||
        sd_bus_message_append_array(call.message, 'y', payload.data(), payload.size()) < 0) {
      return false;
    }
    MessageRef reply;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int status = sd_bus_call(connection_.get(), call.message, kSdbusCallTimeoutMicros, &error,
                                   &reply.message);
    sd_bus_error_free(&error);
    const void* echoed = nullptr;
    size_t size = 0;
    // As in the project's client, only the echoed size is compared.
    return status >= 0 && sd_bus_message_read_array(reply.message, 'y', &echoed, &size) >= 0 &&
           size == payload.size();
  }

  bool callPipelined(size_t count, size_t window) override {
    Pipeline pipeline{connection_.get(), count};
    // Primes the window with min(count, window) calls before any reply is read; count 0 sends
    // nothing, and the loop below ends at once.
    while (pipeline.sent < std::min(count, window)) {
      if (!sendPipelined(pipeline)) return false;
    }
    while (pipeline.answered < count && !pipeline.failed) {
      // sd_bus_process returns 0 when nothing is queued, and only then does the loop wait; a
      // positive result loops straight back to process more.
      const int processed = sd_bus_process(connection_.get(), nullptr);
      if (processed < 0) return false;
      if (processed == 0 && sd_bus_wait(connection_.get(), kSdbusCallTimeoutMicros) <= 0) {
        return false;  // an error, or nothing at all for a whole call timeout
      }
    }
    return !pipeline.failed;
  }

 private:
  SdbusConnection connection_;
};

}  // namespace

// The connection is made in the constructor; a failed connect yields null rather than a client
// whose calls would all fail.
std::unique_ptr<EchoClient> connectSdbusEcho(const std::string& address) {
  auto client = std::make_unique<SdbusEchoClient>(address);
  if (!client->connected()) return nullptr;
  return client;
}

}  // namespace quorvel::bench

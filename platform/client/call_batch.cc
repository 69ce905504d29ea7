/*
 * Each CallBatch method passes its arguments to the Engine made at construction, which holds every
 * call and its outcome; a window of 0 is taken there as 1.
 */
#include "quorvel/client/call_batch.h"

#include "client/call_batch_engine.h"

namespace quorvel {

CallBatch::CallBatch(size_t window) : engine_(std::make_unique<Engine>(window)) {}

CallBatch::~CallBatch() = default;

size_t CallBatch::add(sp<IBinder> target, uint32_t code, const Parcel& request, uint32_t flags) {
  return engine_->add(std::move(target), code, request, flags);
}

size_t CallBatch::size() const { return engine_->size(); }

bool CallBatch::done(size_t call) { return engine_->done(call); }

// wait copies the reply and keeps it with the call; take moves it out and stops counting it
// against the reply budget.
StatusCode CallBatch::wait(size_t call, Parcel* reply) { return engine_->wait(call, reply); }

StatusCode CallBatch::take(size_t call, Parcel* reply) { return engine_->take(call, reply); }

}  // namespace quorvel

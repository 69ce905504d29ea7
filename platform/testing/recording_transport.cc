/*
 * Records what the dispatcher sends instead of writing it anywhere. sendFrame appends each frame's
 * bytes to one growing stream per connection; sendFrameWithDescriptors also notes its descriptors
 * with the stream length reached after that frame; sendSharedFrameSoon also keeps the shared
 * buffer. take() turns a connection's stream back into frames through splitFrames, which gives a
 * FrameReader the recorded descriptors before it reads the bytes. take() then clears the stream
 * and descriptor records, so each take sees only frames sent since the previous one.
 */
#include "testing/recording_transport.h"

#include <gtest/gtest.h>

namespace quorvel::manager::testing {

std::vector<InboundFrame> splitFrames(const std::vector<uint8_t>& bytes,
                                      std::vector<RecordedDescriptors> descriptors) {
  std::vector<InboundFrame> frames;
  FrameReader reader;
  // Every batch is handed over before any byte is consumed, tagged with the offset where its frame
  // ends, so consume can pair each descriptor-carrying frame with its batch.
  for (RecordedDescriptors& sent : descriptors) {
    EXPECT_TRUE(reader.descriptorsArrived(std::move(sent.descriptors.descriptors), sent.frameEnd));
  }
  EXPECT_EQ(reader.consume(bytes.data(), bytes.size(),
                           [&](InboundFrame& frame) {
                             frames.push_back(std::move(frame));
                             return true;
                           }),
            kOk);
  EXPECT_FALSE(reader.midFrame()) << "the daemon sent part of a frame";
  return frames;
}

void RecordingTransport::sendFrame(ConnectionId connection, std::vector<uint8_t> frame) {
  std::vector<uint8_t>& stream = sent[connection];
  stream.insert(stream.end(), frame.begin(), frame.end());
}

void RecordingTransport::sendFrameWithDescriptors(ConnectionId connection,
                                                  std::vector<uint8_t> frame,
                                                  HeldDescriptors descriptors) {
  sendFrame(connection, std::move(frame));
  // Read after sendFrame has appended, so size() is the offset just past this frame; a first frame
  // of 20 bytes records frameEnd 20.
  descriptorsSent[connection].push_back({std::move(descriptors), sent[connection].size()});
}

void RecordingTransport::sendSharedFrameSoon(ConnectionId connection, SharedFrame frame) {
  sharedSent[connection].push_back(frame);
  // The bytes also enter the ordinary stream, so take() decodes a shared frame like any other.
  sendFrame(connection, *frame);
}

size_t RecordingTransport::queuedBytes(ConnectionId connection) const {
  const auto found = backlog.find(connection);
  return found == backlog.end() ? 0 : found->second;
}

size_t RecordingTransport::userQueuedBytes(ConnectionId connection) const {
  const auto found = userBacklog.find(connection);
  return found == userBacklog.end() ? 0 : found->second;
}

std::vector<InboundFrame> RecordingTransport::take(ConnectionId connection) {
  std::vector<InboundFrame> frames =
      splitFrames(sent[connection], std::move(descriptorsSent[connection]));
  // sharedSent is left alone here, so it keeps every shared frame across takes.
  sent[connection].clear();
  descriptorsSent[connection].clear();
  return frames;
}

// When i32 reports failure the expectation fails the test, and the value returned is then not a
// real status.
int32_t statusOf(const InboundFrame& frame) {
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  int32_t status = 0;
  EXPECT_TRUE(reader.i32(&status));
  return status;
}

}  // namespace quorvel::manager::testing

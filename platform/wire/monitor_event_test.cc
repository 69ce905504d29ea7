/*
 * Round-trips a sample event of each kind through the writer and reader, checks
 * monitorEventFrameBytes and the fixed-bytes cap against what was written, and checks that every
 * proper prefix and three corrupted payloads are refused.
 */
#include "wire/monitor_event.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel::wire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes payloadOf(const MonitorEventFields& fields) {
  FrameWriter writer(FrameKind::kMonitorEvent, 0);
  writeMonitorEventFields(writer, fields);
  Bytes frame;
  EXPECT_EQ(writer.finish(&frame), kOk);
  // finish() gives the whole frame; the header is cut off because readMonitorEventFields starts
  // just past it.
  return Bytes(frame.begin() + kFrameHeaderSize, frame.end());
}

MonitorEventFields sampleEvent(MonitorEventKind kind) {
  // Every field is set whatever the kind, so the checks below show which fields each kind actually
  // carries.
  MonitorEventFields fields;
  fields.kind = kind;
  fields.callId = 0x0102030405060708;
  fields.wallClockMicros = 1796720286123456;
  fields.caller = {65534, 100, 4242};
  fields.name = u"echo";
  fields.handle = 7;
  fields.code = 3;
  fields.flags = 1;
  fields.parcelLeftOut = true;
  fields.status = -32;
  fields.latencyMicros = 55;
  fields.lostCount = 12;
  return fields;
}

TEST(MonitorEvent, EachKindReadsBackWhatWasWrittenAndNoPrefixReads) {
  for (const MonitorEventKind kind :
       {MonitorEventKind::kCall, MonitorEventKind::kReply, MonitorEventKind::kLost}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const MonitorEventFields written = sampleEvent(kind);
    const Bytes payload = payloadOf(written);
    EXPECT_LE(payload.size(), kMaxMonitorEventFixedBytes);
    // With a parcel size of 0 the expected frame is the header plus these fields alone.
    EXPECT_EQ(monitorEventFrameBytes(written, 0), kFrameHeaderSize + payload.size());
    PayloadReader reader(payload.data(), payload.size());
    MonitorEventFields read;
    ASSERT_TRUE(readMonitorEventFields(reader, &read));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(read.kind, kind);
    EXPECT_EQ(read.callId, written.callId);
    EXPECT_EQ(read.wallClockMicros, written.wallClockMicros);
    if (kind == MonitorEventKind::kLost) {
      EXPECT_EQ(read.lostCount, 12u);
      // The kLost layout has no name, so "echo" is not sent and the fresh struct's empty name
      // stays.
      EXPECT_EQ(read.name, u"");
    } else {
      EXPECT_EQ(read.caller.uid, 65534u);
      EXPECT_EQ(read.caller.gid, 100u);
      EXPECT_EQ(read.caller.pid, 4242);
      EXPECT_EQ(read.name, u"echo");
      EXPECT_EQ(read.handle, 7u);
      EXPECT_EQ(read.code, 3u);
      EXPECT_EQ(read.flags, 1u);
      EXPECT_TRUE(read.parcelLeftOut);
      // A kCall frame carries no status or latency, so the sample's -32 and 55 read back as the
      // defaults.
      EXPECT_EQ(read.status, kind == MonitorEventKind::kReply ? -32 : 0);
      EXPECT_EQ(read.latencyMicros, kind == MonitorEventKind::kReply ? 55u : 0u);
    }
    // Cuts at every length from 0 to one short of the whole, so every field, the last flag byte
    // included, is shown to be required.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
      PayloadReader shortReader(payload.data(), cut);
      MonitorEventFields truncated;
      EXPECT_FALSE(readMonitorEventFields(shortReader, &truncated)) << "prefix of " << cut;
    }
  }
}

TEST(MonitorEvent, RefusesUnknownKindsAndBadFlags) {
  Bytes unknownKind = payloadOf(sampleEvent(MonitorEventKind::kLost));
  // Byte 0 is the kind; 4 is past kLost and reaches the default case.
  unknownKind[0] = 4;
  Bytes badLeftOut = payloadOf(sampleEvent(MonitorEventKind::kCall));
  // The last byte of a call event is the left-out flag.
  badLeftOut.back() = 2;
  Bytes lostWithMore = payloadOf(sampleEvent(MonitorEventKind::kLost));
  // One byte after a lost event's count, which the kLost branch refuses through atEnd.
  lostWithMore.push_back(0);
  for (const Bytes& payload : {unknownKind, badLeftOut, lostWithMore}) {
    PayloadReader reader(payload.data(), payload.size());
    MonitorEventFields fields;
    EXPECT_FALSE(readMonitorEventFields(reader, &fields));
  }
}

}  // namespace
}  // namespace quorvel::wire

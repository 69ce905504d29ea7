/*
 * Pins textLine and jsonLine to exact strings. event() fills every field, including ones the kind
 * does not show, so each case changes only what it checks and also proves the other fields stay
 * out; request() holds a string with a quote and a newline to exercise escaping in both forms.
 * Other tests cover the objects tail built from HandleNames::namedIn and the timestamp edge at the
 * epoch.
 */
#include "monitor/event_lines.h"

#include <gtest/gtest.h>

#include <string>

#include "monitor/handle_names.h"

namespace quorvel::monitor {
namespace {

using wire::MonitorEventKind;

// 2026-12-08T10:38:06.123456Z
constexpr int64_t kSampleTime = 1796726286123456;

// code is the largest 32-bit value and flags=1 sets the one-way bit, as the "(one-way)" in every
// expected line shows.
wire::MonitorEventFields event(MonitorEventKind kind) {
  wire::MonitorEventFields fields;
  fields.kind = kind;
  fields.callId = 17;
  fields.wallClockMicros = kSampleTime;
  fields.caller = {65534, 65533, 812};
  fields.name = u"echo";
  fields.handle = 3;
  fields.code = 4294967295u;
  fields.flags = 1;
  fields.status = -32;
  fields.latencyMicros = 54;
  fields.lostCount = 1500;
  return fields;
}

// EXPECT rather than ASSERT, since ASSERT_* can only be used in functions returning void.
Parcel request() {
  Parcel parcel;
  EXPECT_EQ(parcel.writeInterfaceToken(String16("quorvel.sample.IEcho")), kOk);
  EXPECT_EQ(parcel.writeInt32(7), kOk);
  // In the JSON form the dump's own escaping is escaped again: a\"b\n becomes a\\\"b\\n.
  EXPECT_EQ(parcel.writeString16(String16("a\"b\n")), kOk);
  return parcel;
}

TEST(EventLines, ShowEachEventAsOneTextLineAndOneJsonObject) {
  wire::MonitorEventFields leftOut = event(MonitorEventKind::kCall);
  leftOut.parcelLeftOut = true;
  wire::MonitorEventFields unnamed = event(MonitorEventKind::kReply);
  // An empty name prints "-" in text and "" in JSON; status 0 reads as (ok).
  unnamed.name.clear();
  unnamed.status = 0;
  wire::MonitorEventFields hostileName = event(MonitorEventKind::kCall);
  hostileName.name = u"x\u001b]0;y\u202e";
  // decode rejects this one byte, leaving a parcel whose dump reports where it broke.
  Parcel damaged;
  const uint8_t garbage[] = {0xff};
  ASSERT_EQ(damaged.decode(garbage, sizeof(garbage)), kMalformedMessage);
  // The shared middle of every non-lost line for the unmodified event.
  const std::string common =
      "#17 uid=65534 gid=65533 pid=812 service=echo handle=3 code=4294967295 flags=1 (one-way) ";
  const std::string jsonCommon =
      R"j("call":17,"uid":65534,"gid":65533,"pid":812,"service":"echo","handle":3,)j"
      R"j("code":4294967295,"flags":1,)j";
  struct Case {
    const char* what;
    wire::MonitorEventFields fields;
    Parcel parcel;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"call", event(MonitorEventKind::kCall), request(),
       "2026-12-08T10:38:06.123456Z call " + common +
           R"j(Parcel(token "quorvel.sample.IEcho", i32 7, s16 "a\"b\n"))j",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"call",)j" + jsonCommon +
           R"j("request":"Parcel(token \"quorvel.sample.IEcho\", i32 7, s16 \"a\\\"b\\n\")"})j"},
      {"reply", event(MonitorEventKind::kReply), Parcel(),
       "2026-12-08T10:38:06.123456Z reply " + common +
           "status=-32 (dead object) latency=54us Parcel()",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"reply",)j" + jsonCommon +
           R"j("status":-32,"status_text":"dead object","latency_us":54,"reply":"Parcel()"})j"},
      {"lost", event(MonitorEventKind::kLost), Parcel(),
       "2026-12-08T10:38:06.123456Z lost 1500 events: the monitor fell behind",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"lost","count":1500})j"},
      {"parcel left out", leftOut, request(),
       "2026-12-08T10:38:06.123456Z call " + common + "Parcel(<too large to copy>)",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"call",)j" + jsonCommon +
           R"j("request":"Parcel(<too large to copy>)"})j"},
      {"no object", unnamed, damaged,
       "2026-12-08T10:38:06.123456Z reply #17 uid=65534 gid=65533 pid=812 service=- handle=3 "
       "code=4294967295 flags=1 (one-way) status=0 (ok) latency=54us Parcel(<malformed at byte 0>)",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"reply","call":17,"uid":65534,)j"
       R"j("gid":65533,"pid":812,"service":"","handle":3,"code":4294967295,"flags":1,)j"
       R"j("status":0,"status_text":"ok","latency_us":54,)j"
       R"j("reply":"Parcel(<malformed at byte 0>)"})j"},
      {"controls in a name", hostileName, Parcel(),
       "2026-12-08T10:38:06.123456Z call #17 uid=65534 gid=65533 pid=812 "
       "service=x\\u001b]0;y\\u202e handle=3 code=4294967295 flags=1 (one-way) Parcel()",
       R"j({"time":"2026-12-08T10:38:06.123456Z","event":"call","call":17,"uid":65534,)j"
       R"j("gid":65533,"pid":812,"service":"x\u001b]0;y\u202e","handle":3,"code":4294967295,)j"
       R"j("flags":1,"request":"Parcel()"})j"},
  };
  // c.what names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(textLine(c.fields, c.parcel), c.text) << c.what;
    EXPECT_EQ(jsonLine(c.fields, c.parcel), c.json) << c.what;
  }
}

TEST(EventLines, NameTheHandlesTheMonitorHasSeenCalled) {
  HandleNames names;
  names.note(3, u"echo");
  names.note(9, u"say \"hi\"");
  names.note(5, u"gone");
  // An empty name erases handle 5, so it is not listed below.
  names.note(5, u"");  // a call to it reached no named object: forgotten
  Parcel carrying;
  // Handles 9 and 3 repeat and 4 was never named; the i32 between them is stepped over.
  for (uint64_t handle : {9, 4, 3, 9, 5}) ASSERT_EQ(carrying.writeObjectHandle(handle), kOk);
  ASSERT_EQ(carrying.writeInt32(1), kOk);
  ASSERT_EQ(carrying.writeObjectHandle(3), kOk);
  const NamedHandles named = names.namedIn(carrying);
  // Each named handle once, in order of first appearance: 9 before 3.
  EXPECT_EQ(named, (NamedHandles{{9, u"say \"hi\""}, {3, u"echo"}}));
  const wire::MonitorEventFields call = event(MonitorEventKind::kCall);
  EXPECT_EQ(
      textLine(call, carrying, named),
      "2026-12-08T10:38:06.123456Z call #17 uid=65534 gid=65533 pid=812 service=echo "
      "handle=3 code=4294967295 flags=1 (one-way) Parcel(object 9, object 4, object 3, object 9, "
      "object 5, i32 1, object 3) objects: 9=\"say \\\"hi\\\"\" 3=\"echo\"");
  const std::string json = jsonLine(call, carrying, named);
  // Only the tail is searched, since the earlier fields are checked above; the closing }} shows
  // objects is the last key.
  EXPECT_NE(json.find(R"j(,"objects":{"9":"say \"hi\"","3":"echo"}})j"), std::string::npos) << json;
  // A parcel without object handles yields nothing.
  EXPECT_TRUE(names.namedIn(request()).empty());
}

TEST(EventLines, WriteTimesAsUtcWithMicroseconds) {
  EXPECT_EQ(utcTimestamp(0), "1970-01-01T00:00:00.000000Z");
  // One microsecond before the epoch borrows a whole second.
  EXPECT_EQ(utcTimestamp(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(utcTimestamp(kSampleTime), "2026-12-08T10:38:06.123456Z");
}

}  // namespace
}  // namespace quorvel::monitor

/*
 * Drives the settings and echo objects directly through handleInvoke, with no manager in between.
 * Settings requests carry the settings token followed by string arguments, and runSteps sends each
 * step in order to one object, checking both status and reply dump, so later steps see what
 * earlier ones stored. The caller's uid comes from a function the test steers through a pointer.
 */
#include <gtest/gtest.h>

#include "quorvel/ipc/ibinder.h"
#include "services/echo_service.h"
#include "services/settings_service.h"

namespace quorvel::services {
namespace {

// One request to the settings object: code, items after the token, and what
// must come back.
struct SettingsStep {
  uint32_t code;
  std::vector<const char*> strings;  // s16 arguments
  StatusCode status;
  const char* reply;
};

// Every request carries the settings token; the cases that need a missing or wrong token build
// their parcel by hand.
Parcel settingsRequest(const std::vector<const char*>& strings) {
  Parcel request;
  EXPECT_EQ(request.writeInterfaceToken(String16(kSettingsToken)), kOk);
  for (const char* text : strings) EXPECT_EQ(request.writeString16(String16(text)), kOk);
  return request;
}

constexpr uid_t kOwner = 1000;

// A settings object owned by kOwner whose every caller is *caller.
SettingsService settingsCalledBy(const uid_t* caller) {
  // The lambda reads *caller on each call, so reassigning the pointed-to variable changes who the
  // next request comes from; that variable must outlive the object.
  return SettingsService(kOwner, [caller] { return *caller; });
}

void runSteps(SettingsService& settings, const std::vector<SettingsStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const SettingsStep& step = steps[i];
    // Names the failing step's index in any assertion message.
    SCOPED_TRACE("step " + std::to_string(i));
    Parcel reply;
    EXPECT_EQ(settings.handleInvoke(step.code, settingsRequest(step.strings), &reply, 0),
              step.status);
    EXPECT_EQ(reply.toString(), step.reply);
  }
}

TEST(SettingsService, StoresReplacesListsAndRemovesValues) {
  const uid_t owner = kOwner;
  SettingsService settings = settingsCalledBy(&owner);
  // "Colour" and "colour" are distinct keys, and a list replies with the count as i32 and then the
  // keys, here "Colour" before "colour" and "size"; an empty value is stored and returned as an
  // empty string, and removing a missing key gives kNameNotFound.
  runSteps(
      settings,
      {
          {kSettingsList, {}, kOk, "Parcel(i32 0)"},
          {kSettingsGet, {"colour"}, kNameNotFound, "Parcel()"},
          {kSettingsPut, {"colour", "blue"}, kOk, "Parcel()"},
          {kSettingsPut, {"size", ""}, kOk, "Parcel()"},
          {kSettingsPut, {"Colour", "x"}, kOk, "Parcel()"},
          {kSettingsGet, {"colour"}, kOk, "Parcel(s16 \"blue\")"},
          {kSettingsPut, {"colour", "red"}, kOk, "Parcel()"},
          {kSettingsGet, {"colour"}, kOk, "Parcel(s16 \"red\")"},
          {kSettingsGet, {"size"}, kOk, "Parcel(s16 \"\")"},
          {kSettingsList, {}, kOk, "Parcel(i32 3, s16 \"Colour\", s16 \"colour\", s16 \"size\")"},
          {kSettingsRemove, {"colour"}, kOk, "Parcel()"},
          {kSettingsRemove, {"colour"}, kNameNotFound, "Parcel()"},
          {kSettingsGet, {"colour"}, kNameNotFound, "Parcel()"},
          {kSettingsList, {}, kOk, "Parcel(i32 2, s16 \"Colour\", s16 \"size\")"},
      });
}

TEST(SettingsService, RefusesUnknownCodesAndMalformedArguments) {
  const uid_t owner = kOwner;
  SettingsService settings = settingsCalledBy(&owner);
  // Codes 0 and 5 are unknown, and a known code with too few or too many strings is refused with
  // kBadValue and an empty reply.
  runSteps(settings, {
                         {0, {}, kUnknownTransaction, "Parcel()"},
                         {5, {"a"}, kUnknownTransaction, "Parcel()"},
                         {kSettingsGet, {}, kBadValue, "Parcel()"},
                         {kSettingsGet, {"a", "b"}, kBadValue, "Parcel()"},
                         {kSettingsPut, {"a"}, kBadValue, "Parcel()"},
                         {kSettingsPut, {"a", "b", "c"}, kBadValue, "Parcel()"},
                         {kSettingsRemove, {}, kBadValue, "Parcel()"},
                         {kSettingsList, {"a"}, kBadValue, "Parcel()"},
                         {kSettingsList, {}, kOk, "Parcel(i32 0)"},
                     });
  struct Case {
    const char* what;
    Parcel request;
  };
  // Each request is a kSettingsGet that must fail with kBadValue: one has no token, one has the
  // echo token, and one has an i32 where the key string belongs.
  std::vector<Case> wrongRequests(3);
  wrongRequests[0].what = "no token";
  EXPECT_EQ(wrongRequests[0].request.writeString16(String16("a")), kOk);
  wrongRequests[1].what = "another interface's token";
  EXPECT_EQ(wrongRequests[1].request.writeInterfaceToken(String16(kEchoToken)), kOk);
  EXPECT_EQ(wrongRequests[1].request.writeString16(String16("a")), kOk);
  wrongRequests[2].what = "an integer where the key belongs";
  EXPECT_EQ(wrongRequests[2].request.writeInterfaceToken(String16(kSettingsToken)), kOk);
  EXPECT_EQ(wrongRequests[2].request.writeInt32(1), kOk);
  for (const Case& c : wrongRequests) {
    Parcel reply;
    EXPECT_EQ(settings.handleInvoke(kSettingsGet, c.request, &reply, 0), kBadValue) << c.what;
  }
}

TEST(SettingsService, RefusesNewKeysOnceFullButStillReplacesAndRemoves) {
  const uid_t owner = kOwner;
  SettingsService settings = settingsCalledBy(&owner);
  // Fills the store to exactly kMaxSettingsKeys distinct keys k0, k1 and so on.
  for (size_t i = 0; i < kMaxSettingsKeys; ++i) {
    const std::string key = "k" + std::to_string(i);
    Parcel reply;
    ASSERT_EQ(settings.handleInvoke(kSettingsPut, settingsRequest({key.c_str(), "v"}), &reply, 0),
              kOk);
  }
  // At the limit only a new key is refused; replacing k0 still works, and removing k1 frees a slot
  // that the refused key then takes.
  runSteps(settings, {
                         {kSettingsPut, {"one-more", "v"}, kLimitReached, "Parcel()"},
                         {kSettingsPut, {"k0", "replaced"}, kOk, "Parcel()"},
                         {kSettingsRemove, {"k1"}, kOk, "Parcel()"},
                         {kSettingsPut, {"one-more", "v"}, kOk, "Parcel()"},
                     });
}

TEST(SettingsService, RefusesValuesBeyondItsMemoryBound) {
  const uid_t owner = kOwner;
  SettingsService settings = settingsCalledBy(&owner);
  const std::string large(500000, 'v');  // just under one parcel's worth of UTF-16
  // Each entry is counted as the value's length plus one for its one-letter key, so this many fit
  // within kMaxSettingsUnits and the one after them gets kLimitReached.
  const size_t fitting = kMaxSettingsUnits / (large.size() + 1);
  for (size_t i = 0; i <= fitting; ++i) {
    const std::string key(1, static_cast<char>('A' + i));
    Parcel reply;
    EXPECT_EQ(settings.handleInvoke(kSettingsPut, settingsRequest({key.c_str(), large.c_str()}),
                                    &reply, 0),
              i < fitting ? kOk : kLimitReached)
        << key;
  }
  // Refusing one large value does not block a smaller one that still fits.
  Parcel reply;
  EXPECT_EQ(settings.handleInvoke(kSettingsPut, settingsRequest({"small", "value"}), &reply, 0),
            kOk);
}

TEST(SettingsService, LetsEveryoneReadButOnlyRootAndItsOwnerWrite) {
  uid_t caller = kOwner;
  SettingsService settings = settingsCalledBy(&caller);
  runSteps(settings, {{kSettingsPut, {"mine", "1"}, kOk, "Parcel()"}});
  // Any other uid may read and list but not put or remove; a put missing its value is refused with
  // kPermissionDenied rather than kBadValue, so permission is checked before the arguments.
  caller = 4001;
  runSteps(settings, {
                         {kSettingsGet, {"mine"}, kOk, "Parcel(s16 \"1\")"},
                         {kSettingsList, {}, kOk, "Parcel(i32 1, s16 \"mine\")"},
                         {kSettingsPut, {"mine", "2"}, kPermissionDenied, "Parcel()"},
                         {kSettingsPut, {"other"}, kPermissionDenied, "Parcel()"},
                         {kSettingsRemove, {"mine"}, kPermissionDenied, "Parcel()"},
                     });
  caller = static_cast<uid_t>(-1);  // a caller the manager could not name
  runSteps(settings, {{kSettingsPut, {"mine", "3"}, kPermissionDenied, "Parcel()"}});
  // Root may replace and remove a key it did not put.
  caller = 0;
  runSteps(settings, {
                         {kSettingsPut, {"mine", "4"}, kOk, "Parcel()"},
                         {kSettingsRemove, {"mine"}, kOk, "Parcel()"},
                         {kSettingsList, {}, kOk, "Parcel(i32 0)"},
                     });
}

TEST(EchoService, RepliesWithTheItemsAfterTheTokenOrAllItemsWithoutOne) {
  Parcel withToken;
  ASSERT_EQ(withToken.writeInterfaceToken(String16(kEchoToken)), kOk);
  ASSERT_EQ(withToken.writeInt32(-7), kOk);
  ASSERT_EQ(withToken.writeInt64(1LL << 40), kOk);
  ASSERT_EQ(withToken.writeString16(String16("h\xC3\xA9")), kOk);
  ASSERT_EQ(withToken.writeStrongBinder(nullptr), kOk);
  Parcel withoutToken;
  ASSERT_EQ(withoutToken.writeInt32(1), kOk);
  ASSERT_EQ(withoutToken.writeInterfaceToken(String16("late")), kOk);
  struct Case {
    const Parcel& request;
    const char* reply;
  };
  // The request without a token keeps its leading i32 and the token after it, since only a
  // first-item token is dropped; an empty request echoes to an empty reply.
  const Parcel empty;
  const Case cases[] = {
      {withToken, "Parcel(i32 -7, i64 1099511627776, s16 \"h\xC3\xA9\", null)"},
      {withoutToken, "Parcel(i32 1, token \"late\")"},
      {empty, "Parcel()"},
  };
  EchoService echo;
  for (const Case& c : cases) {
    Parcel reply;
    // The code is ignored, so any value such as 12345 works.
    EXPECT_EQ(echo.handleInvoke(12345, c.request, &reply, 0), kOk);
    EXPECT_EQ(reply.toString(), c.reply);
  }
  // Echoing reads through a separate reader, so the request's own read position stays at the
  // start.
  EXPECT_EQ(withToken.readPosition(), 0u);
}

}  // namespace
}  // namespace quorvel::services

/*
 * Tests the client's service-manager functions against a scripted fake manager. Each test hands
 * FakeManager a script that plays the manager's side of the wire (the greeting, then the requests
 * it expects and the replies it crafts), connects the client to the fake's socket path, and checks
 * what the client returns. Helpers answer lookups and listing pages, checking each request's
 * payload and echoing its serial so the client accepts the reply. Tests given several scripts
 * serve one per connection: when a script ends, that manager's end closes and the client's
 * reconnect meets the next script. Covered are path selection, refused or broken handshakes, name
 * validation, serial matching, paging order, reconnecting after a restart and the listing limits.
 */
#include "quorvel/client/service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "testing/fake_manager.h"

namespace quorvel {
namespace {

using testing::FakeManager;
using testing::FakePeer;
using testing::makeFrame;
using wire::FrameKind;

// Sets or clears an environment variable for one test and puts it back after.
class ScopedEnvironment {
 public:
  // The old value is copied into old_ before anything is changed, because a later setenv or
  // unsetenv may invalidate the pointer getenv returned.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // old_ tells a variable that was unset apart from one set to the empty string, so each is
  // restored as it was.
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name passed in must outlive the object; the tests pass a
  // constant.
  const char* name_;
  std::optional<std::string> old_;
};

// Answers one kLookup with the given handle; returns the name asked for.
std::u16string answerLookup(FakePeer& peer, uint64_t handle) {
  Frame frame;
  // If the client sends anything but a lookup, or nothing, the empty result makes the caller's
  // EXPECT_EQ on the name fail.
  if (!peer.expect(FrameKind::kLookup, &frame)) return {};
  wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
  std::u16string name;
  // atEnd checks that the request carries nothing after the name.
  EXPECT_TRUE(reader.string(&name, wire::kMaxNameUnits) && reader.atEnd());
  peer.send(makeFrame(FrameKind::kLookupReply, frame.header.serial,
                      [&](wire::FrameWriter& w) { w.i32(kOk).u64(handle); }));
  return name;
}

TEST(ServiceManagerPath, ComesFromTheEnvironmentUnlessItIsUnsetOrEmpty) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // The empty-string case shows serviceManagerPath treats an empty variable like an unset one and
  // falls back to the default.
  const Case cases[] = {
      {"/tmp/elsewhere.sock", "/tmp/elsewhere.sock"},
      {"", kDefaultServiceManagerPath},
      {nullptr, kDefaultServiceManagerPath},
  };
  for (const Case& c : cases) {
    // The guard is scoped to one loop pass, so each case starts from the environment the test
    // began with.
    ScopedEnvironment environment(kServiceManagerEnvironmentVariable, c.value);
    EXPECT_STREQ(serviceManagerPath(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(ConnectServiceManager, GreetsTheManagerWithTheProtocolVersion) {
  FakeManager manager([](FakePeer& peer) { EXPECT_NE(peer.greet(), 0u); });
  EXPECT_NE(connectServiceManager(manager.path().c_str()), nullptr);
}

TEST(ConnectServiceManager, GivesNullWhenNothingListensAtThePath) {
  char pattern[] = "/tmp/quorvel-client-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const std::string plainFile = directory + "/plain-file";
  ::close(::open(plainFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const std::string boundSocket = directory + "/not-listening.sock";
  UniqueFd unlistened(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The last byte of sun_path stays zero from the value-initialised address, so the path is
  // terminated even if cut short.
  std::strncpy(address.sun_path, boundSocket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(unlistened.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)),
            0);
  // Longer than sun_path can hold, so connecting must fail rather than use a truncated path.
  const std::string tooLong = "/tmp/" + std::string(200, 'x');
  for (const std::string& path :
       {directory + "/missing.sock", plainFile, boundSocket, tooLong, std::string()}) {
    EXPECT_EQ(connectServiceManager(path.c_str()), nullptr) << path;
  }
  // A null path must also give null.
  EXPECT_EQ(connectServiceManager(nullptr), nullptr);
  ::unlink(plainFile.c_str());
  ::unlink(boundSocket.c_str());
  ::rmdir(directory.c_str());
}

TEST(ConnectServiceManager, GivesNullForAPeerThatIsNotAWillingManager) {
  struct Case {
    const char* what;
    FakeManager::Script script;
  };
  const std::vector<uint8_t> notAFrame = {'H', 'T', 'T', 'P', '/', '1', '.',
                                          '1', ' ', '2', '0', '0', '\n'};
  const Case cases[] = {
      {"closes at once", [](FakePeer&) {}},
      {"answers with bytes that are not a frame", [&](FakePeer& peer) { peer.send(notAFrame); }},
      {"says goodbye",
       [](FakePeer& peer) {
         Frame hello;
         peer.expect(FrameKind::kHello, &hello);
         peer.send(
             makeFrame(FrameKind::kGoodbye, 0, [](wire::FrameWriter& w) { w.i32(kLimitReached); }));
       }},
      {"refuses the greeting", [](FakePeer& peer) { peer.greet(kPermissionDenied); }},
      {"answers the greeting with another kind of frame",
       [](FakePeer& peer) {
         Frame hello;
         peer.expect(FrameKind::kHello, &hello);
         // The reply keeps the greeting's serial but is the wrong kind, so matching the serial
         // alone is not enough to accept it.
         peer.send(makeFrame(FrameKind::kLookupReply, hello.header.serial,
                             [](wire::FrameWriter& w) { w.i32(kOk).u64(1); }));
       }},
      {"sends a truncated greeting reply",
       [](FakePeer& peer) {
         Frame hello;
         peer.expect(FrameKind::kHello, &hello);
         // A greeting reply holding only the status is shorter than the client reads.
         peer.send(makeFrame(FrameKind::kHelloReply, hello.header.serial,
                             [](wire::FrameWriter& w) { w.i32(kOk); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager manager(c.script);
    EXPECT_EQ(connectServiceManager(manager.path().c_str()), nullptr);
  }
}

TEST(DefaultServiceManager, ConnectsToTheSocketNamedInTheEnvironmentAndKeepsIt) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    EXPECT_EQ(answerLookup(peer, 5), u"first");
  });
  // The environment must name the fake before the first call, because defaultServiceManager keeps
  // the first manager it makes in a static for the rest of the process.
  ScopedEnvironment environment(kServiceManagerEnvironmentVariable, manager.path().c_str());
  const sp<ServiceManager> first = defaultServiceManager();
  ASSERT_NE(first, nullptr);
  // A second call returns the same object rather than opening another connection.
  EXPECT_EQ(defaultServiceManager().get(), first.get());
  const sp<IBinder> object = first->lookupService(String16("first"));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->handle(), 5u);
}

TEST(LookupService, ReturnsTheObjectWithTheManagersHandleOrNullWhenNotRegistered) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    EXPECT_EQ(answerLookup(peer, 42), u"alpha");
    // A zero handle means the name is not registered: lookupOn makes a proxy only for a non-zero
    // handle, so the lookup returns kOk with a null object.
    EXPECT_EQ(answerLookup(peer, 0), u"beta");
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  const sp<IBinder> alpha = services->lookupService(String16("alpha"));
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->handle(), 42u);
  EXPECT_EQ(services->lookupService(String16("beta")), nullptr);
}

TEST(LookupService, AnswersInvalidNamesWithNullWithoutAskingTheManager) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    // The first lookup the manager sees is the valid one after the invalid ones.
    EXPECT_EQ(answerLookup(peer, 9), u"valid");
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  // A name with a zero unit inside it, passed with its full length of 3.
  const char16_t withNul[] = {u'a', 0, u'b'};
  for (const String16& name :
       {String16(), String16(std::u16string(256, u'n')), String16(withNul, 3)}) {
    // The fake answers a single lookup, so if any of these names reached it, answerLookup would
    // read that name and the check on "valid" would fail.
    EXPECT_EQ(services->lookupService(name), nullptr) << name.size();
  }
  EXPECT_NE(services->lookupService(String16("valid")), nullptr);
}

TEST(LookupService, DiscardsRepliesCarryingAnotherSerial) {
  FakeManager manager([](FakePeer& peer) {
    peer.greet();
    Frame lookup;
    if (!peer.expect(FrameKind::kLookup, &lookup)) return;
    const uint32_t serial = lookup.header.serial;
    // Unsigned arithmetic makes serial - 1 wrap when serial is 0, which is still a different
    // serial; the client must skip both replies.
    for (uint32_t stale : {serial - 1, serial + 100}) {
      peer.send(makeFrame(FrameKind::kLookupReply, stale,
                          [](wire::FrameWriter& w) { w.i32(kOk).u64(666); }));
    }
    peer.send(makeFrame(FrameKind::kLookupReply, serial,
                        [](wire::FrameWriter& w) { w.i32(kOk).u64(7); }));
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  const sp<IBinder> object = services->lookupService(String16("alpha"));
  ASSERT_NE(object, nullptr);
  // Accepting the first stale reply would have given 666 instead of 7.
  EXPECT_EQ(object->handle(), 7u);
}

struct ListPage {
  // The name the client should send as its starting point: the last name it already holds, empty
  // for the first page.
  std::u16string expectedAfter;
  bool more;
  std::vector<std::u16string> names;
};

// Answers one kList per page, checking where each asks to start.
void answerPages(FakePeer& peer, const std::vector<ListPage>& pages) {
  for (const ListPage& page : pages) {
    Frame frame;
    // Returns early if the client closes or asks something else, leaving later pages unanswered.
    if (!peer.expect(FrameKind::kList, &frame)) return;
    wire::PayloadReader reader(frame.payload.data(), frame.payload.size());
    std::u16string after;
    EXPECT_TRUE(reader.string(&after, wire::kMaxNameUnits) && reader.atEnd());
    EXPECT_EQ(after, page.expectedAfter);
    peer.send(makeFrame(FrameKind::kListReply, frame.header.serial, [&](wire::FrameWriter& w) {
      w.i32(kOk).u8(page.more ? 1 : 0).u32(static_cast<uint32_t>(page.names.size()));
      for (const std::u16string& name : page.names) w.string(name);
    }));
  }
}

std::vector<std::u16string> unitsOf(const Vector<String16>& names) {
  std::vector<std::u16string> units;
  for (const String16& name : names) units.push_back(name.units());
  return units;
}

TEST(ListServiceNames, FollowsThePagesUntilTheLast) {
  // Traced: the client starts after "", gets alpha and beta with more set, asks after "beta", gets
  // gamma, asks after "gamma", gets zeta with more clear and stops.
  const std::vector<ListPage> pages = {
      {u"", true, {u"alpha", u"beta"}},
      {u"beta", true, {u"gamma"}},
      {u"gamma", false, {u"zeta"}},
  };
  FakeManager manager([&](FakePeer& peer) {
    peer.greet();
    answerPages(peer, pages);
  });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(unitsOf(services->listServiceNames()),
            (std::vector<std::u16string>{u"alpha", u"beta", u"gamma", u"zeta"}));
}

TEST(ListServiceNames, GivesNothingWhenAPageDoesNotMoveForward) {
  // Each case makes readListPage return kMalformedMessage, and listServiceNames turns any failure
  // into an empty result.
  const std::vector<std::vector<ListPage>> confusedManagers = {
      {{u"", true, {}}},                                       // "more" but no names: would loop
      {{u"", true, {u"beta"}}, {u"beta", false, {u"alpha"}}},  // goes backwards
      {{u"", false, {u"b", u"a"}}},                            // unsorted
      {{u"", false, {u"a", u"a"}}},                            // repeated
  };
  for (const auto& pages : confusedManagers) {
    // Each case gets a fresh fake and connection, destroyed at the end of its loop pass.
    FakeManager manager([&](FakePeer& peer) {
      peer.greet();
      answerPages(peer, pages);
    });
    const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
    ASSERT_NE(services, nullptr);
    EXPECT_TRUE(services->listServiceNames().empty());
  }
}

TEST(ServiceManager, EveryOperationFailsOnceTheManagerIsGone) {
  FakeManager manager([](FakePeer& peer) { peer.greet(); });
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  manager.join();  // the script has ended: the manager's end is closed
  // Each call finds the connection dead and may try to reconnect, but the test expects no call to
  // succeed.
  EXPECT_EQ(services->lookupService(String16("alpha")), nullptr);
  EXPECT_TRUE(services->listServiceNames().empty());
  // A second lookup after a failed listing checks that a failure leaves the manager able to fail
  // again cleanly rather than break.
  EXPECT_EQ(services->lookupService(String16("alpha")), nullptr);
}

TEST(ServiceManager, ConnectsAgainOnTheNextCallAfterTheManagerRestartedAndOldObjectsStayDead) {
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        peer.greet();
        EXPECT_EQ(answerLookup(peer, 5), u"alpha");
        // The script ends here: the manager is gone, its connection closed.
      },
      [](FakePeer& peer) {
        peer.greet();
        EXPECT_EQ(answerLookup(peer, 6), u"alpha");
        answerPages(peer, {{u"", false, {u"alpha"}}});
      },
  };
  FakeManager manager(lives);
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  const sp<IBinder> old = services->lookupService(String16("alpha"));
  ASSERT_NE(old, nullptr);
  // The first script ends after its lookup, so this attempt finds the connection dead, at once or
  // during the attempt; withLiveConnection reconnects to the second script and repeats the lookup,
  // which gets handle 6.
  const sp<IBinder> current = services->lookupService(String16("alpha"));
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->handle(), 6u);
  EXPECT_EQ(unitsOf(services->listServiceNames()), std::vector<std::u16string>{u"alpha"});
  Parcel reply;
  // The object from the first lookup keeps the first, closed connection, so calling it reports
  // kDeadObject even after the reconnect.
  EXPECT_EQ(old->invoke(1, Parcel(), &reply, 0), kDeadObject);
}

TEST(ServiceManager, ListsServicesWithTheirObjectsOverTheNewConnectionAfterARestart) {
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) { peer.greetAdvertising(8, wire::kFeatureListHandles); },
      [](FakePeer& peer) {
        peer.greetAdvertising(8, wire::kFeatureListHandles);
        Frame request;
        if (!peer.expect(FrameKind::kListHandles, &request)) return;
        peer.send(makeFrame(FrameKind::kListHandlesReply, request.header.serial,
                            [](wire::FrameWriter& w) {
                              // One name, more clear, and handle 9 for "alpha".
                              w.i32(kOk).u8(0).u32(1).string(String16("alpha")).u64(9);
                            }));
      },
  };
  FakeManager manager(lives);
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  // The first script greets and ends, so the listing fails dead, reconnects and is repeated; the
  // proxy comes from listedOn, the new connection, which is why it carries handle 9.
  const Vector<ListedService> listed = services->listNamedObjects();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name.units(), u"alpha");
  ASSERT_NE(listed[0].object, nullptr);
  EXPECT_EQ(listed[0].object->handle(), 9u);
}

TEST(ServiceManager, StartsAListingAgainOnTheNewConnectionWhenTheManagerLeavesMidway) {
  const std::vector<FakeManager::Script> lives = {
      [](FakePeer& peer) {
        peer.greet();
        // The first life sends one page with more set and then ends, so the request for the next
        // page finds the connection dead.
        answerPages(peer, {{u"", true, {u"alpha"}}});
      },
      [](FakePeer& peer) {
        peer.greet();
        answerPages(peer, {{u"", false, {u"alpha", u"beta"}}});
      },
  };
  FakeManager manager(lives);
  const sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  // The listing is repeated from the start because names is cleared inside the attempt; otherwise
  // the retry would ask to start after "alpha" and the second script's check on the start point
  // would fail.
  EXPECT_EQ(unitsOf(services->listServiceNames()),
            (std::vector<std::u16string>{u"alpha", u"beta"}));
}

// The reply to one kListHandles request: status, the "more" flag and names
// with handle 1 each.
void answerHandlesPage(FakePeer& peer, int32_t status, bool more,
                       const std::vector<std::u16string>& names) {
  Frame frame;
  if (!peer.expect(FrameKind::kListHandles, &frame)) return;
  peer.send(makeFrame(FrameKind::kListHandlesReply, frame.header.serial, [&](wire::FrameWriter& w) {
    w.i32(status).u8(more ? 1 : 0).u32(static_cast<uint32_t>(names.size()));
    // Every name gets handle 1, so each listed entry would have a non-null proxy.
    for (const std::u16string& name : names) w.string(String16(name)).u64(1);
  }));
}

struct ListingOutcomeCase {
  const char* what;
  FakeManager::Script manager;
  StatusCode status;
};

// Every case uses a single script, so a lost connection has no second manager to reach and
// kDeadObject comes back to the caller.
TEST(ListNamedObjects, SaysWhyAListingFailedAndTellsAnEmptyRegistryApart) {
  const auto greetWithHandles = [](FakePeer& peer) {
    peer.greetAdvertising(8, wire::kFeatureListHandles);
  };
  const std::vector<ListingOutcomeCase> cases = {
      {"empty",
       [&](FakePeer& peer) {
         greetWithHandles(peer);
         answerHandlesPage(peer, kOk, false, {});
       },
       kOk},
      {"gone", greetWithHandles, kDeadObject},
      {"gone, without handles", [](FakePeer& peer) { peer.greet(); }, kDeadObject},
      {"gone midway",
       [&](FakePeer& peer) {
         greetWithHandles(peer);
         answerHandlesPage(peer, kOk, true, {u"a"});
       },
       kDeadObject},
      {"refused",
       [&](FakePeer& peer) {
         greetWithHandles(peer);
         answerHandlesPage(peer, kPermissionDenied, false, {});
       },
       kPermissionDenied},
      {"more without names",
       [&](FakePeer& peer) {
         greetWithHandles(peer);
         answerHandlesPage(peer, kOk, true, {});
       },
       kMalformedMessage},
  };
  for (const ListingOutcomeCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager manager(c.manager);
    sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
    ASSERT_NE(services, nullptr);
    Vector<ListedService> listed;
    // The stale entry shows that out is reset before the listing starts and stays empty on
    // failure.
    listed.add(ListedService{String16("stale"), nullptr});  // replaced, whatever the outcome
    EXPECT_EQ(services->listNamedObjects(&listed), c.status);
    EXPECT_TRUE(listed.empty());
  }
}

// Answers every kListHandles request with a full page of the longest names,
// each page after the one before and always with more to come, until the
// client stops asking.
void answerEndlessPages(FakePeer& peer) {
  // Each name is kMaxNameUnits long with a ten-digit counter in front, so each page adds its full
  // cost to the listing and the byte or name limit is reached after a few pages.
  constexpr uint32_t kNamesPerPage = 1900;  // 1900 * (2 * 255 + 12) bytes fill a frame
  for (uint32_t page = 0;; ++page) {
    Frame frame;
    // Stops once the client closes its end or sends any other request.
    if (!peer.receive(&frame) || frame.header.kind != FrameKind::kListHandles) return;
    peer.send(
        makeFrame(FrameKind::kListHandlesReply, frame.header.serial, [&](wire::FrameWriter& w) {
          w.i32(kOk).u8(1).u32(kNamesPerPage);
          for (uint32_t i = 0; i < kNamesPerPage; ++i) {
            // The counter runs on across pages: page 1, name 0 gives 1900.
            const std::string digits = std::to_string(uint64_t{page} * kNamesPerPage + i);
            std::u16string name(wire::kMaxNameUnits, u'x');
            // Right-aligns the digits in the first ten units and zero-fills the rest, so 1900
            // becomes "0000001900"; text order then follows the counter, and each page starts
            // after the last name of the page before.
            for (size_t d = 0; d < digits.size(); ++d) name[10 - digits.size() + d] = digits[d];
            for (size_t d = 0; d < 10 - digits.size(); ++d) name[d] = u'0';
            w.string(String16(name)).u64(1);
          }
        }));
  }
}

TEST(ListNamedObjects, EndsAListingThatNeverEndsWithLimitReached) {
  FakeManager manager([](FakePeer& peer) {
    peer.greetAdvertising(8, wire::kFeatureListHandles);
    answerEndlessPages(peer);
  });
  sp<ServiceManager> services = connectServiceManager(manager.path().c_str());
  ASSERT_NE(services, nullptr);
  Vector<ListedService> listed;
  // listAll keeps asking while more is set, and readListPage returns kLimitReached once the names
  // exceed the count or byte cap; out is filled only on kOk, so it stays empty.
  EXPECT_EQ(services->listNamedObjects(&listed), kLimitReached);
  EXPECT_TRUE(listed.empty());
  services.clear();  // closes the connection: the fake stops answering
}

}  // namespace
}  // namespace quorvel

// kLookup, through the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "service_manager/dispatcher_test_fixture.h"

namespace quorvel::manager::dispatcher_tests {
namespace {

TEST_F(DispatcherTest, LooksUpNamesAndRefusesInvalidOnes) {
  const uint64_t handle = serveAlpha();
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(lookup(kSecondCaller, u"alpha"), std::make_pair(kOk, handle));
  // An unregistered name is not an error: it gets kOk with handle 0.
  EXPECT_EQ(lookup(kCaller, u"beta"), std::make_pair(kOk, uint64_t{0}));
  // Empty names, 256-unit names (one past the limit) and names containing NUL are invalid and get
  // kBadValue.
  EXPECT_EQ(lookup(kCaller, u""), std::make_pair(kBadValue, uint64_t{0}));
  EXPECT_EQ(lookup(kCaller, std::u16string(256, u'x')), std::make_pair(kBadValue, uint64_t{0}));
  EXPECT_EQ(lookup(kCaller, std::u16string(u"al\0pha", 6)), std::make_pair(kBadValue, uint64_t{0}));
  // The verbose log line quotes the name and gives the handle found.
  EXPECT_TRUE(contains(
      logText_, "lookup from pid 101: \"alpha\" -> handle " + std::to_string(handle) + "\n"));
}

}  // namespace
}  // namespace quorvel::manager::dispatcher_tests

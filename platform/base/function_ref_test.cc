#include "base/function_ref.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

int callTwice(FunctionRef<int(int)> step, int start) { return step(step(start)); }

TEST(FunctionRefTest, CallsTheCallableItWasMadeFromWithItsCapturesAndArguments) {
  // A capture larger than std::function keeps inline.
  long a = 1, b = 2, c = 3, d = 4;
  int calls = 0;
  const auto big = [&, a, b, c, d](int x) {
    ++calls;
    return x + static_cast<int>(a + b + c + d);
  };
  EXPECT_EQ(callTwice(big, 5), 25);
  EXPECT_EQ(calls, 2);

  // A temporary lives as long as the call it is passed to.
  EXPECT_EQ(callTwice([](int x) { return x * 3; }, 2), 18);

  // A copy refers to the same callable, state included.
  struct Counter {
    int next = 0;
    int operator()(int step) { return next += step; }
  } counter;
  const FunctionRef<int(int)> first = counter;
  const FunctionRef<int(int)> second = first;
  first(4);
  EXPECT_EQ(second(6), 10);
  EXPECT_EQ(counter.next, 10);
}

TEST(FunctionRefTest, TakesConstCallablesReferenceArgumentsAndConvertsResults) {
  const auto length = [](const std::string& text) { return text.size(); };
  const FunctionRef<long(const std::string&)> measure = length;
  EXPECT_EQ(measure("seven"), 5);

  std::string out;
  const auto append = [](std::string& to, char c) { to.push_back(c); };
  const FunctionRef<void(std::string&, char)> add = append;
  add(out, 'q');
  add(out, 'v');
  EXPECT_EQ(out, "qv");
}

}  // namespace
}  // namespace quorvel

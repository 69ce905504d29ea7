/*
 * Checks that StableVector elements stay at the address they were built at while it grows over
 * many chunks, that forEach visits them in order, and that clear or destruction destroys each
 * element exactly once, after which the vector fills again.
 */
#include "base/stable_vector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

// Counts its own constructions and destructions.
struct Counted {
  Counted(int number, int* count) : value(number), alive(count) { ++*alive; }
  Counted(const Counted&) = delete;
  ~Counted() { --*alive; }
  int value;
  int* alive;
};

TEST(StableVector, KeepsEveryElementWhereItWasAsItGrowsPastManyChunks) {
  // Chunks of 4: 37 strings fill nine chunks and put one in a tenth.
  StableVector<std::string, 4> strings;
  std::vector<const std::string*> addresses;
  for (int i = 0; i < 37; ++i) {
    addresses.push_back(&strings.emplace_back(std::string(40, static_cast<char>('a' + i % 26))));
  }
  ASSERT_EQ(strings.size(), 37u);
  for (size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(&strings[i], addresses[i]) << i;
    EXPECT_EQ(strings[i], std::string(40, static_cast<char>('a' + i % 26))) << i;
  }
  size_t visited = 0;
  strings.forEach([&](std::string& text) { EXPECT_EQ(&text, addresses[visited++]); });
  EXPECT_EQ(visited, 37u);
}

TEST(StableVector, DestroysEachElementOnceWhenClearedOrDestroyed) {
  int alive = 0;
  {
    StableVector<Counted, 3> counted;
    for (int i = 0; i < 7; ++i) counted.emplace_back(i, &alive);
    EXPECT_EQ(alive, 7);
    counted.clear();
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(counted.empty());
    // After clear the chunks are gone, so these five start over in fresh chunks.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(counted.emplace_back(i, &alive).value, i);
    EXPECT_EQ(counted[4].value, 4);
    EXPECT_EQ(alive, 5);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace quorvel

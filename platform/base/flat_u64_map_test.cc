#include "base/flat_u64_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace quorvel {
namespace {

// Keys drawn from a small range collide and wrap around the table often, so
// the erasures must move displaced entries back correctly.
TEST(FlatU64Map, AgreesWithAStandardMapThroughRandomInsertionsAndErasures) {
  for (const uint64_t keyRange : {8u, 100u, 5000u}) {
    SCOPED_TRACE(keyRange);
    std::mt19937_64 random(keyRange);
    FlatU64Map<uint32_t> flat;
    std::unordered_map<uint64_t, uint32_t> expected;
    for (int step = 0; step < 20000; ++step) {
      const uint64_t key = 1 + random() % keyRange;
      if (random() % 3 == 0) {
        EXPECT_EQ(flat.erase(key), expected.erase(key) == 1);
      } else {
        bool added = false;
        flat.findOrAdd(key, &added) += 1;
        EXPECT_EQ(added, expected.count(key) == 0);
        expected[key] += 1;
      }
      if (step % 1000 == 999) flat.shrinkIfSparse();
    }
    ASSERT_EQ(flat.size(), expected.size());
    for (uint64_t key = 1; key <= keyRange; ++key) {
      const uint32_t* value = flat.find(key);
      const auto found = expected.find(key);
      ASSERT_EQ(value != nullptr, found != expected.end()) << key;
      if (value != nullptr) {
        EXPECT_EQ(*value, found->second);
      }
    }
    size_t visited = 0;
    flat.forEach([&](uint64_t key, uint32_t value) {
      ++visited;
      EXPECT_EQ(expected.at(key), value);
    });
    EXPECT_EQ(visited, expected.size());
  }
}

TEST(FlatU64Map, NeverFindsKeyZeroAndStartsOverWhenEmptiedOrCleared) {
  FlatU64Map<int> flat;
  EXPECT_EQ(flat.find(0), nullptr);
  for (uint64_t key = 1; key <= 1000; ++key) flat.findOrAdd(key) = 1;
  for (uint64_t key = 1; key <= 1000; ++key) EXPECT_TRUE(flat.erase(key));
  EXPECT_FALSE(flat.erase(1));
  flat.shrinkIfSparse();
  EXPECT_TRUE(flat.empty());
  EXPECT_TRUE(flat.keys().empty());
  for (uint64_t key = 1; key <= 10; ++key) flat.findOrAdd(key) = 2;
  flat.clear();
  EXPECT_TRUE(flat.empty());
  EXPECT_EQ(flat.find(3), nullptr);
  bool added = false;
  EXPECT_EQ(flat.findOrAdd(3, &added), 0);
  EXPECT_TRUE(added);
}

TEST(FlatU64Map, ShrinkingKeepsTheSlotsAskedForAndGivesTheRestBack) {
  struct Case {
    size_t filled;
    size_t left;
    size_t keptSlots;
    size_t slotsAfter;
  };
  const Case cases[] = {
      {1000, 0, 0, 0},      // emptied: everything goes
      {1000, 100, 0, 256},  // room for the rest at less than half full
      {1000, 0, 512, 512},  // a table of calls in flight keeps its usual room
      {1000, 100, 512, 512},
      {1000, 300, 512, 1024},  // room for the rest when it needs more than is kept
      {1000, 600, 512, 2048},  // not sparse enough to shrink
      {100, 0, 512, 128},      // never grown past what it keeps: untouched
      {1000, 0, 300, 512},     // what it keeps is rounded up to a power of two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " " << c.left << " " << c.keptSlots);
    FlatU64Map<int> flat;
    for (uint64_t key = 1; key <= c.filled; ++key) flat.findOrAdd(key) = 1;
    for (uint64_t key = c.left + 1; key <= c.filled; ++key) flat.erase(key);
    flat.shrinkIfSparse(c.keptSlots);
    EXPECT_EQ(flat.slotCount(), c.slotsAfter);
    EXPECT_EQ(flat.size(), c.left);
    for (uint64_t key = 1; key <= c.left; ++key) ASSERT_NE(flat.find(key), nullptr) << key;
  }
}

// The daemon's peers live behind unique_ptr in one: growing, erasing and
// shrinking move the pointers, and each key keeps the object it was given.
TEST(FlatU64Map, KeepsMoveOnlyValuesThroughGrowthErasureAndShrinking) {
  FlatU64Map<std::unique_ptr<uint64_t>> flat;
  std::vector<const uint64_t*> given(501, nullptr);
  for (uint64_t key = 1; key <= 500; ++key) {
    flat.findOrAdd(key) = std::make_unique<uint64_t>(key);
    given[key] = flat.find(key)->get();
  }
  for (uint64_t key = 1; key <= 500; key += 2) EXPECT_TRUE(flat.erase(key));
  for (uint64_t key = 3; key <= 500; key += 4) EXPECT_TRUE(flat.erase(key + 1));
  flat.shrinkIfSparse();
  for (uint64_t key = 1; key <= 500; ++key) {
    const std::unique_ptr<uint64_t>* value = flat.find(key);
    const bool kept = key % 2 == 0 && key % 4 != 0;
    ASSERT_EQ(value != nullptr, kept) << key;
    if (kept) {
      EXPECT_EQ(value->get(), given[key]);
      EXPECT_EQ(**value, key);
    }
  }
}

}  // namespace
}  // namespace quorvel

/*
 * Checks IntrusiveChain against std::list by driving two chains at once that link the same items
 * through different member links. Random appends and removals are applied to both chains and the
 * list, and after each step the order, size, first and last element are compared.
 */
#include "service_manager/intrusive_chain.h"

#include <gtest/gtest.h>

#include <array>
#include <list>
#include <random>
#include <vector>

namespace quorvel::manager {
namespace {

// Two separate link fields let one Item sit in both chains at the same time, so unlinking it from
// one must leave the other intact.
struct Item {
  int id = 0;
  ChainLinks<Item> mine;
  ChainLinks<Item> byAge;
};
using MineChain = IntrusiveChain<Item, &Item::mine>;
using AgeChain = IntrusiveChain<Item, &Item::byAge>;

std::vector<int> idsOf(const std::vector<Item*>& items) {
  std::vector<int> ids;
  for (const Item* item : items) ids.push_back(item->id);
  return ids;
}

// Removals from the front, the back and the middle, on two chains through
// the same items at once, must leave each as a list would be.
TEST(IntrusiveChain, AgreesWithAListThroughRandomAppendsAndRemovals) {
  // The fixed seed makes the sequence of toggles repeat exactly, so a failing step can be
  // reproduced.
  std::mt19937 random(7);
  std::array<Item, 64> items;
  for (int i = 0; i < static_cast<int>(items.size()); ++i) items[i].id = i;
  // Each step toggles one item, so an item is removed only while linked and appended only while
  // not, never twice.
  std::array<bool, 64> chained{};
  MineChain mine;
  AgeChain byAge;
  std::list<int> expected;
  for (int step = 0; step < 5000; ++step) {
    const int id = static_cast<int>(random() % items.size());
    if (chained[id]) {
      mine.remove(items[id]);
      byAge.remove(items[id]);
      // Ids in expected are unique, so list::remove drops exactly one entry.
      expected.remove(id);
    } else {
      mine.append(items[id]);
      byAge.append(items[id]);
      expected.push_back(id);
    }
    chained[id] = !chained[id];
    ASSERT_EQ(mine.size(), expected.size());
    ASSERT_EQ(idsOf(mine.elements()), std::vector<int>(expected.begin(), expected.end()));
    ASSERT_EQ(idsOf(byAge.elements()), idsOf(mine.elements()));
    // -1 stands for an empty chain, where first() and last() must be null.
    ASSERT_EQ(mine.first() == nullptr ? -1 : mine.first()->id,
              expected.empty() ? -1 : expected.front());
    ASSERT_EQ(mine.last() == nullptr ? -1 : mine.last()->id,
              expected.empty() ? -1 : expected.back());
  }
}

}  // namespace
}  // namespace quorvel::manager

/*
 * Tests sp<T> on a RefBase subclass that counts its destructions in an atomic owned by the test.
 * Each case can therefore check both the strong count and the exact moment of deletion. Cases
 * cover copies, moves, assignment including self-assignment, comparison across an upcast, and
 * copying from several threads at once.
 */
#include "quorvel/utils/strong_pointer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel/utils/ref_base.h"

namespace quorvel {
namespace {

// Raises a flag owned by the test when destroyed, so the test can see exactly
// when the last reference went away.
class Tracked : public RefBase {
 public:
  explicit Tracked(std::atomic<int>* destructions) : destructions_(destructions) {}
  ~Tracked() override { destructions_->fetch_add(1); }

 private:
  std::atomic<int>* destructions_;
};

class DerivedTracked : public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(StrongPointer, CountsReferencesAndDeletesOnTheLastRelease) {
  std::atomic<int> destructions{0};
  sp<Tracked> first = makeStrong<Tracked>(&destructions);
  EXPECT_EQ(first->strongCount(), 1);
  {
    sp<Tracked> second = first;
    EXPECT_EQ(first->strongCount(), 2);
    sp<Tracked> third(second);
    EXPECT_EQ(first->strongCount(), 3);
  }
  // Leaving the scope dropped second and third, taking the count from 3 back to 1.
  EXPECT_EQ(first->strongCount(), 1);
  EXPECT_EQ(destructions.load(), 0);
  first.clear();
  EXPECT_EQ(destructions.load(), 1);
  EXPECT_EQ(first, nullptr);
}

TEST(StrongPointer, MovesTransferTheReferenceWithoutCounting) {
  std::atomic<int> destructions{0};
  sp<Tracked> source = makeStrong<Tracked>(&destructions);
  Tracked* const object = source.get();
  // The move takes the pointer with std::exchange, leaving the source null and the count at 1.
  sp<Tracked> moved(std::move(source));
  EXPECT_EQ(source, nullptr);  // NOLINT(bugprone-use-after-move): moved-from is null by contract
  EXPECT_EQ(moved.get(), object);
  EXPECT_EQ(object->strongCount(), 1);

  sp<Tracked> assigned;
  assigned = std::move(moved);
  EXPECT_EQ(object->strongCount(), 1);
  EXPECT_EQ(destructions.load(), 0);
  assigned = nullptr;
  EXPECT_EQ(destructions.load(), 1);
}

TEST(StrongPointer, AssignmentReleasesTheOldObjectAndSelfAssignmentKeepsIt) {
  std::atomic<int> destructions{0};
  sp<Tracked> a = makeStrong<Tracked>(&destructions);
  sp<Tracked> b = makeStrong<Tracked>(&destructions);
  // a held the only reference to its first object, so that object is destroyed while b's count
  // rises to 2.
  a = b;
  EXPECT_EQ(destructions.load(), 1);
  EXPECT_EQ(b->strongCount(), 2);
  const sp<Tracked>& alias = a;
  // Assignment copies into a temporary before swapping, so the count goes to 3 and back to 2 and
  // nothing is deleted.
  a = alias;
  EXPECT_EQ(destructions.load(), 1);
  EXPECT_EQ(b->strongCount(), 2);
}

TEST(StrongPointer, ComparesWithNullAndWithOtherReferences) {
  std::atomic<int> destructions{0};
  const sp<Tracked> empty;
  const sp<Tracked> fromNull = nullptr;
  EXPECT_TRUE(empty == nullptr);
  EXPECT_TRUE(fromNull == nullptr);
  EXPECT_FALSE(static_cast<bool>(empty));

  const sp<DerivedTracked> derived = makeStrong<DerivedTracked>(&destructions);
  const sp<Tracked> base = derived;  // upcast shares the object
  EXPECT_TRUE(base == derived);
  EXPECT_FALSE(base == nullptr);
  // Written with != but served by the == overload through C++20 rewriting.
  EXPECT_TRUE(base != nullptr);
  EXPECT_EQ(derived->strongCount(), 2);
  const sp<Tracked> other = makeStrong<Tracked>(&destructions);
  EXPECT_FALSE(base == other);
  // The template overload compares get() results, so a null sp never equals a live one.
  EXPECT_FALSE(empty == base);
}

TEST(StrongPointer, ManyThreadsCopyingAndDroppingDeleteExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kCopiesPerThread = 20000;
  std::atomic<int> destructions{0};
  sp<Tracked> shared = makeStrong<Tracked>(&destructions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its own reference, as the pointer's contract asks.
    threads.emplace_back([mine = shared] {
      for (int i = 0; i < kCopiesPerThread; ++i) {
        sp<Tracked> copy = mine;
        sp<Tracked> moved = std::move(copy);
        // Each iteration holds mine and moved at once, so the count seen here is at least 2
        // whatever other threads do.
        if (moved->strongCount() < 2) ADD_FAILURE() << "a live copy went uncounted";
      }
    });
  }
  // Dropped before joining, so the final release may fall on any worker; only one destruction may
  // result.
  shared.clear();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(destructions.load(), 1);
}

}  // namespace
}  // namespace quorvel

// The quick sort against std::sort over arrays with duplicates, sorted and reversed runs, and wide elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <Library/SortLib.h>

#include "ImageLibraries.h"
#include "TestProfiles.h"

namespace korsim {
namespace {

INTN EFIAPI CompareInts(CONST VOID *a, CONST VOID *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  // Compares instead of returning x - y, which could overflow for values far apart and reverse the
  // order.
  return x < y ? -1 : x > y ? 1 : 0;
}

// 33 bytes of members, padded to 36 for the int, so an element is not a whole number of 8-byte
// words.
struct Wide {
  int key;
  char payload[29];
};

INTN EFIAPI CompareWide(CONST VOID *a, CONST VOID *b) {
  return CompareInts(&static_cast<const Wide *>(a)->key, &static_cast<const Wide *>(b)->key);
}

TEST(SortLib, SortsLikeTheStandardSort) {
  // The sort takes its scratch element from AllocatePool and leaves the array as it was if that
  // fails, so the phone is started first and held to the end.
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(7);
  std::vector<std::vector<int>> inputs = {{}, {1}, {2, 1}, {3, 3, 3, 3}};
  for (int n : {10, 257, 2000}) {
    std::vector<int> v(n);
    for (int &x : v) x = static_cast<int>(random() % 50);  // many duplicates
    inputs.push_back(v);
    std::vector<int> sorted(n), reversed(n);
    for (int i = 0; i < n; i++) sorted[i] = i, reversed[i] = n - i;
    inputs.push_back(sorted);
    inputs.push_back(reversed);
  }
  for (std::vector<int> v : inputs) {
    std::vector<int> expected = v;
    std::sort(expected.begin(), expected.end());
    PerformQuickSort(v.data(), v.size(), sizeof(int), CompareInts);
    // Equal ints cannot be told apart, so the result matches even though the quick sort is not
    // stable.
    EXPECT_EQ(v, expected);
  }
}

TEST(SortLib, MovesWholeElementsOfAnySize) {
  auto phone = testing::StartBoundPhone(testing::BarePhone());
  std::vector<Wide> v(100);
  for (int i = 0; i < 100; i++) {
    // 37 and 100 share no factor, so each key from 0 to 99 occurs once; i = 3 gives 111 % 100 =
    // 11.
    v[i].key = (i * 37) % 100;
    // The text is derived from the key, so a swap that moved only part of an element would
    // separate the two.
    std::snprintf(v[i].payload, sizeof v[i].payload, "element %d", v[i].key);
  }
  PerformQuickSort(v.data(), v.size(), sizeof(Wide), CompareWide);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(v[i].key, i);
    EXPECT_EQ(std::string(v[i].payload), "element " + std::to_string(i));
  }
}

}  // namespace
}  // namespace korsim

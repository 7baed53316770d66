#include "board/board.h"
#include "board/core/random_state.h"
#include <gtest/gtest.h>

namespace {

TEST(Random, FollowsTheMinimalStandardFromReset) {
  randomReset();
  EXPECT_EQ(random(65535), 16807);
  EXPECT_EQ(random(65535), 19399);
  EXPECT_EQ(random(65535), 3473);
}

TEST(Random, ZeroBoundReturnsZeroAndLeavesTheSequence) {
  randomReset();
  EXPECT_EQ(random(0), 0);
  EXPECT_EQ(random(65535), 16807);
}

TEST(Random, ResultsStayBelowTheBound) {
  randomReset();
  for (int i = 0; i < 10000; ++i) {
    const int32_t v = random(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
  }
}

TEST(Random, The10000thValueOfTheFullSequenceIsTheKnownOne) {
  // Park and Miller's own check: from seed 1 the 10000th state is 1043618065.
  randomReset();
  int32_t x = 0;
  for (int i = 0; i < 10000; ++i) x = random(2147483647);
  EXPECT_EQ(x, 1043618065);
}

}  // namespace

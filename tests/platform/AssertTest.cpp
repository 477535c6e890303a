// KORVANTA_ASSERT as the Debug and sanitizer builds have it, whatever this build's type.
#define KORVANTA_ENABLE_ASSERTS 1
#include "Assert.h"

#include <gtest/gtest.h>

namespace {

TEST(AssertDeathTest, ABrokenRuleAbortsNamingItsPlaceAndCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int parts = 2;
  EXPECT_DEATH(KORVANTA_ASSERT(parts == 3), "AssertTest\\.cpp:[0-9]+: assertion failed: parts == 3");
}

TEST(AssertDeathTest, AKeptRuleGoesOnAndRunsItsConditionOnce) {
  int runs = 0;
  KORVANTA_ASSERT(++runs == 1);
  EXPECT_EQ(runs, 1);
}

}  // namespace

#include "base/check.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

int evaluations = 0;
bool countedTrue() {
  ++evaluations;
  return true;
}

TEST(CheckDeathTest, FailedCheckNamesPlaceAndConditionThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int a = 1;
  EXPECT_DEATH(ZEL_CHECK(a == 2), R"(check_test\.cpp:[0-9]+: check failed: a == 2)");
  EXPECT_DEATH(ZEL_CHECK_MSG(a > 3, "a counts from 4"),
               R"(check_test\.cpp:[0-9]+: check failed: a > 3 \(a counts from 4\))");
  EXPECT_DEATH(ZEL_UNREACHABLE("no such kind"),
               R"(check_test\.cpp:[0-9]+: check failed: unreachable \(no such kind\))");
}

TEST(Check, PassingCheckEvaluatesItsConditionOnce) {
  evaluations = 0;
  ZEL_CHECK(countedTrue());
  ZEL_CHECK_MSG(countedTrue(), "still true");
  EXPECT_EQ(evaluations, 2);
}

}  // namespace
}  // namespace zel

#include "text/utc_time.h"

#include <gtest/gtest.h>

namespace {

TEST(UtcTimeText, WritesEachMomentInFullWithZerosInFront) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797948185, "2026-12-22T14:03:05Z"},
      {951782399, "2000-02-28T23:59:59Z"},
      {951825600, "2000-02-29T12:00:00Z"},  // a leap day
      {-1, "1969-12-31T23:59:59Z"},          // before 1970: the day before, not a negative time
      {253402300800, "10000-01-01T00:00:00Z"},  // a fifth digit of the year is kept
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.seconds), c.text) << c.seconds;
}

}  // namespace

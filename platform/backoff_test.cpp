/*
 * Checks the pauses and the logging rule without waiting, since a pause is just the number
 * failed() returns.
 */
#include "platform/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::Backoff;

// Counts real failures on the caller's object, so the grown pause carries over into the test's
// next steps.
std::vector<std::int64_t> pauses(Backoff& backoff, int count) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(backoff.failed());
  return out;
}

TEST(Backoff, PausesGrowToTheCapAndStartAgainAfterASuccess) {
  struct Case {
    Backoff::Rule rule;
    std::vector<std::int64_t> pauses;
  };
  // In the last row 9000 times 3 is 27000, which the cap cuts to 10000.
  const std::vector<Case> cases = {
      {{1000, 2, 30000}, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {{1000, 2, 300000}, {1000, 2000, 4000, 8000, 16000, 32000, 64000}},
      {{5000, 1, 5000}, {5000, 5000, 5000, 5000, 5000, 5000, 5000}},
      {{1000, 3, 10000}, {1000, 3000, 9000, 10000, 10000, 10000, 10000}},
  };
  for (const Case& c : cases) {
    Backoff backoff(c.rule);
    EXPECT_EQ(pauses(backoff, 7), c.pauses) << c.rule.initial_ms << " x" << c.rule.factor;
    backoff.reset();
    EXPECT_EQ(backoff.failed(), c.rule.initial_ms);
  }
}

TEST(Backoff, OnlyASuccessThatLastedResets) {
  Backoff backoff({1000, 2, 30000, 30000});
  pauses(backoff, 3);
  backoff.succeeded_for(29999);
  // Three failures gave 1000, 2000 and 4000; 8000 shows that a success 1 ms too short left the
  // growth alone.
  EXPECT_EQ(backoff.failed(), 8000);
  backoff.succeeded_for(30000);
  EXPECT_EQ(backoff.failed(), 1000);
}

TEST(Backoff, JitterSpreadsEachPauseWithinItsFraction) {
  // Factor 1 holds the base at 1000, so a jitter of 0.2 bounds every pause to 800 to 1200.
  Backoff::Rule rule{1000, 1, 1000};
  rule.jitter = 0.2;
  Backoff backoff(rule);
  bool spread = false;
  for (std::int64_t pause : pauses(backoff, 200)) {
    EXPECT_GE(pause, 800);
    EXPECT_LE(pause, 1200);
    spread = spread || pause != 1000;
  }
  // Unjittered pauses of 1000 would also pass the bounds above.
  EXPECT_TRUE(spread);
}

TEST(Backoff, FailuresAreLoggedInFullThenOneInSo) {
  Backoff::Rule rule{5000, 1, 5000};
  rule.logged_in_full = 12;
  rule.log_one_in = 12;
  Backoff backoff(rule);
  std::vector<unsigned> logged;
  for (int i = 0; i < 40; ++i) {
    backoff.failed();
    if (backoff.log_this_failure()) logged.push_back(backoff.failures());
  }
  // Past 12, only multiples of log_one_in are logged.
  EXPECT_EQ(logged, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 24, 36}));
  backoff.reset();
  backoff.failed();
  EXPECT_TRUE(backoff.log_this_failure());
  // logged_in_full stays 0 here, which logs every failure.
  Backoff every({1000, 2, 30000});
  for (int i = 0; i < 30; ++i) {
    every.failed();
    EXPECT_TRUE(every.log_this_failure());
  }
}

}  // namespace

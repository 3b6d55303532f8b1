/*
 * Checks that success is told apart from failure without relying on the reason text, and that an
 * Outcome passes its reason on through result().
 */
#include "text/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A failure is a failure even when its reason is empty; an ok one never has a reason.
TEST(Result, OkOrFailedWithItsReason) {
  const Result ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(ok.reason(), "");
  for (const std::string reason : {"No such file or directory", ""}) {
    const Result failed = Result::failure(reason);
    EXPECT_FALSE(failed.ok()) << reason;
    EXPECT_FALSE(static_cast<bool>(failed));
    EXPECT_EQ(failed.reason(), reason);
  }
}

TEST(Outcome, CarriesTheValueOrTheReason) {
  Outcome<std::vector<int>> got(std::vector<int>{1, 2});
  // Ends the test on failure, since the reads below dereference the optional and need a value.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(got.result().ok());
  // Picks the rvalue overload, which lets the vector be moved out; got is not read afterwards.
  const std::vector<int> taken = std::move(got).value();
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  const auto failed = Outcome<std::vector<int>>::failure("too few fields");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.reason(), "too few fields");
  EXPECT_EQ(failed.result().reason(), "too few fields");
  // ok() asks whether a value is held, so an empty reason still fails.
  EXPECT_FALSE(Outcome<int>::failure("").ok());
}

}  // namespace

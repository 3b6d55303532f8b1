// The panel's token: what one start makes, and what it is told apart from.
#include "panel/change_token.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChangeToken, IsMadeFreshAtEachStartAndMatchesOnlyItself) {
  const std::string token = panel::make_change_token();
  const std::string other_start = panel::make_change_token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(token, other_start);

  std::string one_digit_off = token;
  one_digit_off.back() = one_digit_off.back() == '0' ? '1' : '0';
  std::string first_digit_off = token;
  first_digit_off.front() = first_digit_off.front() == '0' ? '1' : '0';
  std::string upper = token;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  const struct {
    std::string expected;
    std::string given;
    bool matches;
  } cases[] = {
      {token, token, true},
      {token, other_start, false},
      {token, "", false},
      {token, one_digit_off, false},
      {token, first_digit_off, false},
      {token, token.substr(0, 63), false},
      {token, token + "0", false},
      {token, token.substr(0, 32), false},
      {token, upper == token ? "x" : upper, false},
      {token, std::string(64, '0'), false},
      // Before a token is made nothing matches, not even nothing.
      {"", "", false},
      {"", token, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(panel::is_change_token(c.expected, c.given), c.matches) << "expected " << c.expected << " given " << c.given;
}

}  // namespace

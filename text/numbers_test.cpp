// The one set of number readers and writers that the settings files and the pages share.
#include "text/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Numbers, IntegersReadAsAtoiReadsThem) {
  const struct {
    std::string text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"8000", 8000},
      {" \t\n8000x", 8000},
      {"+12", 12},
      {"-1", -1},
      {"4294967295", -1},   // what "%u" printed of -1 reads back as the same 32 bits
      {"99999999999", 1215752191},  // wraps modulo 2^32
      {std::string("12\0" "3", 4), 12},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {" - 1", std::nullopt},
      {"0x10", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_integer(c.text), c.value) << c.text;
    EXPECT_EQ(read_integer(c.text), c.value.value_or(0)) << c.text;
  }
}

TEST(Numbers, DecimalsReadAsStrtodReadsThem) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"80.70", 80.7}, {" 594", 594}, {"-5", -5}, {"1e2MHz", 100}, {".5", 0.5},
      {"", std::nullopt}, {"abc", std::nullopt}, {std::string("\0" "1", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(leading_number(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*leading_number("nan")));
  EXPECT_TRUE(std::isinf(*leading_number("-inf")));
}

TEST(Numbers, WritersPrintAsPrintfDoes) {
  EXPECT_EQ(number_text(0), "0");
  EXPECT_EQ(number_text(std::numeric_limits<std::uint32_t>::max()), "4294967295");
  EXPECT_EQ(two_decimals(80.7), "80.70");
  EXPECT_EQ(two_decimals(80.005), "80.00");  // the nearest double lies below the half
  EXPECT_EQ(two_decimals(-5), "-5.00");
  EXPECT_EQ(format_text("%ukHz AM %s", 594u, "B3"), "594kHz AM B3");
  EXPECT_EQ(format_text("%s", std::string(3000, 'x').c_str()).size(), 3000u);
  EXPECT_EQ(format_text("%s", ""), "");
}

}  // namespace

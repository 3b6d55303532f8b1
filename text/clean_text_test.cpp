#include "text/clean_text.h"

#include <gtest/gtest.h>

namespace {

TEST(CleanText, RecordBreakingBytesBecomeSpaces) {
  const struct {
    std::string text;
    std::string cleaned;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a b"},
      {"line\r\nbreak", "line  break"},
      {std::string("zero\0byte", 9), "zero byte"},
      {"\n\r\t", "   "},
      {"\v\f \xc3\xa4", "\v\f \xc3\xa4"},  // other white space and UTF-8 stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.text), c.cleaned);
}

}  // namespace

/*
 * Runs one table of inputs through clean_text with both field ends; the two expected columns
 * differ only in the rows that hold a tab.
 */
#include "text/clean_text.h"

#include <gtest/gtest.h>

namespace {

// The row with a zero byte states its length, 9, because a string built from the bare literal
// would end after "zero".
TEST(CleanText, RecordBreakingBytesBecomeSpaces) {
  const struct {
    std::string text;
    std::string before_tab;    // FieldEnd::Tab
    std::string rest_of_line;  // FieldEnd::Line
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"a\tb", "a b", "a\tb"},
      {"line\r\nbreak", "line  break", "line  break"},
      {std::string("zero\0byte", 9), "zero byte", "zero byte"},
      {"\n\r\t", "   ", "  \t"},
      {"\v\f \xc3\xa4", "\v\f \xc3\xa4", "\v\f \xc3\xa4"},  // other white space and UTF-8 stay
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_text(c.text, FieldEnd::Tab), c.before_tab);
    EXPECT_EQ(clean_text(c.text, FieldEnd::Line), c.rest_of_line);
  }
}

}  // namespace

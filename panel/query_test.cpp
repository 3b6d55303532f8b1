#include "panel/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string shown(const QueryParameters& list) {
  std::string text;
  for (const QueryParameter& pair : list) {
    text += '[';
    text += pair.name;
    text += '|';
    for (char c : pair.value) text += c == '\0' ? "\\0"s : std::string(1, c);
    text += ']';
  }
  return text;
}

// Each query is split, and one name is looked up in the result: `value` is what
// find_parameter copies out, std::nullopt when the name is not present.
TEST(Query, SplitsDecodesAndLooksUp) {
  const struct {
    std::string query;
    std::vector<QueryParameter> pairs;
    std::string lookup;
    std::optional<std::string> value;
  } cases[] = {
      {"mode=tune&band=am&f=1134", {{"mode", "tune"}, {"band", "am"}, {"f", "1134"}}, "f", "1134"},
      {"desc=Rock+%26+Roll", {{"desc", "Rock & Roll"}}, "desc", "Rock & Roll"},
      {"a=b=c", {{"a", "b=c"}}, "a", "b=c"},
      {"flag", {{"flag", ""}}, "flag", ""},
      {"mode=tune&mode=configserver", {{"mode", "tune"}, {"mode", "configserver"}}, "mode", "tune"},
      {"mo%64e=tune", {{"mo%64e", "tune"}}, "mode", std::nullopt},  // names are never decoded
      {"a+b=c+d", {{"a+b", "c d"}}, "a b", std::nullopt},
      {"Mode=tune", {{"Mode", "tune"}}, "mode", std::nullopt},
      {"v=%", {{"v", ""}}, "v", ""},
      {"v=%4", {{"v", ""}}, "v", ""},
      {"v=ab%4", {{"v", "ab"}}, "v", "ab"},
      {"v=ab%4&w=1", {{"v", "ab"}, {"w", "1"}}, "w", "1"},  // the short escape ends only its value
      {"v=%2541", {{"v", "%41"}}, "v", "%41"},              // one pass
      {"v=%41%2B%zz%4z", {{"v", "A+\0\x04"s}}, "v", "A+\0\x04"s},
      {"v=%%41", {{"v", "\0"s "1"}}, "v", "\0"s "1"},  // the escape "%%4" holds no digit first
      {"v=%-1% f%0x%+A", {{"v", "\xFF\x0F\0\x0A"s}}, "v", "\xFF\x0F\0\x0A"s},
      {"mode=a?b", {{"mode", "a?b"}}, "mode", "a?b"},
      {"", {{"", ""}}, "mode", std::nullopt},
      {"", {{"", ""}}, "", ""},
      {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}, "b", "2"},
      {"a=1&", {{"a", "1"}, {"", ""}}, "a", "1"},
      {"=x&y=", {{"", "x"}, {"y", ""}}, "y", ""},
      {"d=x%00y", {{"d", "x\0y"s}}, "d", "x\0y"s},
      {"d=caf%C3%A9", {{"d", "caf\xC3\xA9"}}, "d", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("query \"" + c.query + "\", lookup \"" + c.lookup + "\"");
    QueryParameters list = {{"stale", "pair"}};
    parse_query(c.query, list);
    EXPECT_EQ(shown(list), shown(c.pairs));

    std::string value = "untouched";
    EXPECT_EQ(find_parameter(list, c.lookup), c.value.has_value());
    EXPECT_EQ(find_parameter(list, c.lookup, &value), c.value.has_value());
    EXPECT_EQ(value, c.value.value_or("untouched"));
    EXPECT_EQ(get_parameter(list, c.lookup), c.value.value_or(""));
  }
}

// Every pair of bytes after a "%" decodes to the low 8 bits of what strtol reads from them
// in base 16.
TEST(Query, EscapeReadsLikeStrtol) {
  for (int first = 0; first < 256; ++first) {
    for (int second = 0; second < 256; ++second) {
      const char digits[3] = {static_cast<char>(first), static_cast<char>(second), '\0'};
      const long expected = std::strtol(digits, nullptr, 16);
      std::string value = "%"s + digits[0] + digits[1];
      url_decode(value);
      ASSERT_EQ(value, std::string(1, static_cast<char>(expected & 0xFF)))
          << "bytes " << first << ", " << second;
    }
  }
}

TEST(Query, ValueWithoutEscapesIsKept) {
  std::string value = "a\0b=c&d"s;
  url_decode(value);
  EXPECT_EQ(value, "a\0b=c&d"s);
}

}  // namespace
